#!/usr/bin/env bash
# How the master's cycle grows with the group: the real daemon as master (its own quillstore,
# runlet, helper script and wl, in a network namespace of its own, scripts/lib/netns.sh) and K
# scripted slaves played by one program (bench_scale_peers, K addresses and MACs in a second
# namespace), N stations in the group. The master holds its share of the stations in its simulated
# radio (default N / (K + 1)); the slaves report the rest, each answering as a slave of this
# project does (lists in several packets when the request asks for them, acknowledgements of
# every synchronisation).
#
# For each N, after the group has formed and WARMUP group cycles have passed, CYCLES master cycles
# are measured:
#   requests     config-tree requests per cycle, from quillstore's stats request (the helper
#                script's requests included), and per station
#   CPU          the master's CPU time per cycle (utime + stime of /proc/<pid>/stat, both threads;
#                the helper script's processes are not in it)
#   beyond       the cycle's time beyond its listen window (LISTENTIMEOUT), mean and largest, from
#                the moments the "==group loop done==" lines reach the master's log (-v)
#   helper       of that, the time the helper script ran (both actions), mean per cycle
#   R gets       the time of R bare config-tree round trips (gets of one node through the daemon's
#                client) against the same quillstore, R = requests per cycle, measured in the
#                master's next listen window; ratio = beyond (mean) / R gets
#   heap         Rss of the master's [heap] mapping (the main thread's allocations), largest
#                reading at the end of a measured cycle; VmRSS beside it
# The slaves check on their side that every merged list arrived whole (N entries).
#
# Usage: bench/group_scale.sh [-k SLAVES] [-n "N1 N2 ..."] [-c CYCLES] [-w WARMUP]
#                             [-l LISTENTIMEOUT] [-m MASTER_STATIONS] [-b BUILD_DIR]
#   -k  scripted slaves (default 8)              -n  station counts (default "100 250 500 1000 2000")
#   -c  measured cycles per count (default 3)    -w  group cycles skipped first (default 1)
#   -l  the master's LISTENTIMEOUT (default 3)   -m  stations of the master itself (default N/(K+1))
#   -b  build directory with wavelark, quillstore, quillctl, runlet, wl, wlk-notify,
#       wavelark-helper.sh and bench_scale_peers (default $WLK_BUILD_DIR, else <repo>/build)
# Needs root and network namespaces; without them it says why and ends with 0.
# Targets (checked at the end; exit status 1 when one is missed): at most 20 requests per station
# at every count; at 1000 stations, at most 1 s beyond the window in every measured cycle and a
# heap of at most 1024 kB.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
slaves=8
counts="100 250 500 1000 2000"
cycles=3
warmup=1
listen=3
master_share=""
build=${WLK_BUILD_DIR:-$root/build}
while getopts "k:n:c:w:l:m:b:" opt; do
  case $opt in
    k) slaves=$OPTARG ;;
    n) counts=$OPTARG ;;
    c) cycles=$OPTARG ;;
    w) warmup=$OPTARG ;;
    l) listen=$OPTARG ;;
    m) master_share=$OPTARG ;;
    b) build=$OPTARG ;;
    *) sed -n '2,/^set -uo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
valid=1
[[ $slaves =~ ^[1-9][0-9]*$ ]] && ((slaves <= 150)) || valid=0
[[ $cycles =~ ^[1-9][0-9]*$ && $warmup =~ ^[0-9]+$ && $listen =~ ^[1-9][0-9]*$ ]] || valid=0
[[ -z $master_share || $master_share =~ ^[0-9]+$ ]] || valid=0
for n in $counts; do [[ $n =~ ^[1-9][0-9]*$ ]] && ((n <= 4096)) || valid=0; done
if ((!valid)) || [ -z "$counts" ]; then
  echo "group_scale: -k wants 1..150, -n counts from 1 to 4096, -c 1 or more, -w 0 or more," \
    "-l 1 or more, -m 0 or more" >&2
  exit 2
fi

export WLK_BUILD_DIR=$build
# shellcheck source=../scripts/lib/netns.sh
source "$root/scripts/lib/netns.sh"
if ! why=$(wlk_group_can_run); then
  echo "group_scale: skipped: $why"
  exit 0
fi
missing=$(wlk_group_missing_programs)
[ -x "$build/bench_scale_peers" ] || missing+=" bench_scale_peers"
if [ -n "${missing// /}" ]; then
  echo "group_scale: not built in $build:$missing" \
    "(cmake --build $build --target bench_scale_peers ...)" >&2
  exit 1
fi

started=$SECONDS
say() { printf '[%4ds] %s\n' "$((SECONDS - started))" "$*" >&2; }

