"""The world model driving a real group: the access points' simulated radios, their driver
reports, and what their daemons and wl tools did.

For every access point of the group (described by the group file that scripts/demo.sh writes):

  radio      var/run/radio_stations under the AP's root, "MAC BAND RSSI" per associated station,
             rewritten every tick under the same lock that wl takes when it removes a station; a
             station the world placed there that is gone at the next tick was disconnected by wl
  reports    one long-running wlk-notify in the AP's namespace, fed "-RSSI BAND MAC" lines of
             every station the AP hears, every report period
  wl.log     "IFACE MAC" per wl command, tells on which interface a station was disconnected
  debug log  the daemon's -v output: cycles, run commands, deauth list and better table dumps,
             which give each disconnection its reason
"""

import fcntl
import json
import os
import subprocess
import sys
import time

from logwatch import DaemonLog, FileTail, parse_wl_line
from radio import magnitude

REASON_TEXT = {
    "threshold": "signal below its AP's threshold",
    "better": "another AP hears it better",
    "alone": "signal below the threshold (stand-alone rule)",
}


class ApLink:
    def __init__(self, index, desc, build_dir):
        self.index = index
        self.name = desc.get("name", "ap%d" % index)
        self.ns = desc["ns"]
        self.root = desc["root"]
        self.role = desc.get("role", "slave")
        self.mac = desc.get("mac", "").lower()
        self.build_dir = build_dir
        self.radio = os.path.join(self.root, "var/run/radio_stations")
        self.lock_path = self.radio + ".lock"
        self.wl_tail = FileTail(os.path.join(self.root, "var/log/wl.log"))
        self.log_tail = FileTail(desc.get("log") or os.path.join(self.root, "var/log/wavelark.log"))
        self.log = DaemonLog()
        self.notifier = None
        self.notify_failures = 0
        self.on_radio = {}  # mac -> station name, as last written

    def start_notifier(self):
        err = open(os.path.join(self.root, "var/log/wlk-notify.log"), "ab")
        cmd = ["ip", "netns", "exec", self.ns, "env", "WAVELARK_ROOT=" + self.root,
               os.path.join(self.build_dir, "wlk-notify"), "-"]
        if os.environ.get("WLK_SIM_NO_NETNS") == "1":  # tests of the model without namespaces
            cmd = cmd[4:]
        self.notifier = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=err, text=True,
                                         env=dict(os.environ, WAVELARK_ROOT=self.root))
        err.close()

    def send_reports(self, lines):
        if not lines:
            return
        try:
            if self.notifier is None or self.notifier.poll() is not None:
                self.notify_failures += 1
                self.start_notifier()
            self.notifier.stdin.write("".join(line + "\n" for line in lines))
            self.notifier.stdin.flush()
        except (BrokenPipeError, OSError):
            self.notify_failures += 1
            self.notifier = None

    def stop(self):
        if self.notifier is not None:
            try:
                self.notifier.stdin.close()
            except OSError:
                pass
            try:
                self.notifier.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.notifier.kill()
                self.notifier.wait()
            self.notifier = None

    def read_radio_macs(self):
        macs = set()
        try:
            with open(self.radio, encoding="utf-8") as f:
                for line in f:
                    words = line.split()
                    if words and not words[0].startswith("#"):
                        macs.add(words[0].lower())
        except FileNotFoundError:
            pass
        return macs

    def write_radio(self, stations):
        """stations: [(station, dBm)]; replaces the file atomically."""
        tmp = "%s.sim.%d" % (self.radio, os.getpid())
        with open(tmp, "w", encoding="utf-8") as f:
            for sta, dbm in stations:
                f.write("%s %s %d\n" % (sta.mac, sta.band, magnitude(dbm)))
        os.rename(tmp, self.radio)
        self.on_radio = {sta.mac: sta.name for sta, _ in stations}


