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
             which give each disconnection its reason; the merged and own lists, which say
             whether the group knew every station (census.py); the "ATH=" lines of the reports
             its notification thread queued

After every master cycle a table shows where the stations are: one line per station, or, for
large groups, one line per access point.
"""

import collections
import fcntl
import json
import os
import statistics
import subprocess
import sys
import time

import census
from logwatch import DaemonLog, FileTail, parse_wl_line
from radio import magnitude
from reports import ReportScheduler

# The daemon applies at most this many queued driver reports per cycle.
DRAIN_PER_CYCLE = 50
# Up to this many stations the table after a master cycle has a line per station, above it a
# line per access point (unless chosen otherwise).
STATION_TABLE_LIMIT = 30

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
        self.reports = ReportScheduler()
        self.sent = 0             # driver reports sent in all
        self.sent_in_cycle = 0    # ... since the master's last cycle
        self.sent_per_cycle = []  # ... per master cycle
        self.queued_now = 0       # reports its daemon queued in its current cycle
        self.queued_per_cycle = []  # ... per cycle of its own (group mode)
        self.own_lists = collections.deque(maxlen=4)  # (ts, set of MACs): "My assoclist:"
        self.merged_lists = []    # slaves: (ts of DATA_SYN, set of MACs): their merged lists
        self.deauths_in_cycle = 0
        self.assocs_in_cycle = 0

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
        self.sent += len(lines)
        self.sent_in_cycle += len(lines)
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
    """One readable line per event, to standard output and to events.log. With station_lines
    off, the lines of the stations' comings and goings go to events.log only (large groups: the
    table after each master cycle counts them per access point)."""

    def __init__(self, out_dir, quiet_tables=False, echo=True, station_lines=True):
        self.file = open(os.path.join(out_dir, "events.log"), "w", encoding="utf-8")
        self.quiet_tables = quiet_tables
        self.echo = echo
        self.station_lines = station_lines

    def line(self, t, text, station=False):
        s = "[%4.0fs] %s" % (t, text)
        if self.echo and (self.station_lines or not station):
            print(s, flush=True)
        self.file.write(s + "\n")

    def block(self, text, terminal=True, record=True):
        if self.echo and terminal and not self.quiet_tables:
            print(text, flush=True)
        if record:
            self.file.write(text + "\n")

    def close(self):
        self.file.close()


class LiveRun:
    def __init__(self, group, world, out_dir, report_period=None, quiet_tables=False,
                 table="auto", listen_timeout=2, margin=5.0):
        """report_period: seconds between two reports of every heard station; None shares out a
        budget per master cycle (reports.py). table: "stations", "aps" or "auto" (a line per
        station up to STATION_TABLE_LIMIT stations)."""
        self.world = world
        self.build_dir = group["build_dir"]
        self.aps = [ApLink(i, d, self.build_dir) for i, d in enumerate(group["aps"])]
        self.by_mac = {}  # station mac -> sta
        for s in world.stations:
            self.by_mac[s.mac] = s
        self.report_period = max(1, int(report_period)) if report_period else None
        if table == "auto":
            table = "stations" if len(world.stations) <= STATION_TABLE_LIMIT else "aps"
        self.table = table
        self.margin = margin
        self.listen_timeout = listen_timeout
        self.narrator = Narrator(out_dir, quiet_tables, station_lines=table == "stations")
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
        self.history = census.AssocHistory()
        self.cycle_ends = []     # master: ts of every cycle's end
        self.master_merged = None  # master: (ts, MACs) of this cycle's merged list
        self.master_deauth = set()  # master: MACs of this cycle's deauth list
        self.waiting_cycles = []  # master cycles whose table waits for the world to catch up
        self.counts = []         # census.CycleCount per master cycle in group mode
        self.counted_lists = []  # (cycle, ts, MACs, MACs of its deauth list) of those cycles
        self.troubles = []       # (ts, ap index, text)
        self.tick_work = []      # seconds of work per tick
        self.late_ticks = 0
        self.legend_shown = False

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
                ev.station, ap.name, r["iface"], self.describe_reason(r)), station=True)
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

    def deauthed_near(self, name, ap, t):
        """Whether the world saw station `name` disconnected from `ap` within 3 ticks of t."""
        for e in reversed(self.deauth_events):
            if e.t < t - 3 * self.world.tick:
                return False
            if e.station == name and e.ap == ap and abs(e.t - t) <= 3 * self.world.tick:
                return True
        return False

    def check_wl_lines(self, force=False):
        """A wl command that disconnected nobody: the AP ran it for a station that is not (or no
        longer) associated with it. Judged two ticks later, when the radio has been read."""
        keep = []
        for seen, ap, mac in self.wl_lines:
            sta = self.by_mac.get(mac)
            if sta is None:
                continue
            if self.deauthed_near(sta.name, ap, seen):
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
        elif kind == "own":
            ap.own_lists.append((rec[1], set(rec[2])))
        elif kind == "reports_queued":
            ap.queued_now = rec[2]
        elif kind == "trouble":
            self.troubles.append((rec[1], ap.index, rec[2]))
            self.narrator.line(self.world.now, "%s: %s" % (ap.name, rec[2]))
        elif kind == "cycle" and rec[2] == "group":
            ap.queued_per_cycle.append(ap.queued_now)
            ap.queued_now = 0
        if ap.index != 0:
            if kind == "copy":
                ap.merged_lists.append((rec[1], set(rec[2])))
        elif kind == "merged":
            self.master_merged = (rec[1], rec[2])
            self.master_deauth = set()
        elif kind == "deauth_list":
            self.deauth_lists.append((rec[1], rec[2]))
            self.master_deauth = {e[0] for e in rec[2]}
        elif kind == "better_table":
            self.better_tables.append((rec[1], rec[2]))
        elif kind == "cycle":
            self.cycles[rec[2]] += 1
            start = self.cycle_ends[-1] if self.cycle_ends else rec[1] - self.cycle_seconds()
            merged = self.master_merged
            self.master_merged = None
            if rec[2] != "group" or merged is None or merged[0] < start:
                merged = None
            if merged is not None:
                merged = merged + (self.master_deauth,)
            self.waiting_cycles.append((sum(self.cycles.values()), rec[1], rec[2], merged, start))
            self.cycle_ends.append(rec[1])
            for a in self.aps:
                a.sent_per_cycle.append(a.sent_in_cycle)
                a.sent_in_cycle = 0
        if kind == "found_master":
            self.narrator.line(self.world.now, "%s found its master" % ap.name)
        elif kind == "no_master":
            self.narrator.line(self.world.now, "%s lost its master" % ap.name)

    def cycle_seconds(self, last=7, longest=False):
        """How long a master cycle takes: the median of the last ones (of all with last=None;
        the longest of them with longest), or a guess before there are any."""
        ends = self.cycle_ends[-last:] if last else self.cycle_ends
        if len(ends) >= 3:
            lengths = [b - a for a, b in zip(ends, ends[1:])]
            return max(1.0, max(lengths) if longest else statistics.median(lengths))
        return self.listen_timeout + 2.0

    def flush_cycles(self, force=False):
        """The tables of the master cycles whose merged list the world's associations now cover
        (up to the end of the second the list was dumped in, and one tick more)."""
        last = self.history.last_wall()
        keep = []
        for index, ts, mode, merged, start in self.waiting_cycles:
            if merged is not None and not force and (
                    last is None or last < merged[0] + 1.0 + self.world.tick):
                keep.append((index, ts, mode, merged, start))
                continue
            count = None
            if merged is not None:
                own = {}
                for a in self.aps:
                    lists = [macs for t, macs in a.own_lists if t <= merged[0]]
                    if lists:
                        own[a.index] = lists[-1]
                count = census.count_cycle(index, merged[0], merged[1], start, self.history, own)
                self.counts.append(count)
                self.counted_lists.append((index, merged[0], set(merged[1]), merged[2]))
            self.cycle_table(index, mode, count)
        self.waiting_cycles = keep

    def cycle_table(self, index, mode, count=None):
        w = self.world
        head = "-- %4.0fs  master cycle %d (%s)" % (w.now, index, mode)
        if count is not None:
            head += "  " + count.line()
            for mac, ap, why in count.left_out[:5]:
                sta = self.by_mac.get(mac)
                head += "\n   left out: %s on %s (%s)" % (sta.name if sta else mac,
                                                         self.aps[ap].name, why)
        elif mode == "group":
            head += "  (no merged list seen)"
        rows = [head, "   station  kind      band    AP     dBm   best   dBm"]
        per_ap = [[] for _ in self.aps]  # (dBm, off best) of each AP's stations
        unassociated = 0
        for s in w.stations:
            st = w.state[s.name]
            mean = w.mean.get(s.name)
            if not mean:
                continue
            best = max(range(len(mean)), key=lambda i: mean[i])
            if st.ap >= 0:
                off = mean[st.ap] < mean[best] - self.margin
                per_ap[st.ap].append((mean[st.ap], off))
                rows.append(" %s %-8s %-9s %-7s %-6s %4d   %-6s %4d" % (
                    "*" if off else " ", s.name, s.kind, s.band, self.aps[st.ap].name,
                    round(mean[st.ap]), self.aps[best].name, round(mean[best])))
            else:
                unassociated += 1
                rows.append(" * %-8s %-9s %-7s %-6s %4s   %-6s %4d" % (
                    s.name, s.kind, s.band, "-", "", self.aps[best].name, round(mean[best])))
        if self.table == "stations":
            self.narrator.block("\n".join(rows))
            for ap in self.aps:
                ap.deauths_in_cycle = ap.assocs_in_cycle = 0
            return
        # The lines per station go to events.log only; the terminal gets a line per access point.
        lines = [head, "   AP       stations  off best  weakest  deauths  assocs  reports  queued"]
        for ap, stas in zip(self.aps, per_ap):
            weakest = "%4d" % round(min(d for d, _ in stas)) if stas else "   -"
            lines.append("   %-8s %8d  %8d  %7s  %7d  %6d  %7d  %6d" % (
                ap.name, len(stas), sum(1 for _, off in stas if off), weakest,
                ap.deauths_in_cycle, ap.assocs_in_cycle,
                ap.sent_per_cycle[-1] if ap.sent_per_cycle else 0,
                ap.queued_per_cycle[-1] if ap.queued_per_cycle else 0))
            ap.deauths_in_cycle = ap.assocs_in_cycle = 0
        lines.append("   %-8s %8d" % ("no AP", unassociated))
        if not self.legend_shown:
            self.legend_shown = True
            lines.append("   (off best: not within %g dB of the best AP; deauths, assocs: since "
                         "the last table;\n    reports: driver reports sent to it in the cycle; "
                         "queued: by its daemon in its last cycle,\n    which applies %d a "
                         "cycle; the station lines are in events.log)"
                         % (self.margin, DRAIN_PER_CYCLE))
        self.narrator.block("\n".join(rows + lines[1:]), terminal=False)
        self.narrator.block("\n".join(lines), record=False)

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
                    self.cycle_ends.append(rec[1])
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
            self.history.add(time.time(), {sta.mac: i for i, stas in assoc.items()
                                           for sta, _ in stas})
        finally:
            for f in locks:
                fcntl.flock(f, fcntl.LOCK_UN)
                f.close()
        return events

    def narrate(self, events):
        for e in events:
            ap = self.aps[e.ap].name if e.ap >= 0 else "-"
            if e.kind == "assoc":
                self.aps[e.ap].assocs_in_cycle += 1
                self.narrator.line(e.t, "%s associated with %s (%d dBm)"
                                   % (e.station, ap, round(e.rssi)), station=True)
            elif e.kind == "roam":
                self.aps[e.to_ap].assocs_in_cycle += 1
                self.narrator.line(e.t, "%s roamed by itself %s -> %s (%d -> %d dBm)" % (
                    e.station, ap, self.aps[e.to_ap].name, round(e.rssi), round(e.to_rssi)),
                    station=True)
            elif e.kind == "lost":
                self.narrator.line(e.t, "%s lost %s (%s)" % (e.station, ap, e.detail),
                                   station=True)
            elif e.kind == "deauth":
                self.aps[e.ap].deauths_in_cycle += 1
                self.deauth_events.append(e)
                self.pending.append({"event": e, "ap": e.ap, "epoch": self.start_epoch + e.t,
                                     "detected": time.time()})

    def send_reports(self, k):
        """The driver reports of tick k: every report period all stations each access point
        hears, or, without a period, each access point's share of its budget."""
        if self.report_period and k % self.report_period:
            return
        # Paced by the longest of the last cycles, so that a long one does not overrun a drain.
        cycle = self.cycle_seconds(last=5, longest=True)
        for ap in self.aps:
            heard = [(sta, dbm) for sta, dbm in self.world.heard_by(ap.index)
                     if self.world.state[sta.name].ap >= 0]
            if not self.report_period:
                heard = ap.reports.pick(heard, self.world.tick, cycle)
            ap.send_reports(["%d %s %s" % (-magnitude(dbm), sta.band, sta.mac)
                             for sta, dbm in heard])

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
                elif delay < -self.world.tick:
                    self.late_ticks += 1
                began = time.time()
                events = self.step()
                self.narrate(events)
                self.poll_logs()
                self.send_reports(k)
                self.flush_pending()
                self.flush_cycles()
                self.tick_work.append(time.time() - began)
            time.sleep(min(3.0, self.world.tick * 2))
            self.poll_logs()
            for ap in self.aps:
                for rec in ap.log.flush():
                    self.take_record(ap, rec)
            self.flush_pending(force=True)
            self.flush_cycles(force=True)
            self.run_seconds = time.time() - self.start_epoch
        finally:
            for ap in self.aps:
                ap.stop()
            self.narrator.close()
        return self

    # --- the run's own figures ----------------------------------------------------------------
    def census_lines(self):
        slaves = {ap.index: ap.merged_lists for ap in self.aps[1:]}
        copies = census.compare_copies(self.counted_lists, slaves)
        return census.summary_lines(
            self.counts, copies, name_of=lambda mac: (self.by_mac[mac].name
                                                      if mac in self.by_mac else mac),
            ap_name=lambda i: self.aps[i].name)

    def report_lines(self):
        """The driver reports sent, and what the daemons' notify queues made of them."""
        sent = [n for ap in self.aps for n in ap.sent_per_cycle[1:]]
        queued = [n for ap in self.aps for n in ap.queued_per_cycle[1:]]
        backlog, where = 0, "-"
        for ap in self.aps:
            b = 0
            for n in ap.queued_per_cycle:
                b = max(0, b + n - DRAIN_PER_CYCLE)
                if b > backlog:
                    backlog, where = b, ap.name
        how = ("every %d s for every station heard" % self.report_period if self.report_period
               else "a share of %d per master cycle and AP" % self.aps[0].reports.per_cycle)
        rows = [("driver reports sent", "%d (%s)" % (sum(ap.sent for ap in self.aps), how)),
                ("... per AP and master cycle", census.spread(sent)),
                ("queued by a daemon per cycle", "%s (it applies %d a cycle)"
                 % (census.spread(queued), DRAIN_PER_CYCLE)),
                ("cycles that queued more than that", str(sum(1 for n in queued
                                                             if n > DRAIN_PER_CYCLE))),
                ("largest notify queue left over", "%d%s" % (backlog, " (%s)" % where
                                                            if backlog else ""))]
        return _rows(rows)

    def timing_lines(self):
        work = sorted(self.tick_work)
        if not work:
            return []
        cycle = self.cycle_seconds(last=None)
        rows = [("world time / wall time", "%.0f s in %.0f s" % (self.world.now,
                                                                 getattr(self, "run_seconds", 0))),
                ("work per tick of %g s" % self.world.tick, "median %.0f ms, 95 %% %.0f ms, "
                 "max %.0f ms" % (1000 * statistics.median(work),
                                  1000 * work[int(0.95 * (len(work) - 1))], 1000 * work[-1])),
                ("ticks started more than a tick late", str(self.late_ticks)),
                ("daemon log lines read", str(sum(ap.log.lines for ap in self.aps))),
                ("master cycle", "%.1f s (median)" % cycle)]
        return _rows(rows)

    def numbers(self):
        """The run's own figures for result.json."""
        work = sorted(self.tick_work)
        return {
            "census": [{"cycle": c.index, "t": c.wall - self.start_epoch, "known": c.known,
                        "entries": c.entries, "present": c.present, "arriving": c.arriving,
                        "gone": c.gone,
                        "left_out": [{"station": self.by_mac[m].name if m in self.by_mac else m,
                                      "ap": self.aps[a].name, "why": why}
                                     for m, a, why in c.left_out]}
                       for c in self.counts],
            "reports": {ap.name: {"sent": ap.sent, "sent_per_cycle": ap.sent_per_cycle,
                                  "queued_per_cycle": ap.queued_per_cycle} for ap in self.aps},
            "troubles": [{"t": t - self.start_epoch, "ap": self.aps[i].name, "text": text}
                         for t, i, text in self.troubles],
            "timing": {"world_seconds": self.world.now,
                       "wall_seconds": getattr(self, "run_seconds", None),
                       "tick_work_median": statistics.median(work) if work else None,
                       "tick_work_max": work[-1] if work else None,
                       "late_ticks": self.late_ticks,
                       "master_cycle_seconds": self.cycle_seconds(last=None)},
        }


def _rows(rows):
    width = max(len(a) for a, _ in rows)
    return ["%-*s  %s" % (width, a, b) for a, b in rows]


def load_group(path):
    with open(path, encoding="utf-8") as f:
        group = json.load(f)
    if not group.get("aps"):
        sys.exit("%s: no access points" % path)
    return group
