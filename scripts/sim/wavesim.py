#!/usr/bin/env python3
"""The group simulator's world model and summary.

  wavesim.py plan    [SCENARIO OPTIONS]                 prints the run's settings as shell words
  wavesim.py live    --group FILE --out DIR [OPTIONS]   drives a running group (scripts/demo.sh)
  wavesim.py offline --out DIR [OPTIONS]                the scenario without steering only

A live run is followed by the same scenario without steering (no access point disconnects
anybody), stepped on the same ticks, and the summary sets the two side by side.
"""

import argparse
import math
import os
import signal
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import metrics  # noqa: E402
import picture  # noqa: E402
import report  # noqa: E402
import scenario as scenario_mod  # noqa: E402
from radio import RadioModel  # noqa: E402
from world import Behaviour, World, run_offline  # noqa: E402

DEFAULTS = {"rssi_bound": 75, "listen_timeout": 2}


def scenario_options(p):
    p.add_argument("--scenario", help="scenario file (see docs/demo.md)")
    p.add_argument("--aps", type=int, default=3, help="access points of a generated floor")
    p.add_argument("--stations", type=int, default=12, help="stations of a generated floor")
    p.add_argument("--duration", type=float, help="seconds (default 120 or the scenario's)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--rssi-bound", type=int, help="RSSI_BOUND of every AP (default 75)")
    p.add_argument("--listen-timeout", type=int, help="LISTENTIMEOUT of every AP (default 2)")
    p.add_argument("--tick", type=float, default=1.0, help="seconds per world step")
    p.add_argument("--unusable", type=int, help="stations drop links weaker than this (88)")
    p.add_argument("--roam-trigger", type=int, help="ordinary stations roam below this (78)")
    p.add_argument("--roam-hysteresis", type=int, help="... to an AP this much better (8)")
    p.add_argument("--reassoc-delay", type=float, help="seconds to associate again (2)")
    p.add_argument("--margin", type=float, default=5.0,
                   help="dB within which an AP counts as good as the best (5)")


def build(args):
    if args.scenario:
        scn = scenario_mod.load(args.scenario, args.seed)
    else:
        scn = scenario_mod.generated(args.aps, args.stations, args.duration or 120.0, args.seed)
    if args.duration:
        scn.duration = args.duration
    settings = dict(DEFAULTS)
    settings.update(scn.settings)
    for key in ("rssi_bound", "listen_timeout", "unusable", "roam_trigger", "roam_hysteresis",
                "reassoc_delay"):
        v = getattr(args, key)
        if v is not None:
            settings[key] = v
    return scn, settings