class Narrator:
    """One readable line per event, to standard output and to events.log."""

    def __init__(self, out_dir, quiet_tables=False, echo=True):
        self.file = open(os.path.join(out_dir, "events.log"), "w", encoding="utf-8")
        self.quiet_tables = quiet_tables
        self.echo = echo

    def line(self, t, text):
        s = "[%4.0fs] %s" % (t, text)
        if self.echo:
            print(s, flush=True)
        self.file.write(s + "\n")

    def block(self, text):
        if self.echo and not self.quiet_tables:
            print(text, flush=True)
        self.file.write(text + "\n")

    def close(self):
        self.file.close()


class LiveRun:
    def __init__(self, group, world, out_dir, report_period=2, quiet_tables=False):
        self.world = world
        self.build_dir = group["build_dir"]
        self.aps = [ApLink(i, d, self.build_dir) for i, d in enumerate(group["aps"])]
        self.by_mac = {}  # station mac -> sta
        for s in world.stations:
            self.by_mac[s.mac] = s
        self.report_period = max(1, int(report_period))
        self.narrator = Narrator(out_dir, quiet_tables)
        self.start_epoch = None
        self.pending = []        # deauth events waiting for their reason
        self.commands = {i: [] for i in range(len(self.aps))}   # (ts, function, iface, mac)
        self.deauth_lists = []   # master: (ts, entries)
        self.better_tables = []  # master: (ts, entries)
        self.cycles = {"group": 0, "alone": 0}
        self.slave_macs = {}     # master's slave index -> AP index
        self.deauth_records = []  # resolved: dict per disconnection
        self.stray_commands = []
        self.wl_lines = []       # (world time seen, ap index, mac) not yet judged
        self.deauth_events = []

    # --- reasons ------------------------------------------------------------------------------
    def ap_of_slave_index(self, k):
        if k == 0:
            return 0
        if k not in self.slave_macs:
            master = self.aps[0]
            try:
                mac = subprocess.run(
                    [os.path.join(self.build_dir, "quillctl"), "get",
                     "/runtime/corvane/slave_list/entry:%d/mac" % k],
                    env=dict(os.environ, WAVELARK_ROOT=master.root), capture_output=True,
                    text=True, timeout=5).stdout.strip().lower()
            except (OSError, subprocess.TimeoutExpired):
                mac = ""
            for ap in self.aps:
                if mac and ap.mac == mac:
                    self.slave_macs[k] = ap.index
        return self.slave_macs.get(k, -1)

    def resolve(self, pending, force):
        """A reason for one disconnection, or None to wait for more of the logs."""
        ev, ap, epoch = pending["event"], pending["ap"], pending["epoch"]
        mac = self.spec_of(ev.station).mac
        cmds = [c for c in self.commands[ap] if c[3] == mac and epoch - 4 <= c[0] <= epoch + 2]
        cmd = cmds[-1] if cmds else None
        if cmd is not None and cmd[1] == "Corvane_process_alone_roam":
            return {"reason": "alone", "iface": cmd[2], "function": cmd[1]}
        # The master dumps its deauth list right after sending it, so the list that made this
        # command is the first one dumped from the command's second on (timestamps are whole
        # seconds: allow one back).
        lists = [(ts, e) for ts, e in self.deauth_lists
                 if cmd is not None and cmd[0] - 1 <= ts <= cmd[0] + 4
                 and any(x[0] == mac for x in e)]
        if lists:
            ts, entries = lists[0]
            reasons = sorted({x[2] for x in entries if x[0] == mac})
            out = {"reason": "+".join(reasons), "iface": cmd[2], "function": cmd[1]}
            if "better" in reasons:
                tables = [e for t2, e in self.better_tables if t2 <= ts]
                for entry in (tables[-1] if tables else []):
                    if entry[0] == mac and entry[3] != entry[4]:
                        to_ap = self.ap_of_slave_index(entry[4])
                        out["better_ap"] = to_ap
                        out["better_rssi"] = entry[2]
            return out
        if force:
            out = {"reason": "unknown", "iface": cmd[2] if cmd else "?",
                   "function": cmd[1] if cmd else "?"}
            return out
        return None

    def spec_of(self, name):
        for s in self.world.stations:
            if s.name == name:
                return s
        raise KeyError(name)

    def describe_reason(self, r):
        parts = []
        for reason in r["reason"].split("+"):
            text = REASON_TEXT.get(reason, "reason not found in the logs")
            if reason == "better" and r.get("better_ap", -1) >= 0:
                text = "%s hears it better (%d dBm)" % (self.aps[r["better_ap"]].name,
                                                         -r["better_rssi"])
            parts.append(text)
        return " and ".join(parts)

    def flush_pending(self, force=False):
        now = time.time()
        keep = []
        for p in self.pending:
            r = self.resolve(p, force or now - p["detected"] > 8)
            if r is None:
                keep.append(p)
                continue
            ev = p["event"]
            ap = self.aps[p["ap"]]
            self.narrator.line(ev.t, "%s deauthenticated by %s (wl -i %s): %s" % (
                ev.station, ap.name, r["iface"], self.describe_reason(r)))
            rec = dict(r, t=ev.t, station=ev.station, ap=p["ap"])
            self.deauth_records.append(rec)
        self.pending = keep

    # --- logs ---------------------------------------------------------------------------------
    def poll_logs(self):
        for ap in self.aps:
            for line in ap.wl_tail.poll():
                parsed = parse_wl_line(line)
                if parsed is not None:
                    self.wl_lines.append((self.world.now, ap.index, parsed[1]))
            for rec in ap.log.feed(ap.log_tail.poll()):
                self.take_record(ap, rec)
        self.check_wl_lines()

    def check_wl_lines(self, force=False):
        """A wl command that disconnected nobody: the AP ran it for a station that is not (or no
        longer) associated with it. Judged two ticks later, when the radio has been read."""
        keep = []
        for seen, ap, mac in self.wl_lines:
            sta = self.by_mac.get(mac)
            if sta is None:
                continue
            if any(e.station == sta.name and e.ap == ap and abs(e.t - seen) <= 3 * self.world.tick
                   for e in self.deauth_events):
                continue
            if not force and self.world.now - seen < 2 * self.world.tick:
                keep.append((seen, ap, mac))
                continue
            self.stray_commands.append((seen, ap, sta.name))
            self.narrator.line(seen, "%s ran wl for %s, which is not associated with it"
                               % (self.aps[ap].name, sta.name))
        self.wl_lines = keep

    def take_record(self, ap, rec):
        kind = rec[0]
        if kind == "command":
            self.commands[ap.index].append(rec[1:])
        elif ap.index == 0 and kind == "deauth_list":
            self.deauth_lists.append((rec[1], rec[2]))
        elif ap.index == 0 and kind == "better_table":
            self.better_tables.append((rec[1], rec[2]))
        elif ap.index == 0 and kind == "cycle":
            self.cycles[rec[2]] += 1
            self.cycle_table(rec[2])
        elif kind == "found_master":
            self.narrator.line(self.world.now, "%s found its master" % ap.name)
        elif kind == "no_master":
            self.narrator.line(self.world.now, "%s lost its master" % ap.name)

    def cycle_table(self, mode):
        w = self.world
        rows = ["-- %4.0fs  master cycle %d (%s) " % (w.now, sum(self.cycles.values()), mode)
                + "-" * 40,
                "   station  kind      band    AP     dBm   best   dBm"]
        for s in w.stations:
            st = w.state[s.name]
            mean = w.mean.get(s.name)
            if not mean:
                continue
            best = max(range(len(mean)), key=lambda i: mean[i])
            if st.ap >= 0:
                mark = " " if mean[st.ap] >= mean[best] - 5 else "*"
                rows.append(" %s %-8s %-9s %-7s %-6s %4d   %-6s %4d" % (
                    mark, s.name, s.kind, s.band, self.aps[st.ap].name, round(mean[st.ap]),
                    self.aps[best].name, round(mean[best])))
            else:
                rows.append(" * %-8s %-9s %-7s %-6s %4s   %-6s %4d" % (
                    s.name, s.kind, s.band, "-", "", self.aps[best].name, round(mean[best])))
        self.narrator.block("\n".join(rows))

    # --- the run ------------------------------------------------------------------------------
    def wait_for_group(self, timeout):
        """Waits until every slave has found the master (bounded); True when it did."""
        deadline = time.time() + timeout
        found = set()
        while time.time() < deadline:
            for ap in self.aps[1:]:
                for rec in ap.log.feed(ap.log_tail.poll()):
                    if rec[0] == "found_master":
                        found.add(ap.index)
                    if rec[0] == "command":
                        self.commands[ap.index].append(rec[1:])
            for rec in self.aps[0].log.feed(self.aps[0].log_tail.poll()):
                if rec[0] == "cycle":
                    self.cycles[rec[2]] += 1
            if len(found) == len(self.aps) - 1:
                return True
            time.sleep(0.2)
        return False

    def step(self):
        locks = []
        try:
            for ap in self.aps:
                f = open(ap.lock_path, "a")
                fcntl.flock(f, fcntl.LOCK_EX)
                locks.append(f)
            deauthed = {}
            for ap in self.aps:
                present = ap.read_radio_macs()
                for mac, name in ap.on_radio.items():
                    if mac not in present:
                        deauthed[name] = ap.index
            events = self.world.step(deauthed)
            assoc = self.world.associations()
            for ap in self.aps:
                ap.write_radio(assoc[ap.index])
        finally:
            for f in locks:
                fcntl.flock(f, fcntl.LOCK_UN)
                f.close()
        return events

    def narrate(self, events):
        for e in events:
            ap = self.aps[e.ap].name if e.ap >= 0 else "-"
            if e.kind == "assoc":
                self.narrator.line(e.t, "%s associated with %s (%d dBm)"
                                   % (e.station, ap, round(e.rssi)))
            elif e.kind == "roam":
                self.narrator.line(e.t, "%s roamed by itself %s -> %s (%d -> %d dBm)" % (
                    e.station, ap, self.aps[e.to_ap].name, round(e.rssi), round(e.to_rssi)))
            elif e.kind == "lost":
                self.narrator.line(e.t, "%s lost %s (%s)" % (e.station, ap, e.detail))
            elif e.kind == "deauth":
                self.deauth_events.append(e)
                self.pending.append({"event": e, "ap": e.ap, "epoch": self.start_epoch + e.t,
                                     "detected": time.time()})

    def send_reports(self):
        for ap in self.aps:
            lines = ["%d %s %s" % (-magnitude(dbm), sta.band, sta.mac)
                     for sta, dbm in self.world.heard_by(ap.index)
                     if self.world.state[sta.name].ap >= 0]
            ap.send_reports(lines)

    def run(self, duration):
        for ap in self.aps:
            ap.start_notifier()
        self.start_epoch = time.time()
        steps = int(round(duration / self.world.tick))
        try:
            for k in range(steps):
                target = self.start_epoch + k * self.world.tick
                delay = target - time.time()
                if delay > 0:
                    time.sleep(delay)
                events = self.step()
                self.narrate(events)
                self.poll_logs()
                if k % self.report_period == 0:
                    self.send_reports()
                self.flush_pending()
            time.sleep(min(3.0, self.world.tick * 2))
            self.poll_logs()
            for ap in self.aps:
                for rec in ap.log.flush():
                    self.take_record(ap, rec)
            self.flush_pending(force=True)
        finally:
            for ap in self.aps:
                ap.stop()
            self.narrator.close()
        return self


def load_group(path):
    with open(path, encoding="utf-8") as f:
        group = json.load(f)
    if not group.get("aps"):
        sys.exit("%s: no access points" % path)
    return group