# A run that broke off (not a missed target) shows what the master did last.
broke_off=0
# shellcheck disable=SC2317  # called by the harness's cleanup
wlk_on_cleanup() {
  [ "$broke_off" = 1 ] || [ "$1" -gt 1 ] || return 0
  echo "----- master: last lines of its log" >&2
  tail -n 20 "$(wlk_ap_log_path 0)" >&2 2>/dev/null
}

wlk_group_init
wlk_group_create 2 || { echo "group_scale: cannot build the namespaces" >&2; exit 1; }
master_ns=${WLK_AP_NS[0]}
master_root=${WLK_AP_ROOT[0]}
net_prefix=${WLK_AP_IP[1]%.*}
first_peer_ip=$net_prefix.101
# The scripted slaves' addresses, beside the peer namespace's own.
for ((j = 0; j < slaves; j++)); do
  ip -n "${WLK_AP_NS[1]}" addr add "$net_prefix.$((101 + j))/24" dev br0 ||
    { echo "group_scale: cannot add the slaves' addresses" >&2; exit 1; }
done

# The master's helper script, timed: one line "ACTION start end" (ns) per run.
helper_times=$master_root/var/log/helper_times
helper=$WLK_RUN_DIR/timed-helper.sh
cat >"$helper" <<EOF
#!/bin/sh
start=\$(date +%s%N)
/bin/sh "$WLK_HELPER"
status=\$?
echo "\${ACTION:-} \$start \$(date +%s%N)" >>"$helper_times"
exit \$status
EOF

# "ticks heap_kB vmrss_kB" of a process.
proc_figures() {
  local pid=$1 f heap rss
  read -r -a f <"/proc/$pid/stat" || return 1
  heap=$(awk '/^[0-9a-f]+-[0-9a-f]+ / { inheap = ($6 == "[heap]") }
    /^Rss:/ && inheap { kb += $2 } END { print kb + 0 }' "/proc/$pid/smaps" 2>/dev/null)
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
  # Fields 14 and 15: utime and stime (the command name, field 2, holds no space here).
  echo "$((f[13] + f[14])) ${heap:-0} ${rss:-0}"
}

# One line per cycle of the master, as its end reaches the log:
#   KIND TIME TICKS HEAP RSS REQUESTS SLAVES GETS SETS DELS DUMPS STORE_TICKS
# KIND group or alone, TIME in seconds (wall clock), TICKS the master's CPU time, REQUESTS (and
# by kind) the quillstore's counts so far, SLAVES the master's slave count, STORE_TICKS the
# quillstore's CPU time. Ends when the daemon ends.
stamp_cycles() {
  local pid=$1 store=$2 out=$3 line kind figures store_figures tally slave_count
  tail -n +1 -F --pid="$pid" "$(wlk_ap_log_path 0)" 2>/dev/null |
    grep --line-buffered -E '==(group|alone) loop done==' |
    while IFS= read -r line; do
      local now=$EPOCHREALTIME
      kind=alone
      [[ $line == *"==group loop done=="* ]] && kind=group
      figures=$(proc_figures "$pid") || break
      # "requests R get G set S del D dump U"
      tally=$(wlk_quillctl 0 stats 2>/dev/null | awk '{ print $2, $4, $6, $8, $10 }')
      read -r -a tally <<<"${tally:-0 0 0 0 0}"
      slave_count=$(wlk_quillctl 0 get /runtime/corvane/slave_list/cnt 2>/dev/null)
      store_figures=$(proc_figures "$store") || store_figures=0
      echo "$kind $now $figures ${tally[0]} ${slave_count:-0} ${tally[*]:1} ${store_figures%% *}"
    done >"$out"
}

# The master's radio: its share of the stations, "MAC BAND RSSI", RSSI 40..70 (stronger than
# the threshold of 80: nobody is disconnected).
write_master_radio() {
  awk -v n="$1" 'BEGIN {
    for (s = 0; s < n; s++)
      printf "a2:5e:00:%02x:%02x:%02x %s %d\n", int(s / 65536) % 256, int(s / 256) % 256, s % 256,
        (s % 2 ? "wifig0" : "wifia0"), 40 + (s * 7) % 31
  }' >"$master_root/var/run/radio_stations"
}