def summarise(out_dir, scn, steer_world, base_world, margin, deauth_records, extra, sections=(),
              numbers=None):
    """Writes the pictures, result.json and summary.txt, and prints the summary. sections:
    [(title, lines)] after the group's figures; numbers: more of result.json."""
    steer_per, steer = metrics.evaluate(steer_world, margin)
    base_per, base = metrics.evaluate(base_world, margin) if base_world else (None, None)
    reasons = {(r["station"], r["t"]): r["reason"] for r in deauth_records}
    with open(os.path.join(out_dir, "timeline.svg"), "w", encoding="utf-8") as f:
        f.write(picture.timeline_svg(scn, steer_world, base_world, reasons))
    with open(os.path.join(out_dir, "floor.svg"), "w", encoding="utf-8") as f:
        f.write(picture.floor_svg(scn))
    with open(os.path.join(out_dir, "result.json"), "w", encoding="utf-8") as f:
        f.write(report.to_json(scn, steer_per, steer, base_per, base, extra, numbers))
    by_reason = {}
    for r in deauth_records:
        by_reason[r["reason"]] = by_reason.get(r["reason"], 0) + 1
    if base_world is not None:
        labels = ["steering", "baseline"]
        per_cols = [(labels[0], steer_per), (labels[1], base_per)]
        group_cols = [(labels[0], steer), (labels[1], base)]
    else:
        per_cols = [("no steering", steer_per)]
        group_cols = [("no steering", steer)]
    text = ["", "=== per station " + "=" * 60, report.station_table(scn, per_cols),
            "", "=== group " + "=" * 66, report.group_table(group_cols, margin)]
    if by_reason:
        text.append("deauthentications by reason: " + ", ".join(
            "%s %d" % (k, v) for k, v in sorted(by_reason.items())))
    for key, value in extra.items():
        if key != "deauths":
            text.append("%s: %s" % (key.replace("_", " "), value))
    for title, lines in sections:
        if lines:
            text += ["", "=== %s %s" % (title, "=" * max(3, 71 - len(title)))] + list(lines)
    text += ["", "pictures: %s" % os.path.join(out_dir, "timeline.svg"),
             "          %s" % os.path.join(out_dir, "floor.svg"),
             "events:   %s" % os.path.join(out_dir, "events.log"),
             "numbers:  %s" % os.path.join(out_dir, "result.json")]
    with open(os.path.join(out_dir, "summary.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(text) + "\n")
    print("\n".join(text))
    return steer, base


def cmd_plan(args):
    scn, settings = build(args)
    print("APS=%d STATIONS=%d DURATION=%d RSSI_BOUND=%d LISTEN_TIMEOUT=%d" % (
        len(scn.aps), len(scn.stations), math.ceil(scn.duration), settings["rssi_bound"],
        settings["listen_timeout"]))
    return 0


def cmd_offline(args):
    scn, settings = build(args)
    os.makedirs(args.out, exist_ok=True)
    radio = RadioModel(seed=args.seed)
    world = run_offline(scn, radio, Behaviour.from_settings(settings), args.tick)
    with open(os.path.join(args.out, "events.log"), "w", encoding="utf-8") as f:
        for e in world.events:
            f.write("[%4.0fs] %s %s %s\n" % (e.t, e.station, e.kind, scn.aps[e.ap].name))
    summarise(args.out, scn, world, None, args.margin, [], {})
    return 0


def cmd_live(args):
    import live

    scn, settings = build(args)
    os.makedirs(args.out, exist_ok=True)
    group = live.load_group(args.group)
    if len(group["aps"]) != len(scn.aps):
        sys.exit("the group has %d access points, the scenario %d"
                 % (len(group["aps"]), len(scn.aps)))
    radio = RadioModel(seed=args.seed)
    behaviour = Behaviour.from_settings(settings)
    world = World(scn, radio, behaviour, args.tick)
    run = live.LiveRun(group, world, args.out, args.report_period, args.quiet, args.table,
                       settings["listen_timeout"], args.margin)
    print("waiting for the slaves to find their master ...", flush=True)
    formed = run.wait_for_group(args.form_timeout)
    reports = ("every %d s" % args.report_period if args.report_period else
               "up to %d per master cycle and AP" % run.aps[0].reports.per_cycle)
    print("group %s; %d stations for %d s, driver reports %s"
          % ("formed" if formed else "NOT formed (going on anyway)", len(scn.stations),
             scn.duration, reports), flush=True)
    run.run(scn.duration)
    base = run_offline(scn, radio, behaviour, args.tick)
    extra = {"master_cycles": "%d in group mode, %d stand-alone" % (run.cycles["group"],
                                                                    run.cycles["alone"]),
             "wl_commands_without_effect": len(run.stray_commands),
             "group_formed": formed}
    if any(ap.notify_failures for ap in run.aps):
        extra["driver_report_restarts"] = sum(ap.notify_failures for ap in run.aps)
    if run.troubles:
        extra["list_troubles_in_daemon_logs"] = len(run.troubles)
    sections = [("known and present stations, per master cycle", run.census_lines()),
                ("driver reports", run.report_lines()),
                ("the run", run.timing_lines())]
    summarise(args.out, scn, world, base, args.margin, run.deauth_records, extra, sections,
              run.numbers())
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    plan = sub.add_parser("plan", help="print the run's settings")
    scenario_options(plan)
    off = sub.add_parser("offline", help="run the scenario without steering")
    scenario_options(off)
    off.add_argument("--out", required=True)
    lv = sub.add_parser("live", help="drive a running group")
    scenario_options(lv)
    lv.add_argument("--group", required=True, help="group file written by scripts/demo.sh")
    lv.add_argument("--out", required=True)
    lv.add_argument("--report-period", type=int,
                    help="seconds between two reports of every heard station (default: a "
                         "share of 40 reports per master cycle and AP)")
    lv.add_argument("--table", choices=("auto", "stations", "aps"), default="auto",
                    help="table after each master cycle: a line per station, per AP, or "
                         "per station up to 30 stations and per AP above (default)")
    lv.add_argument("--form-timeout", type=float, default=40.0,
                    help="seconds to wait for the slaves to find the master")
    lv.add_argument("--quiet", action="store_true", help="no table per cycle on the terminal")
    args = p.parse_args(argv)
    # A termination request unwinds like an interrupt, so the report senders are stopped.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(143))
    try:
        return {"plan": cmd_plan, "offline": cmd_offline, "live": cmd_live}[args.cmd](args)
    except scenario_mod.ScenarioError as e:
        print("wavesim: %s" % e, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("wavesim: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
