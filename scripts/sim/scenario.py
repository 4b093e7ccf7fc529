"""Scenarios of the group simulator: the floor, its access points and walls, and the stations
with the paths they walk.

A scenario comes from a scenario file (format below) or is generated from a seed. File format:
one statement per line, "#" starts a comment, blank lines are ignored.

  duration SECONDS                  length of the run (default 120)
  floor WIDTH HEIGHT                size of the floor in metres (for the plan and random paths)
  ap X Y [NAME]                     an access point; the first one is the master
  wall X1 Y1 X2 Y2 LOSS_DB          a wall segment and the loss of a signal crossing it
  station NAME KIND BAND [mac=MAC] path T:X,Y [T:X,Y ...]
                                    a station walking straight from waypoint to waypoint: at
                                    T seconds it is at (X, Y); before the first and after the last
                                    waypoint it stands still
  station NAME KIND BAND [mac=MAC] random
                                    a station walking a random path (from the seed)
  random COUNT                      COUNT more stations of mixed kinds, bands and random paths
  set KEY VALUE                     a setting of the run (see SETTINGS)

KIND is ordinary, sticky or returner; BAND is wifia0, wifia1 or wifig0.
"""

import math
import random
from dataclasses import dataclass, field

from radio import Wall

KINDS = ("ordinary", "sticky", "returner")
BANDS = ("wifia0", "wifia1", "wifig0")

# Settings a scenario file may give with "set"; command-line options override them.
SETTINGS = {
    "rssi_bound": int,         # RSSI_BOUND of every access point (magnitude)
    "listen_timeout": int,     # LISTENTIMEOUT of every access point (seconds)
    "unusable": int,           # a station drops a link weaker than this magnitude
    "roam_trigger": int,       # an ordinary station looks for a better AP below this magnitude
    "roam_hysteresis": int,    # ... and moves when another is this many dB better
    "reassoc_delay": float,    # seconds a station needs to associate again
}


class ScenarioError(ValueError):
    pass


@dataclass
class ApSpec:
    name: str
    x: float
    y: float


@dataclass
class StationSpec:
    name: str
    mac: str
    kind: str
    band: str
    waypoints: list  # [(t, x, y)], t ascending

    def position(self, t):
        pts = self.waypoints
        if t <= pts[0][0]:
            return pts[0][1], pts[0][2]
        for (t0, x0, y0), (t1, x1, y1) in zip(pts, pts[1:]):
            if t <= t1:
                if t1 <= t0:
                    return x1, y1
                f = (t - t0) / (t1 - t0)
                return x0 + f * (x1 - x0), y0 + f * (y1 - y0)
        return pts[-1][1], pts[-1][2]


@dataclass
class Scenario:
    duration: float = 120.0
    width: float = 75.0
    height: float = 15.0
    aps: list = field(default_factory=list)
    walls: list = field(default_factory=list)
    stations: list = field(default_factory=list)
    settings: dict = field(default_factory=dict)


def station_mac(index):
    """Locally administered MACs, one per station index."""
    return "a2:5e:00:00:%02x:%02x" % ((index >> 8) & 0xFF, index & 0xFF)


def is_mac(text):
    parts = text.split(":")
    return (len(parts) == 6
            and all(len(p) == 2 and all(c in "0123456789abcdefABCDEF" for c in p) for p in parts))


def random_path(rng, width, height, duration):
    """Random waypoints: walk at 0.6-1.4 m/s to a random point, pause up to 15 s, again; a
    quarter of the stations do not move at all."""
    margin = 1.0

    def point():
        return (rng.uniform(margin, max(margin, width - margin)),
                rng.uniform(margin, max(margin, height - margin)))

    x, y = point()
    pts = [(0.0, x, y)]
    if rng.random() < 0.25:
        return pts
    t = 0.0
    while t < duration:
        pause = rng.uniform(0.0, 15.0)
        if pause > 0.5:
            t += pause
            pts.append((t, x, y))
        nx, ny = point()
        t += math.hypot(nx - x, ny - y) / rng.uniform(0.6, 1.4)
        x, y = nx, ny
        pts.append((t, x, y))
    return pts


def random_kinds(rng, count):
    """About half ordinary, a third sticky, the rest returners; one of each from three on."""
    kinds = []
    for i in range(count):
        if i < len(KINDS) and count >= len(KINDS):
            kinds.append(KINDS[i])
            continue
        r = rng.random()
        kinds.append("ordinary" if r < 0.5 else "sticky" if r < 0.85 else "returner")
    rng.shuffle(kinds)
    return kinds


def add_random_stations(scn, count, rng):
    kinds = random_kinds(rng, count)
    names = {s.name for s in scn.stations}
    macs = {s.mac for s in scn.stations}
    index = 0
    for kind in kinds:
        index += 1
        while "sta%02d" % index in names or station_mac(index) in macs:
            index += 1
        band = "wifig0" if rng.random() < 0.25 else "wifia0"
        scn.stations.append(StationSpec("sta%02d" % index, station_mac(index), kind, band,
                                        random_path(rng, scn.width, scn.height, scn.duration)))
        names.add("sta%02d" % index)
        macs.add(station_mac(index))


