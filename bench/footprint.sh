#!/usr/bin/env bash
# Footprint of the daemon.
#
#  1. The shipped daemon for the 32-bit ARM target (size-conscious build, C++ runtime linked in,
#     stripped): its size, its sections and the shared libraries it needs.
#  2. The same build for this machine, running a group: a master and several slaves, each in a
#     network namespace of its own (scripts/lib/netns.sh), a few hundred stations spread over
#     them, driver reports to every access point once a second, and some churn (stations below
#     their access point's threshold and stations the master hears better are disconnected and
#     come back at once, so the deauth history and the protected lists are used). The master's
#     and one slave's resident memory (VmRSS, VmHWM) and heap (Rss of the [heap] mapping; and
#     of all anonymous mappings, which hold the heap, the notification thread's arena and the
#     stacks) are read from
#     /proc after the first group cycle and every few cycles after, up to the last: the figures
#     must stay flat once the lists are full.
#
# Usage: bench/footprint.sh [-s SLAVES] [-n STATIONS] [-c CYCLES] [-r REPORTS] [-A] [-R]
#   -s  slaves (default 3)          -n  stations in the whole group (default 300)
#   -c  master group cycles (default 60)
#   -r  driver reports per access point and second (default: one for every station that the
#       access point hears, that is all stations of the other access points), taken in turn
#   -A  skip the ARM part           -R  skip the group run
# WLK_JOBS sets the build's parallelism (default 2). The group run needs root and network
# namespaces; without them it is skipped with the reason.
# Exit status: 0, or 1 when a build failed, the group did not run its cycles, or a daemon's
# memory grew between the tenth and the last cycle by more than GROWTH_LIMIT_KB (default 64).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export WLK_JOBS=${WLK_JOBS:-2}
slaves=3
stations=300
cycles=60
do_arm=1
do_run=1
reports=0
growth_limit_kb=${GROWTH_LIMIT_KB:-64}
while getopts "s:n:c:r:AR" opt; do
  case $opt in
    s) slaves=$OPTARG ;;
    n) stations=$OPTARG ;;
    c) cycles=$OPTARG ;;
    r) reports=$OPTARG ;;
    A) do_arm=0 ;;
    R) do_run=0 ;;
    *) sed -n '2,/^set -uo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
if ! [[ $slaves =~ ^[1-9][0-9]?$ && $stations =~ ^[0-9]+$ && $cycles =~ ^[1-9][0-9]*$ &&
  $reports =~ ^[0-9]+$ ]] || ((stations > 5000)); then
  echo "footprint: -s wants 1..99, -n 0..5000, -c 1 or more, -r 0 or more" >&2
  exit 2
fi
((cycles < 10)) && echo "footprint: fewer than 10 cycles: no growth figure" >&2

section() { printf '\n== %s ==\n' "$*"; }

# --- 1. the ARM daemon ------------------------------------------------------------------------
if ((do_arm)); then
  section "ARM daemon (arm-linux-gnueabihf, WLK_SMALL)"
  if ! "$root/scripts/arm-build.sh" wavelark >/tmp/footprint-arm.$$ 2>&1; then
    cat /tmp/footprint-arm.$$ >&2
    rm -f /tmp/footprint-arm.$$
    echo "footprint: the ARM build failed" >&2
    exit 1
  fi
  rm -f /tmp/footprint-arm.$$
  arm=$root/build-arm/wavelark
  printf 'file size (stripped): %d bytes\n' "$(stat -c %s "$arm")"
  arm-linux-gnueabihf-size -A "$arm" | awk '
    $1 ~ /^\.(text|rodata|ARM\.extab|ARM\.exidx|data\.rel\.ro|data|bss|got|plt|dynsym|dynstr|rel\.dyn)$/ {
      printf "  %-14s %7d\n", $1, $2 }'
  printf 'needs: %s\n' "$(arm-linux-gnueabihf-readelf -d "$arm" |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
fi

((do_run)) || exit 0

# --- 2. the host daemon in a group -------------------------------------------------------------
rate="all heard stations"
((reports > 0)) && rate="$reports"
section "host daemon in a group: 1 master, $slaves slaves, $stations stations, $cycles cycles," \
  "driver reports per AP and second: $rate"
