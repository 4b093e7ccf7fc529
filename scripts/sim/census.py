"""Whether the group knew every station: each master cycle's merged list against the stations the
world had associated.

The master merges its own station list with every slave's; each access point's list is what its
helper script read from the radio at the start of its cycle. So a station disconnected during the
cycle may still be listed, and one that associated (or associated again) during the cycle may be
missing: both are in transit. A station that stayed on the same access point over the whole cycle
must be listed; if it is not, the group left it out.

The world's associations are kept per tick with the wall-clock time at which the radio files were
written; a station on the same access point in two such snapshots was in that access point's
radio file all the time between them (a disconnection takes it out of the world's associations for
at least one tick).
"""

import bisect
import statistics
from dataclasses import dataclass, field


class AssocHistory:
    def __init__(self, keep_seconds=600.0):
        self.keep_seconds = keep_seconds
        self.walls = []  # wall-clock time of each snapshot, ascending
        self.maps = []   # {mac: ap index}

    def add(self, wall, assoc):
        self.walls.append(wall)
        self.maps.append(dict(assoc))
        cut = bisect.bisect_left(self.walls, wall - self.keep_seconds)
        if cut > 0:
            del self.walls[:cut]
            del self.maps[:cut]

    def last_wall(self):
        return self.walls[-1] if self.walls else None

    def at(self, wall):
        """The associations in force at a wall-clock time: the last snapshot written by then
        ({} before the first one)."""
        i = bisect.bisect_right(self.walls, wall) - 1
        return self.maps[i] if i >= 0 else {}

    def settled(self, start, end):
        """The stations on one access point from `start` to `end` without a break: in the
        snapshot in force at `start` and in every later one up to the first written at or after
        `end`, always on the same access point."""
        first = bisect.bisect_right(self.walls, start) - 1
        if first < 0:
            return {}  # nobody was associated before the first snapshot
        last = bisect.bisect_left(self.walls, end)
        last = min(last, len(self.walls) - 1)
        out = dict(self.maps[first])
        for m in self.maps[first + 1:last + 1]:
            out = {mac: ap for mac, ap in out.items() if m.get(mac) == ap}
        return out


@dataclass
class CycleCount:
    index: int
    wall: float          # the master's dump of its merged list (whole seconds)
    known: int           # stations in the merged list
    entries: int         # entries of the merged list (a station listed twice counts twice)
    present: int         # stations associated at that moment
    arriving: int        # present but not listed: they associated during the cycle
    gone: int            # listed but no longer associated: disconnected during the cycle
    settled: int         # present on one access point over the whole cycle
    left_out: list = field(default_factory=list)  # [(mac, ap, why)] settled but not listed

    def line(self):
        notes = []
        if self.arriving:
            notes.append("%d associating" % self.arriving)
        if self.gone:
            notes.append("%d gone" % self.gone)
        notes.append("%d of %d settled left out" % (len(self.left_out), self.settled))
        if self.entries != self.known:
            notes.append("%d listed twice" % (self.entries - self.known))
        return "known %d / present %d: %s" % (self.known, self.present, ", ".join(notes))


def count_cycle(index, wall, merged, window_start, history, own_lists=None):
    """The count of one master cycle. merged: the MACs of the master's merged list dumped at
    `wall`; window_start: when the cycle began (the end of the master's previous cycle);
    own_lists: {ap: set of MACs} of each access point's latest own list by then, to tell why a
    station was left out."""
    known = set(merged)
    # The dump's timestamp is whole seconds: the list was built within that second.
    now = history.at(wall + 1.0)
    settled = history.settled(window_start - 1.0, wall + 1.0)
    present = set(now)
    left = []
    for mac in sorted(set(settled) - known):
        ap = settled[mac]
        own = (own_lists or {}).get(ap)
        if own is None:
            why = "no own list of that access point seen"
        elif mac in own:
            why = "in its access point's own list, not merged"
        else:
            why = "not in its access point's own list"
        left.append((mac, ap, why))
    left_macs = {mac for mac, _, _ in left}
    return CycleCount(index=index, wall=wall, known=len(known), entries=len(merged),
                      present=len(present), arriving=len(present - known - left_macs),
                      gone=len(known - present), settled=len(settled), left_out=left)


