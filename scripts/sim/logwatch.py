"""Reading what the daemons and the wl tool wrote, while they write it.

FileTail hands out the complete lines appended to a file since the last poll. DaemonLog turns
the lines of one daemon's debug log (written with -v, one entry per line, each beginning with
"[%Y-%m-%d %H:%M:%S]" in UTC) into records:

  ("cycle", ts, "group" | "alone")            a cycle ended ("==group loop done==", ...)
  ("command", ts, function, iface, mac)      a "<function>: run command=wl -i IFACE
                                              deauthenticate MAC" line
  ("deauth_list", ts, [(mac, band, reason)])  a "Deauth list:" dump; reason "threshold" or "better"
  ("better_table", ts, [(mac, band, rssi, from, to)])
  ("merged", ts, [mac])                       an "All assoclist:" dump: the merged list
  ("copy", ts, [mac])                         ... the first dump after a slave received the
                                              merged list ("slave_cb: recv DATA_SYN" at ts)
  ("own", ts, [mac])                          a "My assoclist:" dump: this AP's own stations
  ("reports_queued", ts, n)                   before a cycle's end: n driver reports queued
                                              ("ATH=" lines) since the previous cycle's end
  ("trouble", ts, text)                       a list that did not fit or was refused, dropped
                                              entries or continuations
  ("found_master", ts)  ("no_master", ts)  ("standalone", ts)

The notification thread writes its "ATH=" lines whenever a report arrives, also between the lines
of a dump; they are counted and do not end the dump.
"""

import calendar
import os
import re

TIMESTAMP = re.compile(r"\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\]")
COMMAND = re.compile(r"^(\w+): run command=wl -i (\S+) deauthenticate (\S+)\s*$")
DEAUTH_ENTRY = re.compile(r"^M=(\S+) B=(\S*) R=(threshold|BetterP\.R\.)\s*$")
BETTER_ENTRY = re.compile(r"^M=(\S+) B=(\S*) R=(-?\d+) F=(-?\d+) T=(-?\d+)\s*$")
MERGED_ENTRY = re.compile(r"^M=(\S+) B=(\S*) R=(-?\d+) myR=(-?\d+)\s*$")
OWN_ENTRY = re.compile(r"^M=(\S+) B=(\S*) R=(-?\d+)\s*$")
SECTIONS = {"Deauth list:": ("deauth_list", DEAUTH_ENTRY),
            "Better table:": ("better_table", BETTER_ENTRY),
            "All assoclist:": ("merged", MERGED_ENTRY),
            "My assoclist:": ("own", OWN_ENTRY)}
ENTRY_OF = {kind: regex for kind, regex in SECTIONS.values()}
# What the daemons say when a list did not travel whole.
TROUBLE = re.compile(r"^\w+: (only \d+ of \d+ records fit|.* announces \d+ entries, more than|"
                     r"\d+ entries of .* dropped|.* without a count continues no list|"
                     r".* continuation .*: dropped|packet of \d+ bytes does not fit)")


class FileTail:
    def __init__(self, path, from_end=False):
        self.path = path
        self.offset = 0
        self.partial = b""
        if from_end and os.path.exists(path):
            self.offset = os.path.getsize(path)

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                if size < self.offset:  # replaced by a shorter file: start over
                    self.offset = 0
                    self.partial = b""
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.partial + data
        lines = data.split(b"\n")
        self.partial = lines.pop()
        return [line.decode("utf-8", "replace") for line in lines]


def split_entries(line):
    """[(epoch seconds or None, text)] of the entries on one line of the log."""
    out = []
    pos = 0
    matches = list(TIMESTAMP.finditer(line))
    if not matches:
        return [(None, line)] if line else []
    if matches[0].start() > 0:
        out.append((None, line[:matches[0].start()]))
    for i, m in enumerate(matches):
        end = matches[i + 1].start() if i + 1 < len(matches) else len(line)
        ts = calendar.timegm(tuple(int(g) for g in m.groups()) + (0, 0, 0))
        out.append((ts, line[m.end():end]))
        pos = end
    return out


class DaemonLog:
    def __init__(self):
        self.section = None   # (kind, ts, entries) of the dump being read
        self.last_ts = None
        self.queued = 0       # "ATH=" lines since the last cycle's end
        self.synced = None    # when a DATA_SYN series arrived that no dump has followed yet
        self.series = False   # a DATA_SYN series is open: no DATA_REQUEST since its first packet
        self.lines = 0        # entries read, for the run's own figures

    def _close_section(self, records):
        if self.section is not None:
            if self.section[0] == "merged" and self.synced is not None:
                self.section = ("copy", self.synced, self.section[2])
                self.synced = None
            records.append(self.section)
            self.section = None

    def _entry(self, m, kind):
        mac = m.group(1).lower()
        if kind == "deauth_list":
            return (mac, m.group(2), "threshold" if m.group(3) == "threshold" else "better")
        if kind == "better_table":
            return (mac, m.group(2), int(m.group(3)), int(m.group(4)), int(m.group(5)))
        return mac

    def feed(self, lines):
        records = []
        for line in lines:
            for ts, text in split_entries(line):
                self.lines += 1
                if ts is None:
                    ts = self.last_ts
                else:
                    self.last_ts = ts
                text = text.strip()
                if text.startswith("ATH="):
                    self.queued += 1
                    continue
                if text.startswith("DPT="):
                    continue
                if self.section is not None:
                    kind = self.section[0]
                    m = ENTRY_OF[kind].match(text)
                    if m:
                        self.section[2].append(self._entry(m, kind))
                        continue
                    self._close_section(records)
                if text in SECTIONS:
                    self.section = (SECTIONS[text][0], ts, [])
                elif text in ("==group loop done==", "==alone loop done=="):
                    if self.queued:
                        records.append(("reports_queued", ts, self.queued))
                        self.queued = 0
                    mode = "group" if text.startswith("==group") else "alone"
                    records.append(("cycle", ts, mode))
                elif text == "slave_cb: recv DATA_REQUEST":
                    self.series = False
                elif text == "slave_cb: recv DATA_SYN":
                    # The packets of one merged list follow each other; the master's next cycle
                    # asks for the slave's stations first. A slave whose listen window spans two
                    # master cycles dumps the later list, so its copy is dated by that series.
                    if self.synced is None or not self.series:
                        self.synced = ts
                    self.series = True
                elif text == "Found Master!!":
                    records.append(("found_master", ts))
                elif text == "No connect to Master":
                    records.append(("no_master", ts))
                elif text.endswith("apply stand alone rule"):
                    records.append(("standalone", ts))
                else:
                    m = COMMAND.match(text)
                    if m:
                        records.append(("command", ts, m.group(1), m.group(2), m.group(3).lower()))
                    elif TROUBLE.match(text):
                        records.append(("trouble", ts, text))
        return records

    def flush(self):
        records = []
        self._close_section(records)
        return records


def parse_wl_line(line):
    """("IFACE", "mac") of one wl.log line, or None."""
    words = line.split()
    if len(words) != 2:
        return None
    return words[0], words[1].lower()
