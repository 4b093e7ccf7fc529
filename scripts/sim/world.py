"""The world of the group simulator: stations on the floor, what each access point hears, and how
the stations choose and leave their access points.

The world advances in ticks of a fixed length. Each tick it moves the stations, measures every
signal, takes in the disconnections that the access points made since the last tick (the live
group reports them; a run without steering has none), and lets every station act by its kind:

  ordinary  stays with its access point until it is disconnected or the signal becomes unusable,
            and roams by itself when its signal is weaker than the roam trigger and another access
            point is better by the roam hysteresis (a typical client's own roaming)
  sticky    leaves only when it is disconnected or the signal becomes unusable
  returner  like sticky, but after a disconnection it first associates again with the access
            point that disconnected it (if usable there); only when that access point disconnects
            it again does it go to the best one

A station that has lost its access point associates again after the re-association delay with the
access point it hears best (each station's choice is made on its own measurement of that tick).
"""

from dataclasses import dataclass

from radio import magnitude, stable_gauss


@dataclass
class Behaviour:
    unusable: int = 88          # magnitude: a weaker link is dropped, a weaker AP is not chosen
    roam_trigger: int = 78      # ordinary stations look for a better AP below this
    roam_hysteresis: int = 8    # ... and move when another is better by this many dB
    reassoc_delay: float = 2.0  # mean seconds from losing an AP to the next association

    @classmethod
    def from_settings(cls, settings):
        b = cls()
        for key in ("unusable", "roam_trigger", "roam_hysteresis", "reassoc_delay"):
            if key in settings:
                setattr(b, key, settings[key])
        return b


@dataclass
class Event:
    t: float
    station: str
    kind: str            # "assoc", "deauth", "lost", "roam"
    ap: int              # the access point associated with (assoc, roam) or left (deauth, lost)
    rssi: float = 0.0    # dBm at that access point, as the station measured it
    to_ap: int = -1      # roam: the new access point
    to_rssi: float = 0.0
    detail: str = ""


@dataclass
class StationState:
    ap: int = -1                    # associated access point, -1 when none
    since: float = 0.0              # time of the association
    reassoc_at: float = 0.0         # when a station without an AP tries again
    old_ap: int = -1                # the AP that last disconnected it (returners)
    return_used: bool = False       # a returner already went back once to old_ap
    deauths: int = 0


@dataclass
class Sample:
    """One tick of one station, for the metrics and the pictures: the associated AP (-1 none)
    and the mean signal (dBm) at every AP."""
    t: float
    ap: int
    rssi: list


class World:
    def __init__(self, scenario, radio, behaviour=None, tick=1.0):
        self.scenario = scenario
        self.radio = radio
        self.behaviour = behaviour or Behaviour()
        self.tick = tick
        self.tick_index = 0
        self.stations = scenario.stations
        self.state = {s.name: StationState() for s in self.stations}
        self.samples = {s.name: [] for s in self.stations}
        self.events = []
        # Per tick: mean and measured signal per station and AP (dBm).
        self.mean = {}
        self.measured = {}

    @property
    def now(self):
        return self.tick_index * self.tick

    def _measure(self):
        t = self.now
        for s in self.stations:
            pos = s.position(t)
            means = [self.radio.mean_rssi(ap.name, (ap.x, ap.y), s.name, pos, s.band,
                                          self.scenario.walls)
                     for ap in self.scenario.aps]
            self.mean[s.name] = means
            self.measured[s.name] = [self.radio.sample(m, ap.name, s.name, self.tick_index)
                                     for m, ap in zip(means, self.scenario.aps)]

    def usable(self, dbm):
        return magnitude(dbm) <= self.behaviour.unusable and self.radio.heard(dbm)

    def best_ap(self, name):
        """The AP the station hears best on its own measurement, or -1 when none is usable."""
        m = self.measured[name]
        best = max(range(len(m)), key=lambda i: (m[i], -i))
        return best if self.usable(m[best]) else -1

    def _delay(self, name, count):
        # 0.5 to 1.5 times the mean, fixed per station and occasion.
        jitter = stable_gauss(0.25, self.radio.seed, "reassoc", name, count)
        return max(self.tick, self.behaviour.reassoc_delay * (1.0 + max(-0.5, min(0.5, jitter))))

    def _leave(self, s, st, kind, detail=""):
        t = self.now
        self.events.append(Event(t, s.name, kind, st.ap, self.measured[s.name][st.ap],
                                 detail=detail))
        if kind == "deauth":
            st.deauths += 1
            if s.kind == "returner":
                st.return_used = st.old_ap == st.ap and st.return_used
                st.old_ap = st.ap
        st.ap = -1
        st.reassoc_at = t + self._delay(s.name, len(self.events))

    def _associate(self, s, st, ap):
        st.ap = ap
        st.since = self.now
        self.events.append(Event(self.now, s.name, "assoc", ap, self.measured[s.name][ap]))

    def step(self, deauthed=None):
        """Advances one tick. deauthed maps station names to the AP index that disconnected them
        since the last tick. Returns the events of this tick."""
        first = len(self.events)
        self._measure()
        deauthed = deauthed or {}
        b = self.behaviour
        for s in self.stations:
            st = self.state[s.name]
            m = self.measured[s.name]
            if st.ap >= 0 and deauthed.get(s.name) == st.ap:
                self._leave(s, st, "deauth")
            elif st.ap >= 0 and not self.usable(m[st.ap]):
                self._leave(s, st, "lost", "signal %d dBm" % round(m[st.ap]))
            elif st.ap >= 0 and s.kind == "ordinary" and magnitude(m[st.ap]) > b.roam_trigger:
                best = self.best_ap(s.name)
                if best >= 0 and best != st.ap and m[best] - m[st.ap] >= b.roam_hysteresis:
                    self.events.append(Event(self.now, s.name, "roam", st.ap, m[st.ap],
                                             to_ap=best, to_rssi=m[best]))
                    st.ap = best
                    st.since = self.now
            if st.ap < 0 and self.now >= st.reassoc_at:
                target = self.best_ap(s.name)
                if (s.kind == "returner" and st.old_ap >= 0 and not st.return_used
                        and self.usable(m[st.old_ap])):
                    target = st.old_ap
                    st.return_used = True
                if target >= 0:
                    self._associate(s, st, target)
            self.samples[s.name].append(Sample(self.now, st.ap, list(self.mean[s.name])))
        self.tick_index += 1
        return self.events[first:]

    def associations(self):
        """{ap index: [(station, measured dBm)]} of the current tick."""
        out = {i: [] for i in range(len(self.scenario.aps))}
        for s in self.stations:
            st = self.state[s.name]
            if st.ap >= 0:
                out[st.ap].append((s, self.measured[s.name][st.ap]))
        return out

    def heard_by(self, ap):
        """[(station, measured dBm)] that access point ap hears this tick."""
        return [(s, self.measured[s.name][ap]) for s in self.stations
                if self.radio.heard(self.measured[s.name][ap])]


def run_offline(scenario, radio, behaviour=None, tick=1.0):
    """The scenario without any steering: no access point ever disconnects a station."""
    world = World(scenario, radio, behaviour, tick)
    steps = int(round(scenario.duration / tick))
    for _ in range(steps):
        world.step()
    return world
