"""Metrics of a run and the reading of the daemons' logs."""

import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import metrics  # noqa: E402
from logwatch import DaemonLog, FileTail, split_entries  # noqa: E402
from metrics import NEVER, median, station_metrics  # noqa: E402
from world import Event, Sample  # noqa: E402


def samples(rows):
    """rows: (ap, [dBm per AP]) per 1-second tick."""
    return [Sample(float(t), ap, rssi) for t, (ap, rssi) in enumerate(rows)]


class StationMetricsTest(unittest.TestCase):
    def test_good_share_and_time_to_better_ap(self):
        rows = ([(0, [-50, -70])] * 3          # on the best AP
                + [(0, [-60, -54])] * 2        # ap1 better by 6 > 5: an episode opens at t=3
                + [(-1, [-62, -50])] * 2       # disconnected: not good, episode goes on
                + [(1, [-62, -50])] * 2        # on ap1: episode closed after 4 s
                + [(1, [-50, -54])] * 1        # 4 dB worse than the best: still good
                + [(1, [-40, -60])] * 2)       # open at t=10 and never closed
        m = station_metrics("s", samples(rows), [], 1.0, good_margin=5)
        self.assertEqual(m.seconds, 12)
        self.assertEqual(m.good_seconds, 3 + 2 + 1)
        self.assertEqual(m.unassociated_seconds, 2)
        self.assertEqual(m.lags, [4.0, NEVER])

    def test_pingpong_counts_returns_within_the_window(self):
        ev = [Event(0, "s", "assoc", 0),
              Event(10, "s", "deauth", 0), Event(12, "s", "assoc", 1),
              Event(40, "s", "roam", 1, to_ap=0),        # back on ap0 30 s after leaving it
              Event(50, "s", "lost", 0), Event(52, "s", "assoc", 0),  # 2 s after losing it
              Event(100, "s", "deauth", 0), Event(101, "s", "assoc", 1),  # ap1 left 61 s ago
              Event(101, "other", "assoc", 0)]
        m = station_metrics("s", [], ev, 1.0, pingpong_window=60)
        self.assertEqual((m.deauths, m.roams, m.associations, m.pingpongs), (2, 1, 4, 2))

    def test_median_with_never(self):
        cases = [([], None), ([3.0], 3.0), ([1.0, 5.0], 3.0), ([1.0, NEVER], NEVER),
                 ([4.0, 1.0, NEVER], 4.0), ([NEVER, NEVER, 2.0], NEVER)]
        for values, want in cases:
            with self.subTest(values=values):
                self.assertEqual(median(values), want)
        self.assertEqual(metrics.format_lag(NEVER), "never")

    def test_group_sums_stations(self):
        a = station_metrics("a", samples([(0, [-50, -70])] * 10), [Event(1, "a", "deauth", 0)], 1.0)
        b = station_metrics("b", samples([(0, [-70, -50])] * 10), [], 1.0)
        g = metrics.group_metrics([a, b])
        self.assertAlmostEqual(g.good_share, 0.5)
        self.assertAlmostEqual(g.deauths_per_station_hour, 1 / (20 / 3600.0))
        self.assertEqual((g.episodes, g.episodes_reached, g.median_lag), (1, 0, NEVER))
        self.assertTrue(math.isinf(g.median_lag))


LOG = """\
[2026-12-12 14:46:40]br0: [2026-12-12 14:46:40]ip:10.77.77.1, [2026-12-12 14:46:40]mac 02:77:4d:00:00:01
[2026-12-12 14:46:44]Better table:
[2026-12-12 14:46:44]M=A2:5e:00:00:00:01 B=wifia0 R=50 F=2 T=0
[2026-12-12 14:46:44]Deauth list:
[2026-12-12 14:46:44]M=a2:5e:00:00:00:01 B=wifia0 R=BetterP.R.
[2026-12-12 14:46:44]M=a2:5e:00:00:00:02 B=wifig0 R=threshold
[2026-12-12 14:46:44]==group loop done==
[2026-12-12 14:46:45]Corvane_process_alone_roam: run command=wl -i wifig0.1 deauthenticate A2:5E:00:00:00:02
[2026-12-12 14:46:46]main: apply stand alone rule
[2026-12-12 14:46:47]Found Master!!
[2026-12-12 14:46:48]Deauth list:
"""


