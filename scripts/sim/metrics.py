"""How well a run served its stations.

  good share        share of station-time spent on an access point whose signal is within
                    `good_margin` dB of the best access point's (time without any access point
                    counts as not good)
  deauths per hour  disconnections made by the access points, per station-hour
  ping-pong returns associations with an access point that the station left less than
                    `pingpong_window` seconds before
  time to better AP from the moment another access point becomes better than the station's own
                    by more than `good_margin` dB until the station is on an access point within
                    `good_margin` dB of the best; episodes still open at the end of the run count
                    as never reached (so the median can be "never")

All judgements use the mean signals (without fading), so a flicker of one measurement does not
open an episode.
"""

import math
from dataclasses import dataclass, field

NEVER = math.inf


@dataclass
class StationMetrics:
    name: str
    seconds: float = 0.0
    good_seconds: float = 0.0
    unassociated_seconds: float = 0.0
    deauths: int = 0
    roams: int = 0
    associations: int = 0
    pingpongs: int = 0
    lags: list = field(default_factory=list)  # seconds per episode, NEVER when not reached

    @property
    def good_share(self):
        return self.good_seconds / self.seconds if self.seconds else 0.0


def median(values):
    """Median of values that may hold NEVER; None for no values."""
    if not values:
        return None
    v = sorted(values)
    n = len(v)
    if n % 2:
        return v[n // 2]
    a, b = v[n // 2 - 1], v[n // 2]
    if math.isinf(b):
        return NEVER
    return (a + b) / 2


def is_good(sample, margin):
    return sample.ap >= 0 and sample.rssi[sample.ap] >= max(sample.rssi) - margin


def better_available(sample, margin):
    return sample.ap >= 0 and max(sample.rssi) - sample.rssi[sample.ap] > margin


def station_metrics(name, samples, events, tick, good_margin=5.0, pingpong_window=60.0):
    m = StationMetrics(name)
    open_since = None
    for s in samples:
        m.seconds += tick
        if is_good(s, good_margin):
            m.good_seconds += tick
        if s.ap < 0:
            m.unassociated_seconds += tick
        if open_since is None:
            if better_available(s, good_margin):
                open_since = s.t
        elif is_good(s, good_margin):
            m.lags.append(s.t - open_since)
            open_since = None
    if open_since is not None:
        m.lags.append(NEVER)
    left = {}
    for e in events:
        if e.station != name:
            continue
        if e.kind in ("deauth", "lost"):
            if e.kind == "deauth":
                m.deauths += 1
            left[e.ap] = e.t
        elif e.kind in ("assoc", "roam"):
            ap = e.ap if e.kind == "assoc" else e.to_ap
            if e.kind == "roam":
                m.roams += 1
                left[e.ap] = e.t
            else:
                m.associations += 1
            if ap in left and e.t - left[ap] < pingpong_window:
                m.pingpongs += 1
    return m


@dataclass
class GroupMetrics:
    stations: int
    station_hours: float
    good_share: float
    unassociated_share: float
    deauths: int
    deauths_per_station_hour: float
    pingpongs: int
    episodes: int
    episodes_reached: int
    median_lag: object  # seconds, NEVER, or None without episodes


def group_metrics(per_station):
    seconds = sum(m.seconds for m in per_station)
    hours = seconds / 3600.0
    lags = [lag for m in per_station for lag in m.lags]
    deauths = sum(m.deauths for m in per_station)
    return GroupMetrics(
        stations=len(per_station),
        station_hours=hours,
        good_share=sum(m.good_seconds for m in per_station) / seconds if seconds else 0.0,
        unassociated_share=(sum(m.unassociated_seconds for m in per_station) / seconds
                            if seconds else 0.0),
        deauths=deauths,
        deauths_per_station_hour=deauths / hours if hours else 0.0,
        pingpongs=sum(m.pingpongs for m in per_station),
        episodes=len(lags),
        episodes_reached=sum(1 for lag in lags if not math.isinf(lag)),
        median_lag=median(lags),
    )


def evaluate(world, good_margin=5.0, pingpong_window=60.0):
    """Metrics of every station of a finished world, and of the group."""
    per = [station_metrics(s.name, world.samples[s.name], world.events, world.tick, good_margin,
                           pingpong_window)
           for s in world.stations]
    return per, group_metrics(per)


def format_lag(value):
    if value is None:
        return "-"
    if math.isinf(value):
        return "never"
    return "%.0f s" % value