def spread(values, fmt="%d"):
    if not values:
        return "-"
    return "min %s  median %s  max %s" % (fmt % min(values), fmt % statistics.median(values),
                                        fmt % max(values))


def summary_lines(counts, copies=None, name_of=None, ap_name=None):
    """The summary's section: known against present over all counted cycles. copies: (equal,
    compared, [(slave, cycle, missing, extra)]) of the slaves' copies of the merged list."""
    name_of = name_of or (lambda mac: mac)
    ap_name = ap_name or (lambda ap: "ap%d" % ap)
    if not counts:
        return ["no master cycle with a merged list was counted"]
    rows = [("master cycles counted", str(len(counts))),
            ("known (the master's merged list)", spread([c.known for c in counts])),
            ("present (associated in the world)", spread([c.present for c in counts])),
            ("settled (on one AP all cycle)", spread([c.settled for c in counts])),
            ("known / present", spread([100.0 * c.known / c.present for c in counts
                                        if c.present], "%.1f %%"))]
    short = [c for c in counts if c.known < c.present]
    left = [c for c in counts if c.left_out]
    if short:
        worst = max(c.arriving for c in short)
        rows.append(("cycles with known < present", "%d, %s" % (
            len(short), "all of them stations associating during the cycle (at most %d)" % worst
            if not left else "%d with stations left out" % len(left))))
    else:
        rows.append(("cycles with known < present", "none"))
    rows.append(("settled stations left out",
                 "%d in %d cycles" % (sum(len(c.left_out) for c in counts), len(left))))
    if copies is not None:
        equal, compared, differing = copies
        rows.append(("slaves' copies equal to it", "%d of %d (DATA_SYN; less the stations "
                     "the cycle's deauth list took out)" % (equal, compared)))
    width = max(len(r[0]) for r in rows)
    out = ["%-*s  %s" % (width, a, b) for a, b in rows]
    for c in left[:10]:
        shown = ", ".join("%s on %s (%s)" % (name_of(mac), ap_name(ap), why)
                          for mac, ap, why in c.left_out[:5])
        more = " and %d more" % (len(c.left_out) - 5) if len(c.left_out) > 5 else ""
        out.append("  cycle %d: %s%s" % (c.index, shown, more))
    if copies is not None:
        for slave, cycle, missing, extra in copies[2][:10]:
            out.append("  cycle %d: %s's copy lacks %d, has %d more" % (cycle, ap_name(slave),
                                                                      missing, extra))
    return out


def compare_copies(master_lists, slave_lists):
    """The slaves' copies of the merged list against the master's. master_lists: [(index, wall,
    set, removed)] per counted cycle, wall when the master dumped it (after sending it to every
    slave), removed the MACs of that cycle's deauth list, which every access point's run
    decision takes out of its merged list; slave_lists: {slave: [(wall, set)]}, each slave's
    merged list as dumped after a DATA_SYN it received at wall. A copy belongs to the first cycle
    dumped at or after its DATA_SYN (a cycle's DATA_SYN comes after the previous cycle's dump by
    at least the master's listen window). Returns (equal, compared, [(slave, cycle, missing,
    extra)])."""
    walls = [m[1] for m in master_lists]
    copies = {}
    for slave, dumps in slave_lists.items():
        for wall, macs in dumps:
            n = bisect.bisect_left(walls, wall)
            if n < len(walls):
                copies[(slave, n)] = macs  # the last copy of a cycle counts
    equal = 0
    differing = []
    for (slave, n), copy in sorted(copies.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        index, _, macs, removed = master_lists[n]
        expected = macs - removed
        if copy == expected:
            equal += 1
        else:
            differing.append((slave, index, len(expected - copy), len(copy - expected)))
    return equal, len(copies), differing