build=$root/build-small
if ! { cmake -S "$root" -B "$build" -DWLK_SMALL=ON -DWLK_BENCH=OFF >/dev/null &&
  cmake --build "$build" -j"$WLK_JOBS" --target wavelark quillstore quillctl runlet wl \
    wlk-notify >/tmp/footprint-host.$$ 2>&1; }; then
  cat /tmp/footprint-host.$$ >&2
  rm -f /tmp/footprint-host.$$
  echo "footprint: the host build failed" >&2
  exit 1
fi
rm -f /tmp/footprint-host.$$

export WLK_BUILD_DIR=$build
# shellcheck source=../scripts/lib/netns.sh
source "$root/scripts/lib/netns.sh"
if ! why=$(wlk_group_can_run); then
  echo "group run skipped: $why"
  exit 0
fi
if ! missing=$(wlk_group_missing_programs); then
  echo "footprint: not built in $build: $missing" >&2
  exit 1
fi

aps=$((slaves + 1))
bands=(wifig0 wifia0 wifia1)
started=$SECONDS
say() { printf '[%4ds] %s\n' "$((SECONDS - started))" "$*"; }

# shellcheck disable=SC2317  # called by the harness's cleanup
wlk_on_cleanup() {
  [ "$1" -eq 0 ] && return 0
  echo "----- master: last lines of its log"
  tail -n 30 "$(wlk_ap_log_path 0)" 2>/dev/null
}

wlk_group_init
wlk_group_create "$aps" || { echo "footprint: cannot build the namespaces" >&2; exit 1; }

# Station s (0-based) of the group belongs to access point s % aps. Its RSSI at its own access
# point lies between 40 and 74; one in 29 is at 85, below every threshold (80), and is
# disconnected by its own access point; one in 31 of the slaves' stations is heard by the master
# at 40 and roams. Everyone else hears every station at 95.
for ((i = 0; i < aps; i++)); do : >"$WLK_RUN_DIR/radio.ap$i"; : >"$WLK_RUN_DIR/reports.ap$i"; done
for ((s = 0; s < stations; s++)); do
  ap=$((s % aps))
  mac=$(printf 'a2:5e:%02x:%02x:%02x:%02x' "$ap" $((s >> 16 & 255)) $((s >> 8 & 255)) $((s & 255)))
  band=$((s % 3))
  rssi=$((40 + s * 7 % 35))
  ((s % 29 == 7)) && rssi=85
  echo "$mac ${bands[$band]} $rssi" >>"$WLK_RUN_DIR/radio.ap$ap"
  for ((i = 0; i < aps; i++)); do
    ((i == ap)) && continue
    heard=95
    ((i == 0 && s % 31 == 13)) && heard=40
    echo "-$heard $band $mac" >>"$WLK_RUN_DIR/reports.ap$i"
  done
done

for ((i = 0; i < aps; i++)); do
  role=slave
  ((i == 0)) && role=master
  wlk_ap_config "$i" "$role" LISTENTIMEOUT=1 RSSI_BOUND=80
  cp "$WLK_RUN_DIR/radio.ap$i" "${WLK_AP_ROOT[$i]}/var/run/radio_stations"
done
for ((i = 0; i < aps; i++)); do
  wlk_ap_start "$i" || { echo "footprint: ap$i did not start" >&2; exit 1; }
done
for ((i = 1; i < aps; i++)); do
  wlk_wait_log "$i" "Found Master!!" 60 || { echo "footprint: slave $i found no master" >&2; exit 1; }
done
say "group formed"

# Once a second: every radio holds all its stations again (those wl removed come back), and
# every access point gets its driver reports (all of them, or the next -r of them in turn).
(
  round=0
  while :; do
    for ((i = 0; i < aps; i++)); do
      radio="${WLK_AP_ROOT[$i]}/var/run/radio_stations"
      (flock 9 && cp "$WLK_RUN_DIR/radio.ap$i" "$radio.new" && mv "$radio.new" "$radio") \
        9>"$radio.lock"
      [ -s "$WLK_RUN_DIR/reports.ap$i" ] || continue
      if ((reports > 0)); then
        awk -v n="$reports" -v k="$round" '{ l[NR] = $0 }
          END { for (j = 0; j < n && j < NR; j++) print l[(k * n + j) % NR + 1] }' \
          "$WLK_RUN_DIR/reports.ap$i" | wlk_notify "$i" -
      else
        wlk_notify "$i" - <"$WLK_RUN_DIR/reports.ap$i"
      fi
    done
    round=$((round + 1))
    sleep 1
  done
) >/dev/null 2>&1 &
wlk_track_pid $!

