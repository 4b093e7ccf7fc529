"""The live glue on plain directories: the radio files against wl, and the reasons given to
disconnections from the daemons' log records. Uses the built wl when WLK_BUILD_DIR has one."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import live  # noqa: E402
from census import AssocHistory  # noqa: E402
from radio import RadioModel  # noqa: E402
from scenario import ApSpec, Scenario, StationSpec  # noqa: E402
from world import Behaviour, World  # noqa: E402

MAC0 = "a2:00:00:00:00:10"
MAC1 = "a2:00:00:00:00:11"


class LiveGlueTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        aps = []
        for i in range(2):
            root = os.path.join(self.dir, "ap%d" % i)
            os.makedirs(os.path.join(root, "var/run"))
            os.makedirs(os.path.join(root, "var/log"))
            aps.append({"name": "ap%d" % i, "ns": "unused", "root": root})
        self.group = {"build_dir": os.environ.get("WLK_BUILD_DIR", ""), "aps": aps}
        scn = Scenario(duration=20, aps=[ApSpec("ap0", 0, 0), ApSpec("ap1", 30, 0)], walls=[],
                       stations=[StationSpec("s0", MAC0, "sticky", "wifia0", [(0, 2, 0)]),
                                 StationSpec("s1", MAC1, "sticky", "wifig0", [(0, 28, 0)])])
        radio = RadioModel(seed=1, shadow_sd_db=0, fading_sd_db=0)
        self.world = World(scn, radio, Behaviour(reassoc_delay=5.0), tick=1.0)
        self.run_ = live.LiveRun(self.group, self.world, self.dir)
        self.run_.narrator.echo = False
        self.run_.start_epoch = time.time()
        self.addCleanup(self.run_.narrator.close)

    def radio_lines(self, i):
        with open(os.path.join(self.dir, "ap%d" % i, "var/run/radio_stations")) as f:
            return [line.split() for line in f]

    def deauthenticate(self, i, iface, mac):
        root = os.path.join(self.dir, "ap%d" % i)
        wl = os.path.join(self.group["build_dir"], "wl")
        if os.access(wl, os.X_OK):
            subprocess.run([wl, "-i", iface, "deauthenticate", mac.upper()], check=True,
                           env=dict(os.environ, WAVELARK_ROOT=root))
            return
        radio = os.path.join(root, "var/run/radio_stations")
        with open(radio) as f:
            kept = [line for line in f if not line.lower().startswith(mac)]
        with open(radio, "w") as f:
            f.writelines(kept)
        with open(os.path.join(root, "var/log/wl.log"), "a") as f:
            f.write("%s %s\n" % (iface, mac))

    def test_radio_lists_associations_and_a_removed_station_counts_as_disconnected(self):
        self.run_.step()
        self.assertEqual(self.radio_lines(0), [[MAC0, "wifia0", "35"]])
        self.assertEqual(self.radio_lines(1), [[MAC1, "wifig0", "29"]])
        self.deauthenticate(1, "wifig0.1", MAC1)
        events = self.run_.step()
        self.assertEqual([(e.station, e.kind, e.ap) for e in events], [("s1", "deauth", 1)])
        self.assertEqual(self.radio_lines(1), [])
        self.assertEqual(self.radio_lines(0), [[MAC0, "wifia0", "35"]])
        # Nothing else happens until the station associates again.
        self.assertEqual(self.run_.step(), [])

    def test_reasons_come_from_the_run_command_and_the_masters_lists(self):
        self.run_.step()
        self.deauthenticate(1, "wifig0.1", MAC1)
        self.deauthenticate(0, "wifia0", MAC0)
        events = self.run_.step()
        self.run_.narrate(events)
        epoch = self.run_.start_epoch + 1
        self.run_.commands[1].append((epoch, "Corvane_process_run_decision", "wifig0.1", MAC1))
        self.run_.commands[0].append((epoch, "Corvane_process_alone_roam", "wifia0", MAC0))
        self.run_.better_tables.append((epoch, [(MAC1, "wifig0", 41, 1, 0)]))
        self.run_.deauth_lists.append((epoch, [(MAC1, "wifig0", "better"),
                                               (MAC1, "wifig0", "threshold")]))
        self.run_.flush_pending()
        self.assertEqual(self.run_.pending, [])
        got = {(r["station"], r["ap"]): (r["reason"], r["iface"]) for r in self.run_.deauth_records}
        self.assertEqual(got, {("s1", 1): ("better+threshold", "wifig0.1"),
                               ("s0", 0): ("alone", "wifia0")})
        self.run_.narrator.close()
        with open(os.path.join(self.dir, "events.log")) as f:
            text = f.read()
        self.assertIn("s1 deauthenticated by ap1 (wl -i wifig0.1): ap0 hears it better (-41 dBm)"
                      " and signal below its AP's threshold", text)
        self.assertIn("s0 deauthenticated by ap0 (wl -i wifia0): signal below the threshold "
                      "(stand-alone rule)", text)

    def test_a_disconnection_waits_for_its_reason_but_not_for_ever(self):
        self.run_.step()
        self.deauthenticate(1, "wifig0.1", MAC1)
        self.run_.narrate(self.run_.step())
        self.run_.flush_pending()
        self.assertEqual(len(self.run_.pending), 1, "no log record yet: wait")
        self.run_.flush_pending(force=True)
        self.assertEqual([r["reason"] for r in self.run_.deauth_records], ["unknown"])

    def test_a_master_cycle_counts_the_stations_its_merged_list_left_out(self):
        run = self.run_
        master, slave = run.aps
        run.history = AssocHistory()
        for wall in (100.0, 101.0, 102.0, 103.0, 104.0):
            run.history.add(wall, {MAC0: 0, MAC1: 1})
        run.cycle_ends = [101]
        run.take_record(slave, ("own", 101, [MAC1]))
        run.take_record(master, ("own", 101, [MAC0]))
        run.take_record(master, ("merged", 102, [MAC0]))
        run.take_record(master, ("cycle", 102, "group"))
        run.take_record(slave, ("copy", 102, [MAC0]))
        run.flush_cycles()
        self.assertEqual(len(run.counts), 1)
        c = run.counts[0]
        self.assertEqual((c.known, c.present, c.left_out),
                         (1, 2, [(MAC1, 1, "in its access point's own list, not merged")]))
        text = "\n".join(run.census_lines())
        self.assertRegex(text, r"cycle 1: s1 on ap1 \(in its access point's own list")
        self.assertRegex(text, r"slaves' copies equal to it +1 of 1")
        run.narrator.close()
        with open(os.path.join(self.dir, "events.log")) as f:
            self.assertIn("left out: s1 on ap1", f.read())


if __name__ == "__main__":
    unittest.main()