class DaemonLogTest(unittest.TestCase):
    def test_records_of_a_log(self):
        log = DaemonLog()
        recs = log.feed(LOG.splitlines()) + log.flush()
        t0 = 1797086804  # 2026-12-12 14:46:44 UTC
        self.assertEqual(recs, [
            ("better_table", t0, [("a2:5e:00:00:00:01", "wifia0", 50, 2, 0)]),
            ("deauth_list", t0, [("a2:5e:00:00:00:01", "wifia0", "better"),
                                 ("a2:5e:00:00:00:02", "wifig0", "threshold")]),
            ("cycle", t0, "group"),
            ("command", t0 + 1, "Corvane_process_alone_roam", "wifig0.1", "a2:5e:00:00:00:02"),
            ("standalone", t0 + 2),
            ("found_master", t0 + 3),
            ("deauth_list", t0 + 4, []),
        ])

    def test_station_lists_queued_reports_and_troubles(self):
        log = DaemonLog()
        recs = log.feed("""\
[2026-12-12 14:46:40]My assoclist:
[2026-12-12 14:46:40]M=A2:5e:00:00:00:01 B=wifia0 R=40
[2026-12-12 14:46:40]ATH=a2:5e:00:00:00:07 B=1
[2026-12-12 14:46:41]slave_cb: recv DATA_SYN
[2026-12-12 14:46:41]a2:5e:00:00:00:01
[2026-12-12 14:46:42]slave_cb: recv DATA_SYN
[2026-12-12 14:46:42]All assoclist:
[2026-12-12 14:46:42]M=a2:5e:00:00:00:01 B=wifia0 R=40 myR=100
[2026-12-12 14:46:42]ATH=a2:5e:00:00:00:07 B=1
[2026-12-12 14:46:42]M=a2:5e:00:00:00:07 B=wifia0 R=61 myR=55
[2026-12-12 14:46:42]DPT=A2:5E:00:00:00:07 R=-55 B=1
[2026-12-12 14:46:43]WLK_SyncBetterDataToSlaves: only 130 of 140 records fit in BETTERDATA_SYN
[2026-12-12 14:46:44]==group loop done==
[2026-12-12 14:46:45]All assoclist:
[2026-12-12 14:46:48]==group loop done==
""".splitlines())
        t0 = 1797086800  # 2026-12-12 14:46:40 UTC
        self.assertEqual(recs, [
            ("own", t0, ["a2:5e:00:00:00:01"]),
            # The notification thread's lines inside a dump neither end it nor count in it. The
            # first dump after a slave received the merged list is its copy, dated by its first
            # DATA_SYN; a later one is its merged list again.
            ("copy", t0 + 1, ["a2:5e:00:00:00:01", "a2:5e:00:00:00:07"]),
            ("trouble", t0 + 3,
             "WLK_SyncBetterDataToSlaves: only 130 of 140 records fit in BETTERDATA_SYN"),
            ("reports_queued", t0 + 4, 2),
            ("cycle", t0 + 4, "group"),
            ("merged", t0 + 5, []),
            ("cycle", t0 + 8, "group"),
        ])

    def test_copy_dated_by_the_last_series_before_the_dump(self):
        # The slave's listen window spans two master cycles: its one dump holds the second
        # merged list, which belongs to the master's cycle of the second series.
        log = DaemonLog()
        recs = log.feed("""\
[2026-12-12 14:46:40]slave_cb: recv DATA_REQUEST
[2026-12-12 14:46:40]slave_cb: recv DATA_SYN
[2026-12-12 14:46:40]slave_cb: recv DATA_SYN
[2026-12-12 14:46:42]slave_cb: recv DATA_REQUEST
[2026-12-12 14:46:43]slave_cb: recv DATA_SYN
[2026-12-12 14:46:44]slave_cb: recv DATA_SYN
[2026-12-12 14:46:45]All assoclist:
[2026-12-12 14:46:45]M=a2:5e:00:00:00:01 B=wifia0 R=40 myR=100
[2026-12-12 14:46:45]==group loop done==
""".splitlines())
        t0 = 1797086800
        self.assertEqual(recs[0], ("copy", t0 + 3, ["a2:5e:00:00:00:01"]))

    def test_entries_sharing_a_line(self):
        self.assertEqual([t for _, t in split_entries(LOG.splitlines()[0])],
                         ["br0: ", "ip:10.77.77.1, ", "mac 02:77:4d:00:00:01"])

    def test_tail_hands_out_whole_lines_and_survives_replacement(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "log")
            tail = FileTail(path)
            self.assertEqual(tail.poll(), [])
            with open(path, "w") as f:
                f.write("one\ntw")
            self.assertEqual(tail.poll(), ["one"])
            with open(path, "a") as f:
                f.write("o\n")
            self.assertEqual(tail.poll(), ["two"])
            with open(path, "w") as f:  # replaced by a shorter file
                f.write("new\n")
            self.assertEqual(tail.poll(), ["new"])


if __name__ == "__main__":
    unittest.main()