# "VmRSS VmHWM heap anon", in kB, of a process.
memory_of() {
  local pid=$1 rss hwm heap anon
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 1
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  read -r heap anon < <(awk '
    /^[0-9a-f]+-[0-9a-f]+ / { inheap = ($6 == "[heap]") }
    /^Rss:/ && inheap { heap += $2 }
    /^Anonymous:/ { anon += $2 }
    END { print heap + 0, anon + 0 }' "/proc/$pid/smaps")
  echo "$rss $hwm $heap $anon"
}

group_cycles() { wlk_log_count 0 "==group loop done=="; }
alone_cycles() { wlk_log_count 0 "==alone loop done=="; }

master=${WLK_AP_DAEMON_PID[0]}
slave=${WLK_AP_DAEMON_PID[1]}
for pid in "$master" "$slave"; do
  [ "$(readlink "/proc/$pid/exe")" = "$build/wavelark" ] ||
    { echo "footprint: pid $pid is not the daemon" >&2; exit 1; }
done

printf '%-8s %7s | %-34s | %-34s\n' "" "" "master (kB)" "slave 1 (kB)"
printf '%-8s %7s | %8s %8s %8s %8s | %8s %8s %8s %8s\n' cycle seconds \
  VmRSS VmHWM heap anon VmRSS VmHWM heap anon
declare -a last_m=() last_s=() base_m=() base_s=()
marks=(1)
for ((c = 10; c < cycles; c += 10)); do marks+=("$c"); done
((cycles > 1)) && marks+=("$cycles")
for want in "${marks[@]}"; do
  # A cycle takes a few seconds; allow ten per cycle.
  limit=$((SECONDS + 10 * (want - $(group_cycles)) + 30))
  while (($(group_cycles) < want)); do
    if ((SECONDS > limit)) || ! wlk_ap_daemon_running 0; then
      echo "footprint: the master stopped at $(group_cycles) group cycles" \
        "($(alone_cycles) stand-alone cycles)" >&2
      exit 1
    fi
    sleep 0.2
  done
  read -r -a m < <(memory_of "$master") || { echo "footprint: the master is gone" >&2; exit 1; }
  read -r -a s < <(memory_of "$slave") || { echo "footprint: slave 1 is gone" >&2; exit 1; }
  printf '%-8s %7d | %8d %8d %8d %8d | %8d %8d %8d %8d\n' "$want" "$((SECONDS - started))" \
    "${m[@]}" "${s[@]}"
  if [ "$want" = 10 ]; then base_m=("${m[@]}"); base_s=("${s[@]}"); fi
  last_m=("${m[@]}")
  last_s=("${s[@]}")
done

echo
printf 'stand-alone cycles of the master: %d\n' "$(alone_cycles)"
# Reports kept by the notification thread (ATH lines) against reports applied (DPT lines): the
# main thread applies at most 50 per group cycle and keeps the rest queued.
printf 'driver reports at the master: %d queued, %d applied\n' \
  "$(wlk_log_count 0 "ATH=")" "$(wlk_log_count 0 "DPT=")"
printf 'disconnections: %s\n' "$(for ((i = 0; i < aps; i++)); do
  printf 'ap%d %d  ' "$i" "$(grep -c . "${WLK_AP_ROOT[$i]}/var/log/wl.log")"; done)"
printf 'merged list published by the master: %d stations\n' \
  "$(wlk_quillctl 0 dump /runtime/corvane/others_assoc 2>/dev/null | grep -cE '^ *mac = ')"
status=0
if ((${#base_m[@]} > 0 && cycles > 10)); then
  for who in master slave; do
    if [ $who = master ]; then b=("${base_m[@]}") l=("${last_m[@]}"); else b=("${base_s[@]}") l=("${last_s[@]}"); fi
    rss_growth=$((l[0] - b[0]))
    anon_growth=$((l[3] - b[3]))
    printf '%s: growth from cycle 10 to %d: VmRSS %+d kB, anonymous %+d kB' \
      "$who" "$cycles" "$rss_growth" "$anon_growth"
    if ((rss_growth > growth_limit_kb || anon_growth > growth_limit_kb)); then
      printf '  GROWS (limit %d kB)\n' "$growth_limit_kb"
      status=1
    else
      printf '  flat\n'
    fi
  done
fi
exit "$status"
