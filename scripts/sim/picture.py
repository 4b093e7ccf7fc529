"""Pictures of a run, as SVG: a timeline per station and a floor plan."""

from xml.sax.saxutils import escape

AP_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#e377c2", "#17becf",
              "#bcbd22"]
STATION_COLOURS = ["#d62728", "#1f77b4", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
                   "#7f7f7f", "#bcbd22", "#17becf"]
REASON_MARK = {"threshold": "T", "better": "B", "alone": "S", "unknown": "?"}

DBM_TOP, DBM_BOTTOM = -30.0, -95.0


def ap_colour(i):
    return AP_COLOURS[i % len(AP_COLOURS)]


def timeline_svg(scenario, steer, base, deauth_reasons, width=1000):
    """One panel per station: the AP it is on over time with steering (wide bar, the world
    `steer`) and without (thin bar, the world `base`, None when there is none), its signal at
    that AP (solid) and at the best AP (dotted), and each disconnection (red mark with the
    reason's letter: B better AP, T threshold, S stand-alone)."""
    left, right, panel_h, top = 130, 20, 110, 50
    plot_w = width - left - right
    duration = max(scenario.duration, 1.0)
    height = top + panel_h * len(scenario.stations) + 30

    def x(t):
        return left + plot_w * min(max(t, 0.0), duration) / duration

    def y(dbm, y0, h):
        f = (DBM_TOP - max(min(dbm, DBM_TOP), DBM_BOTTOM)) / (DBM_TOP - DBM_BOTTOM)
        return y0 + f * h

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="11">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="18" font-size="14">%s</text>' % (left, escape(
               "Stations over time: AP with steering (wide bar), without (thin bar); signal at its "
               "AP (solid) and at the best AP (dotted)" if base is not None else
               "Stations over time without steering: AP (bar); signal at its AP (solid) and at "
               "the best AP (dotted)"))]
    lx = left
    for i, ap in enumerate(scenario.aps):
        out.append('<rect x="%d" y="28" width="12" height="10" fill="%s"/>' % (lx, ap_colour(i)))
        out.append('<text x="%d" y="37">%s</text>' % (lx + 16, escape(ap.name)))
        lx += 70
    out.append('<text x="%d" y="37" fill="#d62728">&#9660; deauthentication '
               '(B better AP, T threshold, S stand-alone)</text>' % lx)
    for row, sta in enumerate(scenario.stations):
        y0 = top + row * panel_h
        sig_top, sig_h = y0 + 22, panel_h - 40
        out.append('<text x="4" y="%d" font-weight="bold">%s</text>' % (y0 + 14, escape(sta.name)))
        out.append('<text x="4" y="%d">%s</text>' % (y0 + 28, sta.kind))
        out.append('<text x="4" y="%d">%s</text>' % (y0 + 42, sta.band))
        out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#ccc"/>'
                   % (left, sig_top, plot_w, sig_h))
        for dbm in (-40, -60, -80):
            yy = y(dbm, sig_top, sig_h)
            out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#eee"/>'
                       % (left, left + plot_w, yy, yy))
            out.append('<text x="%d" y="%.1f" text-anchor="end" fill="#999">%d</text>'
                       % (left - 4, yy + 4, dbm))
        for samples, bar_y, bar_h in ((steer.samples[sta.name], y0 + 4, 10),
                                      (base.samples[sta.name] if base else [], y0 + 16, 4)):
            start = None
            for i, s in enumerate(samples + [None]):
                ap = s.ap if s is not None else None
                if start is not None and (s is None or ap != samples[start].ap):
                    a = samples[start].ap
                    if a >= 0:
                        t_end = s.t if s is not None else samples[-1].t + steer.tick
                        out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"/>'
                                   % (x(samples[start].t), bar_y,
                                      max(0.5, x(t_end) - x(samples[start].t)), bar_h,
                                      ap_colour(a)))
                    start = None
                if s is not None and start is None:
                    start = i
        own, best = [], []
        for s in steer.samples[sta.name]:
            best.append("%.1f,%.1f" % (x(s.t), y(max(s.rssi), sig_top, sig_h)))
            if s.ap >= 0:
                own.append("%.1f,%.1f" % (x(s.t), y(s.rssi[s.ap], sig_top, sig_h)))
            elif own:
                out.append('<polyline points="%s" fill="none" stroke="black"/>' % " ".join(own))
                own = []
        if own:
            out.append('<polyline points="%s" fill="none" stroke="black"/>' % " ".join(own))
        out.append('<polyline points="%s" fill="none" stroke="#555" stroke-dasharray="2,3"/>'
                   % " ".join(best))
        for e in steer.events:
            if e.station == sta.name and e.kind == "deauth":
                reason = deauth_reasons.get((e.station, e.t), "unknown")
                xx = x(e.t)
                out.append('<path d="M%.1f %d l-5 -8 h10 z" fill="#d62728"/>' % (xx, y0 + 12))
                out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#d62728" '
                           'font-size="9">%s</text>' % (xx, y0 + 2,
                                                       "".join(REASON_MARK.get(r, "?")
                                                               for r in reason.split("+"))))
    ty = top + panel_h * len(scenario.stations) + 12
    step = 10 if duration <= 150 else 30 if duration <= 600 else 60
    for sec in range(0, int(duration) + 1, step):
        out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#666">%d s</text>'
                   % (x(sec), ty, sec))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def floor_svg(scenario, scale=None, width=900):
    """The floor from above: walls, access points and the path of every station."""
    margin = 30
    scale = scale or (width - 2 * margin) / max(scenario.width, 1.0)
    height = int(scenario.height * scale + 2 * margin + 20)

    def p(x, y):
        return margin + x * scale, margin + y * scale

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="11">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<rect x="%d" y="%d" width="%.1f" height="%.1f" fill="#fafafa" stroke="#999"/>'
           % (margin, margin, scenario.width * scale, scenario.height * scale)]
    for w in scenario.walls:
        (x1, y1), (x2, y2) = p(w.x1, w.y1), p(w.x2, w.y2)
        out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#444" stroke-width="4">'
                   '<title>wall, %g dB</title></line>' % (x1, y1, x2, y2, w.loss_db))
    for i, s in enumerate(scenario.stations):
        colour = STATION_COLOURS[i % len(STATION_COLOURS)]
        pts = [p(x, y) for _, x, y in s.waypoints]
        if len(pts) > 1:
            out.append('<polyline points="%s" fill="none" stroke="%s" stroke-opacity="0.6"/>'
                       % (" ".join("%.1f,%.1f" % q for q in pts), colour))
        out.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (pts[0] + (colour,)))
        out.append('<text x="%.1f" y="%.1f" fill="%s">%s</text>'
                   % (pts[0][0] + 4, pts[0][1] - 4, colour, escape(s.name)))
    for i, ap in enumerate(scenario.aps):
        cx, cy = p(ap.x, ap.y)
        out.append('<rect x="%.1f" y="%.1f" width="14" height="14" fill="%s"/>'
                   % (cx - 7, cy - 7, ap_colour(i)))
        out.append('<text x="%.1f" y="%.1f" font-weight="bold">%s%s</text>'
                   % (cx + 9, cy + 16, escape(ap.name), " (master)" if i == 0 else ""))
    out.append('<text x="%d" y="%d" fill="#666">%g m x %g m; dots mark where the stations '
               'start</text>' % (margin, height - 8, scenario.width, scenario.height))
    out.append("</svg>")
    return "\n".join(out) + "\n"
