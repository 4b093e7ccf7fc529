"""The count of known against present stations per master cycle, and the sharing out of each
access point's driver reports."""

import os
import sys
import unittest
from types import SimpleNamespace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from census import AssocHistory, compare_copies, count_cycle, summary_lines  # noqa: E402
from reports import ReportScheduler  # noqa: E402

A, B, C, D = "a2:00:00:00:00:0a", "a2:00:00:00:00:0b", "a2:00:00:00:00:0c", "a2:00:00:00:00:0d"


def history(*snapshots):
    """Snapshots (wall, {mac: ap}) one second apart from wall 100."""
    h = AssocHistory()
    for i, snap in enumerate(snapshots):
        h.add(100.0 + i, snap)
    return h


class CensusTest(unittest.TestCase):
    def test_settled_means_one_access_point_over_the_whole_window(self):
        h = history({A: 0, B: 1, C: 2},   # 100
                    {A: 0, B: 1, C: 2},   # 101
                    {A: 0, C: 2},         # 102: B disconnected
                    {A: 0, B: 2, C: 1},   # 103: B back elsewhere, C moved
                    {A: 0, B: 2, C: 1})   # 104
        self.assertEqual(h.settled(100.5, 103.5), {A: 0})
        # A window inside one gap between snapshots: the snapshots on either side decide.
        self.assertEqual(h.settled(103.2, 103.8), {A: 0, B: 2, C: 1})
        # Before the first snapshot nobody was associated.
        self.assertEqual(h.settled(99.0, 101.0), {})
        self.assertEqual(h.at(102.5), {A: 0, C: 2})

    def test_a_cycle_tells_transit_from_stations_left_out(self):
        h = history({A: 0, B: 1, C: 2},
                    {A: 0, B: 1, C: 2},
                    {A: 0, B: 1, D: 2},   # 102: C disconnected, D associated
                    {A: 0, B: 1, D: 2},
                    {A: 0, B: 1, D: 2})
        # The merged list dumped at 102 lists C (read before it left) and lacks D (too new) and
        # B, which was on ap1 all along: B was left out, though ap1's own list has it.
        c = count_cycle(7, 102.0, [A, C], window_start=101.0, history=h,
                        own_lists={0: {A}, 1: {B}})
        self.assertEqual((c.known, c.present, c.arriving, c.gone), (2, 3, 1, 1))
        self.assertEqual(c.left_out, [(B, 1, "in its access point's own list, not merged")])
        self.assertIn("known 2 / present 3: 1 associating, 1 gone, 1 of 2 settled left out",
                      c.line())
        c = count_cycle(7, 102.0, [A, C], 101.0, h, own_lists={0: {A}, 1: set()})
        self.assertEqual(c.left_out[0][2], "not in its access point's own list")
        whole = count_cycle(8, 102.0, [A, B, C, C], 101.0, h)
        self.assertEqual((whole.known, whole.entries, whole.left_out), (3, 4, []))
        self.assertIn("0 of 2 settled left out, 1 listed twice", whole.line())

    def test_summary_names_the_cycles_with_stations_left_out(self):
        h = history({A: 0, B: 1}, {A: 0, B: 1}, {A: 0, B: 1}, {A: 0, B: 1})
        ok = count_cycle(1, 102.0, [A, B], 101.0, h)
        bad = count_cycle(2, 102.0, [A], 101.0, h, own_lists={1: {B}})
        text = "\n".join(summary_lines([ok, bad], name_of={A: "sa", B: "sb"}.get,
                                       ap_name=lambda i: "ap%d" % i))
        self.assertRegex(text, r"cycles with known < present +1, 1 with stations left out")
        self.assertRegex(text, r"settled stations left out +1 in 1 cycles")
        self.assertIn("cycle 2: sb on ap1 (in its access point's own list, not merged)", text)

    def test_slave_copies_are_the_merged_list_less_the_deauth_list(self):
        master = [(1, 100.0, {A, B, C}, {C}), (2, 102.0, {A, B}, set())]
        # Each copy is dated by its DATA_SYN, before the master's dump of the same cycle, and
        # may share its second with the master's dumps of the cycle before or after.
        slaves = {1: [(100.0, {A, B}), (102.0, {A, B})],   # equal twice
                  2: [(99.0, {A, B, C}), (101.0, {A})],    # C kept, then B missing
                  3: [(103.0, {D})]}                       # after the last counted cycle
        equal, compared, differing = compare_copies(master, slaves)
        self.assertEqual((equal, compared), (2, 4))
        self.assertEqual(differing, [(2, 1, 0, 1), (2, 2, 1, 0)])


def stations(*dbms):
    return [(SimpleNamespace(name="s%02d" % i), dbm) for i, dbm in enumerate(dbms)]


class ReportSchedulerTest(unittest.TestCase):
    def run_ticks(self, sched, heard, ticks, cycle=4.0):
        counts = {}
        per_tick = []
        for _ in range(ticks):
            picked = sched.pick(heard, 1.0, cycle)
            per_tick.append(len(picked))
            for sta, _ in picked:
                counts[sta.name] = counts.get(sta.name, 0) + 1
        return counts, per_tick

    def test_few_stations_are_all_reported_every_tick(self):
        heard = stations(-50, -70, -90)
        counts, _ = self.run_ticks(ReportScheduler(per_cycle=40), heard, 5)
        self.assertEqual(counts, {"s00": 5, "s01": 5, "s02": 5})

    def test_many_stations_keep_to_the_budget_and_strong_ones_come_first(self):
        heard = stations(*([-45] * 10 + [-75] * 90))
        counts, per_tick = self.run_ticks(ReportScheduler(per_cycle=40), heard, 40)
        # 40 reports per 4-second cycle: 10 a tick, never a burst above one tick's share.
        self.assertEqual(sum(per_tick), 400)
        self.assertLessEqual(max(per_tick), 11)
        strong = [counts.get("s%02d" % i, 0) for i in range(10)]
        weak = [counts.get("s%02d" % i, 0) for i in range(10, 100)]
        self.assertGreaterEqual(min(strong), 9, "a strong station about once a cycle")
        self.assertGreater(min(strong), 5 * max(weak))
        self.assertGreater(sum(1 for n in weak if n), 45, "weak ones still get their turns")

    def test_a_station_that_comes_close_is_not_held_back_by_its_far_past(self):
        sched = ReportScheduler(per_cycle=40)
        far = stations(*([-45] * 30 + [-90]))
        self.run_ticks(sched, far, 40)
        near = [(sta, -45 if sta.name == "s30" else dbm) for sta, dbm in far]
        # Its strides of the far past (one report cost it 1024 turns) are forgotten: it is
        # reported about as often as the other strong ones, every third tick.
        counts, _ = self.run_ticks(sched, near, 12)
        self.assertGreaterEqual(counts.get("s30", 0), 2)


if __name__ == "__main__":
    unittest.main()
