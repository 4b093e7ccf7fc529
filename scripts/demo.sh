#!/usr/bin/env bash
# The group simulator: a group of access points on this machine, each a network namespace running
# the real wavelark, quillstore, runlet with the helper script, wl and the driver stand-in under
# its own WAVELARK_ROOT, and a world model (scripts/sim) that walks stations across a floor,
# associates them, reports what every access point hears and follows what the daemons do.
# The same scenario without steering is the baseline; the summary sets both side by side.
#
# Needs root (network namespaces). On a fresh Debian machine it installs what it needs and
# builds into build/ first. See docs/demo.md.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [options]
  --aps N              access points of the generated floor (default 3; the first is the master)
  --stations N         stations of the generated floor (default 12)
  --duration SECONDS   length of the run (default 120)
  --seed N             seed of paths, signals and station kinds (default 1)
  --scenario FILE      scripted floor, access points, walls and stations (see docs/demo.md)
  --rssi-bound N       RSSI_BOUND of every access point, as a magnitude (default 75)
  --listen-timeout N   LISTENTIMEOUT of every access point in seconds (default 2)
  --slave-role ROLE    slave (default) or slave_ap
  --out DIR            where the summary, pictures and logs go (default out/sim-<time>)
  --build-dir DIR      use the programs built there (default build/)
  --no-build           do not install packages or build; use what is in the build directory
  --table MODE         table after each master cycle on the terminal: stations (a line per
                       station), aps (a line per access point) or auto (default: stations up to
                       30 stations, aps above); events.log always has the line per station
  --quiet              no table per cycle on the terminal (they still go to events.log)
  --keep               keep the access points' root trees (in the work directory) afterwards
  -h, --help           this text
Further world-model options (--unusable, --roam-trigger, --roam-hysteresis, --reassoc-delay,
--margin, --tick, --report-period) are passed on to scripts/sim/wavesim.py. Without
--report-period every access point sends up to 40 driver reports per master cycle, shared out by
signal; with it, every station it hears every so many seconds.
EOF
}

sim_args=()
live_extra=()
out=""
build_dir="$repo/build"
do_build=1
slave_role=slave
quiet=()
while [ $# -gt 0 ]; do
  case "$1" in
    --aps | --stations | --duration | --seed | --scenario | --rssi-bound | --listen-timeout | \
      --unusable | --roam-trigger | --roam-hysteresis | --reassoc-delay | --margin | --tick)
      [ $# -ge 2 ] || { echo "demo: $1 needs a value" >&2; exit 2; }
      val=$2
      if [ "$1" = --scenario ]; then
        [ -r "$2" ] || { echo "demo: cannot read the scenario $2" >&2; exit 2; }
        val=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
      fi
      sim_args+=("$1" "$val")
      shift 2
      ;;
    --report-period | --table)
      [ $# -ge 2 ] || { echo "demo: $1 needs a value" >&2; exit 2; }
      if [ "$1" = --table ]; then
        case "$2" in
          auto | stations | aps) ;;
          *) echo "demo: --table auto|stations|aps" >&2; exit 2 ;;
        esac
      fi
      live_extra+=("$1" "$2")
      shift 2
      ;;
    --slave-role)
      [ $# -ge 2 ] || { echo "demo: $1 needs a value" >&2; exit 2; }
      slave_role=$2
      case "$slave_role" in
        slave | slave_ap) ;;
        *) echo "demo: --slave-role slave|slave_ap" >&2; exit 2 ;;
      esac
      shift 2
      ;;
    --out) out=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --quiet) quiet=(--quiet); shift ;;
    --keep) export WLK_KEEP=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "demo: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root, to build the access points' network namespaces" >&2
  exit 1
fi

if [ "$do_build" = 1 ]; then
  "$repo/scripts/install-deps.sh"
  echo "demo: building into $build_dir"
  cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" \
    --target wavelark quillstore quillctl runlet wl wlk-notify >/dev/null
fi
export WLK_BUILD_DIR=$build_dir
# shellcheck source=scripts/lib/netns.sh
source "$repo/scripts/lib/netns.sh"
if ! why=$(wlk_group_can_run); then
  echo "demo: cannot run here: $why" >&2
  exit 1
fi
if ! lacking=$(wlk_group_missing_programs); then
  echo "demo: not built in $build_dir: $lacking (run without --no-build)" >&2
  exit 1
fi

sim="$repo/scripts/sim/wavesim.py"
plan=$(python3 "$sim" plan "${sim_args[@]}") || exit 2
# APS=.. STATIONS=.. DURATION=.. RSSI_BOUND=.. LISTEN_TIMEOUT=..
eval "$plan"
out=${out:-$repo/out/sim-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
echo "demo: $APS access points, $STATIONS stations, $DURATION s, RSSI_BOUND $RSSI_BOUND," \
  "LISTENTIMEOUT $LISTEN_TIMEOUT; results in $out"

# The access points' logs go with the results, whatever way the run ends.
save_logs() {
  local i
  for i in "${!WLK_AP_ROOT[@]}"; do
    mkdir -p "$out/logs/ap$i"
    cp "${WLK_AP_ROOT[$i]}"/var/log/*.log "${WLK_AP_ROOT[$i]}/etc/wavelark.conf" \
      "$out/logs/ap$i/" 2>/dev/null || true
  done
}
wlk_on_cleanup() { save_logs; }

wlk_group_init
wlk_group_create "$APS"
for ((i = 0; i < APS; i++)); do
  role=$slave_role
  [ "$i" -eq 0 ] && role=master
  wlk_ap_config "$i" "$role" RSSI_BOUND="$RSSI_BOUND" LISTENTIMEOUT="$LISTEN_TIMEOUT"
  wlk_ap_start "$i"
done

{
  printf '{"build_dir": "%s", "aps": [' "$WLK_BUILD_DIR"
  for ((i = 0; i < APS; i++)); do
    role=$slave_role
    [ "$i" -eq 0 ] && role=master
    [ "$i" -gt 0 ] && printf ', '
    printf '{"name": "ap%d", "ns": "%s", "root": "%s", "role": "%s", ' \
      "$i" "${WLK_AP_NS[$i]}" "${WLK_AP_ROOT[$i]}" "$role"
    printf '"mac": "%s", "ip": "%s", "log": "%s"}' \
      "${WLK_AP_MAC[$i]}" "${WLK_AP_IP[$i]}" "$(wlk_ap_log_path "$i")"
  done
  printf ']}\n'
} >"$out/group.json"

# In the background, so that a signal to this script is handled at once: the cleanup ends the
# world model (which stops its report senders on SIGTERM) before the access points.
python3 "$sim" live --group "$out/group.json" --out "$out" "${sim_args[@]}" \
  "${live_extra[@]}" "${quiet[@]}" &
wlk_track_pid $!
wait $!
echo "demo: daemon logs in $out/logs"