# Ends everything a run of one count started in the master's namespace (the daemon, its helper
# script if it was caught mid-run, quillstore), and the scripted slaves.
stop_run() {
  local pid
  wlk_ap_stop_daemon 0
  for pid in $(ip netns pids "$master_ns" 2>/dev/null); do
    [ "$pid" = "${WLK_AP_QUILL_PID[0]:-}" ] || kill -KILL "$pid" 2>/dev/null || true
  done
  wlk_stop_pid "${WLK_AP_QUILL_PID[0]:-}"
  WLK_AP_QUILL_PID[0]=""
  [ -n "${peers_pid:-}" ] && wlk_stop_pid "$peers_pid"
  [ -n "${stamper_pid:-}" ] && wait "$stamper_pid" 2>/dev/null
  peers_pid=""
  stamper_pid=""
}

declare -a rows=() kinds=()
status=0
target_notes=()

# Runs the group with N stations and appends its row to rows.
run_count() {
  local n=$1 own share_total stamps peers_out
  own=${master_share:-$((n / (slaves + 1)))}
  ((own > n)) && own=$n
  share_total=$((n - own))
  stamps=$WLK_RUN_DIR/stamps.$n
  peers_out=$WLK_RUN_DIR/peers.$n
  say "N=$n: master $own stations, $slaves slaves $share_total stations"

  write_master_radio "$own"
  : >"$helper_times"
  : >"$(wlk_ap_log_path 0)"
  wlk_ap_config 0 master LISTENTIMEOUT="$listen" RSSI_BOUND=80 SCRIPT="$helper"
  wlk_ap_start 0 || { echo "group_scale: the master did not start" >&2; return 1; }
  local daemon=${WLK_AP_DAEMON_PID[0]}
  : >"$stamps"
  stamp_cycles "$daemon" "${WLK_AP_QUILL_PID[0]}" "$stamps" &
  stamper_pid=$!
  wlk_ap_spawn 1 "$peers_out" "$WLK_BUILD_DIR/bench_scale_peers" peers -i br0 \
    -m "${WLK_AP_IP[0]}" -a "$first_peer_ip" -k "$slaves" -s "$share_total" -t 80
  peers_pid=$WLK_LAST_PID
  wlk_track_pid "$peers_pid"

  # The group has formed at the first group cycle that ends with every slave in the list; the
  # measured stamps follow the warm-up ones.
  local need=$((warmup + cycles + 1)) formed="" have deadline=$((SECONDS + 60))
  while :; do
    if ! wlk_ap_daemon_running 0; then
      echo "group_scale: N=$n: the master stopped" >&2
      return 1
    fi
    if [ -z "$formed" ]; then
      formed=$(awk -v k="$slaves" '$1 == "group" && $7 == k { print NR; exit }' "$stamps")
      [ -n "$formed" ] && deadline=$((SECONDS + need * (listen + 60)))
    else
      have=$(awk -v f="$formed" 'NR >= f' "$stamps" | wc -l)
      ((have >= need)) && break
    fi
    if ((SECONDS > deadline)); then
      if [ -n "$formed" ]; then
        echo "group_scale: N=$n: only $have of $need cycles after the group formed" >&2
      else
        echo "group_scale: N=$n: the group did not form" >&2
      fi
      return 1
    fi
    sleep 0.2
  done

  # The master is in its next listen window: time the bare round trips now.
  local first=$((formed + warmup)) last=$((formed + warmup + cycles)) requests rt
  requests=$(awk -v a="$first" -v b="$last" 'NR == a { r0 = $6 } NR == b { r1 = $6 }
    END { printf "%d", (r1 - r0) / (b - a) + 0.5 }' "$stamps")
  rt=$(wlk_ap_exec 0 "$WLK_BUILD_DIR/bench_scale_peers" roundtrips \
    "$master_root/var/run/quillstore_sock" "$requests" | awk '{ print $4 }')
  if awk -v r="${rt:-0}" -v lt="$listen" 'BEGIN { exit !(r >= lt) }'; then
    echo "group_scale: N=$n: the round trips outlasted the listen window and met the master's" \
      "next cycle; a longer window (-l) keeps them apart" >&2
  fi
  stop_run

  local summary
  summary=$(awk -v a="$first" -v b="$last" -v lt="$listen" -v tck="$(getconf CLK_TCK)" '
    NR >= a && NR <= b {
      if ($1 != "group") alone++
      if (NR > a) {
        beyond = $2 - prev - lt
        sum += beyond
        if (beyond > max) max = beyond
      } else { t0 = $2; c0 = $3; r0 = $6 }
      prev = $2
      if ($4 > heap) heap = $4
      rss = $5; c1 = $3; r1 = $6; t1 = $2
    }
    END {
      c = b - a
      printf "%d %.1f %.3f %.3f %d %d %d %.6f %.6f\n", (r1 - r0) / c + 0.5,
        (c1 - c0) * 1000 / tck / c, sum / c, max, heap, rss, alone + 0, t0, t1
    }' "$stamps")
  local req cpu beyond beyond_max heap rss alone t0 t1
  read -r req cpu beyond beyond_max heap rss alone t0 t1 <<<"$summary"
  local helper_s
  helper_s=$(awk -v t0="$t0" -v t1="$t1" -v c="$cycles" '
    $2 / 1e9 > t0 && $2 / 1e9 <= t1 { sum += ($3 - $2) / 1e9 } END { printf "%.3f", sum / c }' \
    "$helper_times")
  local ratio
  ratio=$(awk -v b="$beyond" -v r="${rt:-0}" 'BEGIN { if (r > 0) printf "%.1f", b / r; else print "-" }')

  # The slaves' side: every one joined and received the whole merged list.
  local slaves_ok
  slaves_ok=$(awk -v n="$n" '$1 == "slave" {
      s++; if ($8 == 1 && $12 > 0 && $18 > 0 && $20 == n) ok++ }
    END { printf "%d/%d", ok, s }' "$peers_out")
  if [ "$slaves_ok" != "$slaves/$slaves" ] || ((alone > 0)); then
    echo "group_scale: N=$n: slaves with every merged list whole and multi-packet requests:" \
      "$slaves_ok; stand-alone cycles among the measured: $alone" >&2
    cat "$peers_out" >&2
    status=1
  fi

  kinds+=("$(awk -v a="$first" -v b="$last" -v n="$n" -v tck="$(getconf CLK_TCK)" '
    NR == a { split($0, f0) } NR == b {
      split($0, f1); c = b - a
      printf "%8d | %8d %8d %8d %8d | %10.1f", n, (f1[8] - f0[8]) / c + 0.5,
        (f1[9] - f0[9]) / c + 0.5, (f1[10] - f0[10]) / c + 0.5, (f1[11] - f0[11]) / c + 0.5,
        (f1[12] - f0[12]) * 1000 / tck / c }' "$stamps")")
  rows+=("$(printf '%8d %6d %6d | %8d %6.1f | %8s | %6.2f %6.2f %6s | %6.3f %6s | %7d %7d' \
    "$n" "$own" "$share_total" "$req" "$(awk -v r="$req" -v n="$n" 'BEGIN { print r / n }')" \
    "$cpu" "$beyond" "$beyond_max" "$helper_s" "${rt:-0}" "$ratio" "$heap" "$rss")")
  say "N=$n: ${rows[-1]}"

  if awk -v r="$req" -v n="$n" 'BEGIN { exit !(r > 20 * n) }'; then
    target_notes+=("N=$n: $req requests per cycle, more than 20 per station")
    status=1
  fi
  if ((n == 1000)); then
    if awk -v b="$beyond_max" 'BEGIN { exit !(b > 1.0) }'; then
      target_notes+=("N=1000: $beyond_max s beyond the listen window, more than 1 s")
      status=1
    fi
    if ((heap > 1024)); then
      target_notes+=("N=1000: heap $heap kB, more than 1024 kB")
      status=1
    fi
  fi
}

for n in $counts; do
  if ! run_count "$n"; then
    broke_off=1
    stop_run
    status=1
  fi
done

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
sanitize=$(sed -n 's/^WLK_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
echo
echo "group scale: 1 master, $slaves scripted slaves, LISTENTIMEOUT $listen, $cycles cycles" \
  "measured after $warmup warm-up cycle(s)"
echo "machine: $(nproc) CPUs ($(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1))," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r);" \
  "build ${build_type:-?}${sanitize:+, WLK_SANITIZE=$sanitize}"
printf '%8s %6s %6s | %8s %6s | %8s | %6s %6s %6s | %6s %6s | %7s %7s\n' \
  "" "" "" requests "" CPU beyond beyond helper "R gets" "" heap VmRSS
printf '%8s %6s %6s | %8s %6s | %8s | %6s %6s %6s | %6s %6s | %7s %7s\n' \
  stations master slaves /cycle /sta. ms/cycle "mean s" "max s" s s ratio kB kB
for r in "${rows[@]}"; do echo "$r"; done
echo
echo "requests per cycle by kind, and the CPU time quillstore spent serving them"
printf '%8s | %8s %8s %8s %8s | %10s\n' stations get set del dump "ms/cycle"
for r in "${kinds[@]}"; do echo "$r"; done
if ((${#target_notes[@]} > 0)); then
  echo "targets missed:"
  printf '  %s\n' "${target_notes[@]}"
elif ((status == 0)); then
  echo "targets met"
fi
exit "$status"
