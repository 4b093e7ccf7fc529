"""Which stations each access point's driver reports, and how often.

A daemon applies at most 50 queued driver reports per cycle; reports beyond that wait in its
notify queue for a later cycle, with an older signal, and the queue only grows. So each access
point reports at most `per_cycle` (40) stations per master cycle, spread over the cycle's ticks.
An access point that hears fewer stations than one tick's share reports every one of them each
tick. One that hears more shares its reports out by signal (stride scheduling): a station heard at
`strong_dbm` (-60) or stronger has the full weight, and each `halving_db` (3 dB) weaker halves
it. The stations an access point hears strongly are the ones it may take over, so they are
reported every cycle or two even when it hears a whole crowded floor, and the far ones now and
then.
"""


class ReportScheduler:
    def __init__(self, per_cycle=40, strong_dbm=-60.0, halving_db=3.0):
        self.per_cycle = per_cycle
        self.strong_dbm = strong_dbm
        self.halving_db = halving_db
        self.credit = 0.0   # reports this access point may still send
        self.passes = {}    # station name -> its pass: the next report goes to the lowest

    def weight(self, dbm):
        if dbm >= self.strong_dbm:
            return 1.0
        return 2.0 ** ((dbm - self.strong_dbm) / self.halving_db)

    def pick(self, heard, seconds, cycle_seconds):
        """The (station, dBm) of `heard` to report now, `seconds` after the last call, when a
        master cycle lasts `cycle_seconds`."""
        share = self.per_cycle * seconds / max(cycle_seconds, seconds)
        # Unused credit is kept for one tick at most: a burst would overrun a drain.
        self.credit = min(self.credit + share, share + 1.0)
        count = min(int(self.credit), len(heard))
        self.credit -= count
        if count == len(heard):
            # Everybody is reported: nobody is behind anybody.
            self.passes = {sta.name: 0.0 for sta, _ in heard}
            return list(heard)
        known = [self.passes[sta.name] for sta, _ in heard if sta.name in self.passes]
        floor = min(known) if known else 0.0
        # No station waits more than one stride of its present weight behind the ones due now: a
        # station heard for the first time or again, or one that was weak and is now strong, must
        # not wait out the strides it was given before.
        self.passes = {sta.name: min(self.passes.get(sta.name, float("inf")),
                                     floor + 1.0 / self.weight(dbm))
                       for sta, dbm in heard}
        chosen = sorted(heard, key=lambda sd: (self.passes[sd[0].name], sd[0].name))[:count]
        for sta, dbm in chosen:
            self.passes[sta.name] += 1.0 / self.weight(dbm)
        return chosen
