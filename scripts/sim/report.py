"""The summary of a run: per station and for the group, steering beside the baseline."""

import json
import math

from metrics import format_lag, median


def pct(v):
    return "%5.1f %%" % (100.0 * v)


def station_table(scenario, columns):
    """columns: [(label, [StationMetrics])], the first one the run being reported."""
    labels = [c[0] for c in columns]
    n = len(labels)
    by_name = [{m.name: m for m in c[1]} for c in columns]
    rows = [["", "", ""] + ["good time"] + [""] * (n - 1) + ["", "", ""]
            + ["time to better AP"] + [""] * (n - 1),
            ["station", "kind", "band"] + labels + ["deauths", "ping-pong", "own roams"] + labels]
    for sta in scenario.stations:
        ms = [b.get(sta.name) for b in by_name]
        m = ms[0]
        rows.append([sta.name, sta.kind, sta.band]
                    + [("%.0f%%" % (100 * x.good_share)) if x else "-" for x in ms]
                    + [str(m.deauths), str(m.pingpongs), str(m.roams)]
                    + [format_lag(median(x.lags)) if x else "-" for x in ms])
    # The group headings may be wider than one column: give them room in the first one.
    widths = [max(len(r[i]) for r in rows[1:]) for i in range(len(rows[1]))]
    lines = []
    for r in rows:
        cells = []
        for i, cell in enumerate(r):
            if i < 3:
                cells.append("%-*s" % (widths[i], cell))
            else:
                cells.append("%*s" % (widths[i], cell))
        lines.append("  ".join(cells).rstrip())
    heading = rows[0]
    # Write the headings over their column groups instead of squeezing them into one column.
    top = list(" " * len(lines[1]))
    pos = 0
    for i, cell in enumerate(heading):
        if cell:
            group_w = sum(widths[i:i + n]) + 2 * (n - 1)
            text = cell.center(group_w)
            top[pos:pos + len(text)] = text
        pos += widths[i] + 2
    lines[0] = "".join(top).rstrip()
    lines.append("(good time: share of the station's time on an AP within the margin of the best; "
                 "time to better AP: median, from another AP becoming better to being on it)")
    return "\n".join(lines)


def group_table(columns, margin):
    """columns: [(label, GroupMetrics)]."""

    def lag(g):
        return "%s (%d/%d reached)" % (format_lag(g.median_lag), g.episodes_reached, g.episodes)

    lines = [
        ("station time on an AP within %g dB of the best" % margin, lambda g: pct(g.good_share)),
        ("station time without an AP", lambda g: pct(g.unassociated_share)),
        ("deauthentications", lambda g: str(g.deauths)),
        ("deauthentications per station-hour", lambda g: "%.1f" % g.deauths_per_station_hour),
        ("ping-pong returns (same AP within 60 s)", lambda g: str(g.pingpongs)),
        ("median time from a better AP to being on it", lag),
    ]
    rows = [[""] + [c[0] for c in columns]]
    for title, f in lines:
        rows.append([title] + [f(c[1]) for c in columns])
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return "\n".join("  ".join("%-*s" % (w, cell) for w, cell in zip(widths, r)).rstrip()
                     for r in rows)


def to_json(scenario, steer_per, steer, base_per, base, extra, numbers=None):
    def clean(v):
        if isinstance(v, float) and math.isinf(v):
            return None
        return v

    def station(m):
        return {"name": m.name, "good_share": m.good_share, "deauths": m.deauths,
                "pingpongs": m.pingpongs, "roams": m.roams, "associations": m.associations,
                "unassociated_seconds": m.unassociated_seconds,
                "lags": [clean(x) for x in m.lags]}

    def group(g):
        if g is None:
            return None
        return {k: clean(v) for k, v in g.__dict__.items()}

    return json.dumps({"duration": scenario.duration,
                       "aps": [a.name for a in scenario.aps],
                       "steering": {"group": group(steer),
                                    "stations": [station(m) for m in steer_per]},
                       "baseline": {"group": group(base),
                                    "stations": [station(m) for m in base_per or []]},
                       **extra, **(numbers or {})}, indent=2)
