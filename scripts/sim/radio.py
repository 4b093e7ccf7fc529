"""Signal model of the simulated floor.

The received signal of a station at an access point is a log-distance path loss with a loss per
wall crossed on the straight line between them, a fixed shadowing term per (access point,
station) pair and a small fading term per sample. All random terms are derived from the seed and
their own coordinates, never from a shared generator, so that two runs of one scenario (with and
without steering) see exactly the same signals at the same moments.
"""

import math
import random
from dataclasses import dataclass, field

# Loss at the reference distance of 1 m per band, in dB (free space at 2.4 and 5 GHz).
REFERENCE_LOSS_DB = {"wifig0": 40.0, "wifia0": 46.4, "wifia1": 47.0}
DEFAULT_REFERENCE_LOSS_DB = 46.4


@dataclass(frozen=True)
class Wall:
    x1: float
    y1: float
    x2: float
    y2: float
    loss_db: float


def _orientation(ax, ay, bx, by, cx, cy):
    v = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax)
    if abs(v) < 1e-12:
        return 0
    return 1 if v > 0 else -1


def segments_cross(p1, p2, q1, q2):
    """True when the segment p1-p2 properly crosses or touches the segment q1-q2."""
    o1 = _orientation(*p1, *p2, *q1)
    o2 = _orientation(*p1, *p2, *q2)
    o3 = _orientation(*q1, *q2, *p1)
    o4 = _orientation(*q1, *q2, *p2)
    if o1 != o2 and o3 != o4:
        return True

    def on_segment(a, b, c):
        return (min(a[0], b[0]) - 1e-9 <= c[0] <= max(a[0], b[0]) + 1e-9
                and min(a[1], b[1]) - 1e-9 <= c[1] <= max(a[1], b[1]) + 1e-9)

    return ((o1 == 0 and on_segment(p1, p2, q1)) or (o2 == 0 and on_segment(p1, p2, q2))
            or (o3 == 0 and on_segment(q1, q2, p1)) or (o4 == 0 and on_segment(q1, q2, p2)))


def wall_loss(a, b, walls):
    """Sum of the losses of the walls crossed by the straight line from a to b."""
    return sum(w.loss_db for w in walls if segments_cross(a, b, (w.x1, w.y1), (w.x2, w.y2)))


def stable_gauss(sd, *key):
    """A normal sample with mean 0 and the given deviation, fixed by its key."""
    if sd <= 0:
        return 0.0
    return random.Random("/".join(str(k) for k in key)).gauss(0.0, sd)


@dataclass
class RadioModel:
    seed: int = 1
    tx_power_dbm: float = 20.0
    exponent: float = 3.0
    shadow_sd_db: float = 2.0
    fading_sd_db: float = 1.5
    # Weaker signals are not heard at all: no report, no association.
    hear_floor_dbm: float = -95.0
    # The shadowing of each (access point, station) pair, drawn once: it is fixed by its key, and
    # drawing it again every tick would be most of a large floor's work.
    _shadow: dict = field(default_factory=dict, repr=False, compare=False)

    def path_loss(self, distance, band):
        ref = REFERENCE_LOSS_DB.get(band, DEFAULT_REFERENCE_LOSS_DB)
        return ref + 10.0 * self.exponent * math.log10(max(distance, 1.0))

    def mean_rssi(self, ap_name, ap_pos, station_name, station_pos, band, walls=()):
        """Signal in dBm (negative) without fading: what the metrics judge."""
        d = math.hypot(ap_pos[0] - station_pos[0], ap_pos[1] - station_pos[1])
        shadow = self._shadow.get((ap_name, station_name))
        if shadow is None:
            shadow = stable_gauss(self.shadow_sd_db, self.seed, "shadow", ap_name, station_name)
            self._shadow[(ap_name, station_name)] = shadow
        return (self.tx_power_dbm - self.path_loss(d, band) - wall_loss(ap_pos, station_pos, walls)
                + shadow)

    def sample(self, mean_dbm, ap_name, station_name, tick):
        """One measurement of the signal at a tick: the mean plus fading."""
        return mean_dbm + stable_gauss(self.fading_sd_db, self.seed, "fade", ap_name,
                                       station_name, tick)

    def heard(self, dbm):
        return dbm >= self.hear_floor_dbm


def magnitude(dbm):
    """The daemon's RSSI form: dBm without its sign, as an integer 1..99 (100 means unheard)."""
    return max(1, min(99, int(round(-dbm))))
