"""Signals, scenarios and station behaviour of the world model."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import radio  # noqa: E402
import scenario  # noqa: E402
from radio import RadioModel, Wall  # noqa: E402
from scenario import ApSpec, Scenario, ScenarioError, StationSpec  # noqa: E402
from world import Behaviour, World, run_offline  # noqa: E402


def quiet_radio(**kw):
    """No shadowing and no fading: signals follow distance and walls only."""
    return RadioModel(seed=1, shadow_sd_db=0.0, fading_sd_db=0.0, **kw)


def corridor(*stations, duration=60.0):
    """Three APs 25 m apart along y=0."""
    return Scenario(duration=duration, width=75, height=10,
                    aps=[ApSpec("ap0", 0, 0), ApSpec("ap1", 25, 0), ApSpec("ap2", 50, 0)],
                    walls=[], stations=list(stations))


def standing(name, x, kind="sticky", mac="a2:00:00:00:00:01"):
    return StationSpec(name, mac, kind, "wifia0", [(0.0, x, 0.0)])


class RadioTest(unittest.TestCase):
    def test_signal_falls_with_distance_and_walls(self):
        r = quiet_radio()
        near = r.mean_rssi("ap", (0, 0), "s", (2, 0), "wifia0")
        far = r.mean_rssi("ap", (0, 0), "s", (20, 0), "wifia0")
        # 30 dB per decade of distance with the exponent 3.
        self.assertAlmostEqual(near - far, 30.0, places=6)
        walled = r.mean_rssi("ap", (0, 0), "s", (20, 0), "wifia0", [Wall(10, -5, 10, 5, 7.0)])
        beside = r.mean_rssi("ap", (0, 0), "s", (20, 0), "wifia0", [Wall(10, 1, 10, 5, 7.0)])
        self.assertAlmostEqual(far - walled, 7.0, places=6)
        self.assertAlmostEqual(beside, far, places=6)
        # 2.4 GHz loses less than 5 GHz at the same distance.
        self.assertGreater(r.mean_rssi("ap", (0, 0), "s", (20, 0), "wifig0"), far)

    def test_segments_cross(self):
        cases = [
            (((0, 0), (10, 0)), ((5, -1), (5, 1)), True),    # proper crossing
            (((0, 0), (10, 0)), ((5, 1), (5, 2)), False),    # short of the line
            (((0, 0), (10, 0)), ((0, 1), (10, 1)), False),   # parallel
            (((0, 0), (10, 0)), ((10, 0), (10, 5)), True),   # touching at an end
            (((0, 0), (4, 0)), ((5, 0), (9, 0)), False),     # collinear, apart
            (((0, 0), (6, 0)), ((5, 0), (9, 0)), True),      # collinear, overlapping
        ]
        for p, q, want in cases:
            with self.subTest(p=p, q=q):
                self.assertEqual(radio.segments_cross(*p, *q), want)

    def test_random_terms_are_fixed_by_their_key(self):
        r = RadioModel(seed=7)
        a = r.sample(-60.0, "ap0", "s1", 12)
        self.assertEqual(a, RadioModel(seed=7).sample(-60.0, "ap0", "s1", 12))
        self.assertNotEqual(a, r.sample(-60.0, "ap0", "s1", 13))
        self.assertNotEqual(a, RadioModel(seed=8).sample(-60.0, "ap0", "s1", 12))

    def test_magnitude_stays_in_the_daemons_range(self):
        for dbm, want in ((-65.4, 65), (-65.6, 66), (-130.0, 99), (-0.2, 1), (5.0, 1)):
            with self.subTest(dbm=dbm):
                self.assertEqual(radio.magnitude(dbm), want)


class ScenarioTest(unittest.TestCase):
    FILE = """
        # a scripted floor
        duration 90
        floor 40 12
        ap 5 6
        ap 35 6 east
        wall 20 0 20 8 6
        station walker sticky wifia0 mac=A2:00:00:00:00:AA path 0:5,6 10:5,6 40:35,6
        station roamer returner wifig0 random
        random 3
        set rssi_bound 70
        set reassoc_delay 1.5
    """

    def test_parses_every_statement(self):
        scn = scenario.parse(self.FILE, seed=3)
        self.assertEqual(scn.duration, 90)
        self.assertEqual((scn.width, scn.height), (40, 12))
        self.assertEqual([a.name for a in scn.aps], ["ap0", "east"])
        self.assertEqual(scn.walls, [Wall(20, 0, 20, 8, 6)])
        self.assertEqual(scn.settings, {"rssi_bound": 70, "reassoc_delay": 1.5})
        self.assertEqual(len(scn.stations), 5)
        walker = scn.stations[0]
        self.assertEqual((walker.kind, walker.band, walker.mac), ("sticky", "wifia0",
                                                                 "a2:00:00:00:00:aa"))
        # Stands still before and between equal points, walks straight, stays at the end.
        for t, want in ((-5, (5, 6)), (10, (5, 6)), (25, (20, 6)), (99, (35, 6))):
            with self.subTest(t=t):
                self.assertEqual(walker.position(t), want)
        names = [s.name for s in scn.stations]
        self.assertEqual(len(set(names)), 5)
        self.assertEqual(len({s.mac for s in scn.stations}), 5)
        for s in scn.stations[1:]:
            for _, x, y in s.waypoints:
                self.assertTrue(0 <= x <= 40 and 0 <= y <= 12)

    def test_the_seed_fixes_the_random_stations(self):
        a = scenario.parse(self.FILE, seed=3)
        b = scenario.parse(self.FILE, seed=3)
        c = scenario.parse(self.FILE, seed=4)
        self.assertEqual([s.waypoints for s in a.stations], [s.waypoints for s in b.stations])
        self.assertNotEqual([s.waypoints for s in a.stations[1:]],
                            [s.waypoints for s in c.stations[1:]])

    def test_errors_name_their_line(self):
        cases = [
            ("ap 1 1\nstation s boring wifia0 path 0:1,1", "line 2: unknown station kind"),
            ("ap 1 1\nstation s sticky wifi9 path 0:1,1", "line 2: unknown band"),
            ("ap 1 1\nstation s sticky wifia0 path 0:1", "line 2: waypoint '0:1'"),
            ("ap 1 1\nstation s sticky wifia0 path 5:1,1 2:3,3", "line 2: waypoint times"),
            ("ap 1 1\nstation s sticky wifia0 mac=zz path 0:1,1", "line 2: bad MAC"),
            ("ap 1 1\nstation s sticky wifia0 walk", "line 2: station needs"),
            ("ap 1 1\nstation s sticky wifia0 random\nstation s ordinary wifia0 random",
             "line 3: station s defined twice"),
            ("ap 1 1\nset speed 3", "line 2: unknown setting"),
            ("ap 1 x", "line 1: y is not a number"),
            ("duration -4\nap 1 1", "line 1: duration must be positive"),
            ("fly 1 2", "line 1: cannot read"),
            ("duration 10", "no access point"),
            ("ap 1 1\nstation a sticky wifia0 mac=a2:00:00:00:00:01 random\n"
             "station b sticky wifia0 mac=a2:00:00:00:00:01 random", "share a MAC"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(ScenarioError) as cm:
                    scenario.parse(text)
                self.assertIn(message, str(cm.exception))

    def test_generated_floor(self):
        scn = scenario.generated(aps=4, stations=9, duration=30, seed=2)
        self.assertEqual([a.x for a in scn.aps], [12.5, 37.5, 62.5, 87.5])
        self.assertEqual(len(scn.stations), 9)
        self.assertEqual({s.kind for s in scn.stations}, set(scenario.KINDS))


class WorldTest(unittest.TestCase):
    def world(self, *stations, **behaviour):
        b = Behaviour(reassoc_delay=2.0, **behaviour)
        return World(corridor(*stations), quiet_radio(), b, tick=1.0)

    def kinds(self, w, name):
        return [(e.t, e.kind, e.ap) for e in w.events if e.station == name]

    def test_a_disconnected_station_comes_back_on_the_best_ap(self):
        w = self.world(standing("s", 20))
        w.step()
        self.assertEqual(w.state["s"].ap, 1)
        w.step(deauthed={"s": 1})
        self.assertEqual(w.state["s"].ap, -1)
        # The delay is 1 to 3 s; by 3 s it is back, on the AP it hears best.
        for _ in range(3):
            w.step()
        self.assertEqual(w.state["s"].ap, 1)
        self.assertEqual([k for _, k, _ in self.kinds(w, "s")], ["assoc", "deauth", "assoc"])

    def test_a_disconnection_by_another_ap_changes_nothing(self):
        w = self.world(standing("s", 20))
        w.step()
        w.step(deauthed={"s": 0})
        self.assertEqual(w.state["s"].ap, 1)
        self.assertEqual(len(w.events), 1)

    def test_returner_tries_its_old_ap_once(self):
        # Walks from ap0 to ap1 and stays; ap0 disconnects it twice.
        sta = StationSpec("r", "a2:00:00:00:00:02", "returner", "wifia0",
                           [(0.0, 2.0, 0.0), (5.0, 22.0, 0.0)])
        w = self.world(sta)
        for _ in range(6):
            w.step()
        self.assertEqual(w.state["r"].ap, 0)
        w.step(deauthed={"r": 0})
        for _ in range(4):
            w.step()
        self.assertEqual(w.state["r"].ap, 0, "goes back to the AP that disconnected it")
        w.step(deauthed={"r": 0})
        for _ in range(4):
            w.step()
        self.assertEqual(w.state["r"].ap, 1, "the second time it takes the best AP")

    def test_only_ordinary_stations_roam_by_themselves(self):
        def walker(name, kind):
            return StationSpec(name, "a2:00:00:00:00:%02d" % len(name), kind, "wifia0",
                               [(0.0, 1.0, 0.0), (20.0, 49.0, 0.0)])

        w = self.world(walker("o", "ordinary"), walker("st", "sticky"), unusable=99,
                       roam_trigger=60, roam_hysteresis=8)
        for _ in range(25):
            w.step()
        roams = [e for e in w.events if e.kind == "roam"]
        self.assertTrue(roams and all(e.station == "o" for e in roams))
        first = roams[0]
        self.assertGreater(round(-first.rssi), 60)
        self.assertGreaterEqual(first.to_rssi - first.rssi, 8)
        self.assertEqual(w.state["st"].ap, 0)

    def test_an_unusable_link_is_dropped(self):
        sta = StationSpec("far", "a2:00:00:00:00:03", "sticky", "wifia0",
                           [(0.0, 1.0, 0.0), (10.0, 49.0, 0.0)])
        w = self.world(sta, unusable=70)
        for _ in range(12):
            w.step()
        lost = [e for e in w.events if e.kind == "lost"]
        self.assertEqual(len(lost), 1)
        self.assertEqual(lost[0].ap, 0)
        self.assertEqual(w.state["far"].ap, 2)

    def test_offline_runs_repeat_exactly(self):
        scn = scenario.generated(aps=3, stations=6, duration=40, seed=5)
        a = run_offline(scn, RadioModel(seed=5))
        b = run_offline(scn, RadioModel(seed=5))
        self.assertEqual([(e.t, e.station, e.kind, e.ap) for e in a.events],
                         [(e.t, e.station, e.kind, e.ap) for e in b.events])
        self.assertEqual(len(a.samples["sta01"]), 40)
        self.assertFalse(any(e.kind == "deauth" for e in a.events))


if __name__ == "__main__":
    unittest.main()