def generated(aps=3, stations=12, duration=120.0, seed=1):
    """The default floor: a corridor 25 m per access point, access points along its middle."""
    if aps < 1:
        raise ScenarioError("at least one access point is needed")
    scn = Scenario(duration=float(duration), width=25.0 * aps, height=15.0)
    for i in range(aps):
        scn.aps.append(ApSpec("ap%d" % i, 12.5 + 25.0 * i, 7.5))
    add_random_stations(scn, stations, random.Random("%s/stations" % seed))
    return scn


def _number(text, what, lineno):
    try:
        return float(text)
    except ValueError:
        raise ScenarioError("line %d: %s is not a number: %r" % (lineno, what, text)) from None


def parse(text, seed=1):
    """Reads a scenario file's text. Raises ScenarioError with the line number on bad input."""
    scn = Scenario(aps=[], walls=[], stations=[])
    rng = random.Random("%s/stations" % seed)
    pending_random = []  # random paths need the final floor size and duration
    names = set()
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        words = line.split()
        cmd, args = words[0], words[1:]
        if cmd == "duration" and len(args) == 1:
            scn.duration = _number(args[0], "duration", lineno)
            if scn.duration <= 0:
                raise ScenarioError("line %d: duration must be positive" % lineno)
        elif cmd == "floor" and len(args) == 2:
            scn.width = _number(args[0], "width", lineno)
            scn.height = _number(args[1], "height", lineno)
            if scn.width <= 0 or scn.height <= 0:
                raise ScenarioError("line %d: the floor needs a positive size" % lineno)
        elif cmd == "ap" and len(args) in (2, 3):
            name = args[2] if len(args) == 3 else "ap%d" % len(scn.aps)
            scn.aps.append(ApSpec(name, _number(args[0], "x", lineno),
                                  _number(args[1], "y", lineno)))
        elif cmd == "wall" and len(args) == 5:
            v = [_number(a, "wall coordinate", lineno) for a in args]
            scn.walls.append(Wall(*v))
        elif cmd == "random" and len(args) == 1:
            if not args[0].isdigit():
                raise ScenarioError("line %d: random needs a station count" % lineno)
            pending_random.append(("count", int(args[0]), None))
        elif cmd == "station" and len(args) >= 4:
            name, kind, band = args[0], args[1], args[2]
            if kind not in KINDS:
                raise ScenarioError("line %d: unknown station kind %r (%s)"
                                    % (lineno, kind, ", ".join(KINDS)))
            if band not in BANDS:
                raise ScenarioError("line %d: unknown band %r (%s)"
                                    % (lineno, band, ", ".join(BANDS)))
            if name in names:
                raise ScenarioError("line %d: station %s defined twice" % (lineno, name))
            names.add(name)
            rest = args[3:]
            mac = station_mac(len(scn.stations) + 1)
            if rest and rest[0].startswith("mac="):
                mac = rest[0][4:]
                if not is_mac(mac):
                    raise ScenarioError("line %d: bad MAC %r" % (lineno, mac))
                rest = rest[1:]
            sta = StationSpec(name, mac.lower(), kind, band, [])
            if rest == ["random"]:
                pending_random.append(("one", 0, sta))
            elif rest and rest[0] == "path" and len(rest) >= 2:
                for wp in rest[1:]:
                    try:
                        t, xy = wp.split(":")
                        x, y = xy.split(",")
                        sta.waypoints.append((float(t), float(x), float(y)))
                    except ValueError:
                        raise ScenarioError("line %d: waypoint %r is not T:X,Y"
                                            % (lineno, wp)) from None
                if any(b[0] < a[0] for a, b in zip(sta.waypoints, sta.waypoints[1:])):
                    raise ScenarioError("line %d: waypoint times must not go back" % lineno)
            else:
                raise ScenarioError("line %d: station needs 'path T:X,Y ...' or 'random'" % lineno)
            scn.stations.append(sta)
        elif cmd == "set" and len(args) == 2:
            key = args[0]
            if key not in SETTINGS:
                raise ScenarioError("line %d: unknown setting %r (%s)"
                                    % (lineno, key, ", ".join(sorted(SETTINGS))))
            try:
                scn.settings[key] = SETTINGS[key](args[1])
            except ValueError:
                raise ScenarioError("line %d: bad value for %s: %r"
                                    % (lineno, key, args[1])) from None
        else:
            raise ScenarioError("line %d: cannot read %r" % (lineno, line))
    if not scn.aps:
        raise ScenarioError("the scenario has no access point")
    for what, count, sta in pending_random:
        if what == "one":
            sta.waypoints = random_path(rng, scn.width, scn.height, scn.duration)
        else:
            add_random_stations(scn, count, rng)
    macs = [s.mac for s in scn.stations]
    if len(set(macs)) != len(macs):
        raise ScenarioError("two stations share a MAC")
    return scn


def load(path, seed=1):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise ScenarioError("cannot read the scenario %s: %s" % (path, e)) from None
    try:
        return parse(text, seed)
    except ScenarioError as e:
        raise ScenarioError("%s: %s" % (path, e)) from None
