"""Reading what the daemons and the wl tool wrote, while they write it.

FileTail hands out the complete lines appended to a file since the last poll. DaemonLog turns
the lines of one daemon's debug log (written with -v, one entry per line, each beginning with
"[%Y-%m-%d %H:%M:%S]" in UTC) into records:

  ("cycle", ts, "group" | "alone")            a cycle ended ("==group loop done==", ...)
  ("command", ts, function, iface, mac)      a "<function>: run command=wl -i IFACE
                                              deauthenticate MAC" line
  ("deauth_list", ts, [(mac, band, reason)])  a "Deauth list:" dump; reason "threshold" or "better"
  ("better_table", ts, [(mac, band, rssi, from, to)])
  ("found_master", ts)  ("no_master", ts)  ("standalone", ts)
"""

import calendar
import os
import re

TIMESTAMP = re.compile(r"\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\]")
COMMAND = re.compile(r"^(\w+): run command=wl -i (\S+) deauthenticate (\S+)\s*$")
DEAUTH_ENTRY = re.compile(r"^M=(\S+) B=(\S*) R=(threshold|BetterP\.R\.)\s*$")
BETTER_ENTRY = re.compile(r"^M=(\S+) B=(\S*) R=(-?\d+) F=(-?\d+) T=(-?\d+)\s*$")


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
        self.section = None   # ("deauth_list" | "better_table", ts, entries)
        self.last_ts = None

    def _close_section(self, records):
        if self.section is not None:
            records.append(self.section)
            self.section = None

    def feed(self, lines):
        records = []
        for line in lines:
            for ts, text in split_entries(line):
                if ts is None:
                    ts = self.last_ts
                else:
                    self.last_ts = ts
                text = text.strip()
                if self.section is not None:
                    kind = self.section[0]
                    m = (DEAUTH_ENTRY if kind == "deauth_list" else BETTER_ENTRY).match(text)
                    if m:
                        if kind == "deauth_list":
                            reason = "threshold" if m.group(3) == "threshold" else "better"
                            self.section[2].append((m.group(1).lower(), m.group(2), reason))
                        else:
                            self.section[2].append((m.group(1).lower(), m.group(2),
                                                    int(m.group(3)), int(m.group(4)),
                                                    int(m.group(5))))
                        continue
                    self._close_section(records)
                if text == "Deauth list:":
                    self.section = ("deauth_list", ts, [])
                elif text == "Better table:":
                    self.section = ("better_table", ts, [])
                elif text == "==group loop done==":
                    records.append(("cycle", ts, "group"))
                elif text == "==alone loop done==":
                    records.append(("cycle", ts, "alone"))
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
