#!/usr/bin/env bash
# Stand-alone operation of the real daemon, with the real config-tree daemon, script interpreter,
# helper script and wl tool, under a temporary WAVELARK_ROOT:
#  - a master without slaves deauthenticates a station weaker than RSSI_BOUND once per cycle,
#    five times in a series (the station re-associates after each), and then spares it; a
#    station exactly at the bound is never touched; the interpreter is called as
#    "runlet SCRIPT ACTION=assoclist INF=master";
#  - a slave without uplink (no master search) deauthenticates on "wifia0.1" for a station on
#    "wifia0" with ROLE slave, and on "wifia0" with ROLE slave_ap.
# Every process started here is stopped on exit, also on failure.
set -u

src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/itest.sh
source "$src/scripts/lib/itest.sh"
itest_need_built wavelark quillstore quillctl runlet wl wavelark-helper.sh
build=$WLK_BUILD_DIR
itest_workdir
top=$ITEST_DIR
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A UDP port nobody listens on.
free_port() {
  local port hex
  while :; do
    port=$((20000 + RANDOM % 40000))
    hex=$(printf '%04X' "$port")
    grep -q ":$hex " /proc/net/udp /proc/net/udp6 2>/dev/null || break
  done
  echo "$port"
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; 1 when time runs out.
wait_for() {
  local limit=$(($1 * 10)) i=0
  shift
  until "$@"; do
    i=$((i + 1))
    [ "$i" -ge "$limit" ] && return 1
    sleep 0.1
  done
}

# Lines of a file that equal a text exactly (0 when the file is absent).
count_lines() {
  [ -f "$1" ] || { echo 0; return; }
  grep -cxF -- "$2" "$1"
}
at_least() { [ "$(count_lines "$1" "$2")" -ge "$3" ]; }
trace_runs() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
trace_at_least() { [ "$(trace_runs "$1")" -ge "$2" ]; }

# An access point's root: config-tree daemon, interpreter, tools on PATH, radio file.
# Sets $root; starts quillstore.
make_root() {
  root="$top/$1"
  mkdir -p "$root/usr/sbin" "$root/bin" "$root/var/run" "$root/var/log" "$root/var/tmp"
  ln -s "$build/runlet" "$root/usr/sbin/runlet"
  ln -s "$build/wl" "$root/bin/wl"
  ln -s "$build/quillctl" "$root/bin/quillctl"
  : >"$root/var/msgid"
  WAVELARK_ROOT=$root "$build/quillstore" >"$root/quillstore.out" 2>&1 &
  itest_track_pid $!
  if ! wait_for 10 env WAVELARK_ROOT="$root" "$build/quillctl" get /runtime >/dev/null 2>&1; then
    fail "$1: quillstore did not start"
    cat "$root/quillstore.out"
    return 1
  fi
}

# Replaces the radio file atomically, as the radio's other writers do.
radio() {
  printf '%s\n' "$@" >"$root/var/run/radio_stations.new"
  mv "$root/var/run/radio_stations.new" "$root/var/run/radio_stations"
}

# start_daemon ROLE: writes the configuration and starts the daemon; sets $daemon.
start_daemon() {
  cat >"$root/wavelark.conf" <<CONF
INTERFACE=lo
SCRIPT=$build/wavelark-helper.sh
ROLE=$1
LISTENTIMEOUT=1
BINDPORT=$(free_port)
RSSI_BOUND=50
SSID=wlk-standalone
CONNECT_MAC=02:00:00:00:00:01
CONF
  WAVELARK_ROOT=$root WAVELARK_RUNLET_TRACE=$root/runlet.trace PATH="$root/bin:$PATH" \
    "$build/wavelark" -v -c "$root/wavelark.conf" >"$root/daemon.out" 2>&1 &
  daemon=$!
  itest_track_pid "$daemon"
  # The daemon never removes its driver queue.
  itest_on_exit "ipcrm -Q $(itest_queue_key "$root/var/msgid") 2>/dev/null"
}

stop_daemon() {
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
}

show_logs() {
  echo "--- $root/var/log/wl.log"; cat "$root/var/log/wl.log" 2>/dev/null
  echo "--- $root/runlet.trace"; cat "$root/runlet.trace" 2>/dev/null
  echo "--- daemon output (last 40 lines)"; tail -n 40 "$root/daemon.out"
}

# --- master without slaves -----------------------------------------------------------------
master_scenario() {
  make_root master || return
  local weak="aa:bb:cc:00:00:01" fair="aa:bb:cc:00:00:02" wl_log trace n
  local stations=("$weak wifia0 60" "$fair wifig0 50")
  wl_log=$root/var/log/wl.log
  trace=$root/runlet.trace
  radio "${stations[@]}"
  start_daemon master

  for n in 1 2 3 4 5; do
    if ! wait_for 20 at_least "$wl_log" "wifia0 $weak" "$n"; then
      fail "master: deauthentication $n of the weak station did not happen"
      show_logs
      return
    fi
    # The station comes back, as a real one would.
    radio "${stations[@]}"
  done

  # Now protected: several more cycles see it associated and leave it alone.
  n=$(trace_runs "$trace")
  if ! wait_for 20 trace_at_least "$trace" $((n + 4)); then
    fail "master: the cycles stopped after the fifth deauthentication"
  fi
  stop_daemon

  [ "$(count_lines "$wl_log" "wifia0 $weak")" -eq 5 ] ||
    fail "master: weak station deauthenticated $(count_lines "$wl_log" "wifia0 $weak") times, want 5"
  [ "$(grep -c "$fair" "$wl_log")" -eq 0 ] || fail "master: the station at the bound was deauthenticated"
  [ "$(wc -l <"$wl_log")" -eq 5 ] || fail "master: unexpected wl calls"
  grep -Eq "M=$weak T=-?[0-9]+\$" "$root/daemon.out" || fail "master: the weak station never reached the protect list"
  grep -q "Corvane_process_alone_roam: run command=wl -i wifia0 deauthenticate $weak" \
    "$root/daemon.out" || fail "master: no command log line"

  local want
  want=$(printf 'runlet\t%s\tACTION=assoclist\tINF=master' "$build/wavelark-helper.sh")
  [ "$(trace_runs "$trace")" -ge 6 ] || fail "master: too few script runs"
  [ "$(grep -cvxF -- "$want" "$trace")" -eq 0 ] || fail "master: the interpreter got other arguments"
  [ "$failures" -eq 0 ] || show_logs
}

# --- slave without uplink ------------------------------------------------------------------
# slave_scenario ROLE INTERFACE: a station on wifia0 must be deauthenticated on INTERFACE.
slave_scenario() {
  local role=$1 iface=$2 before=$failures
  make_root "$role" || return
  local sta="aa:bb:cc:00:00:03"
  radio "$sta wifia0 60" "aa:bb:cc:00:00:04 wifig0 20"
  # No $root/var/run/BRIDGE-1.UP: the slave takes the no-uplink path and never searches.
  start_daemon "$role"
  if ! wait_for 20 at_least "$root/var/log/wl.log" "$iface $sta" 1; then
    fail "$role: no deauthentication on $iface"
    show_logs
    stop_daemon
    return
  fi
  stop_daemon
  [ "$(wc -l <"$root/var/log/wl.log")" -eq 1 ] || fail "$role: unexpected wl calls"
  grep -q "no WAN" "$root/daemon.out" || fail "$role: the no-uplink path was not taken"
  local want
  want=$(printf 'runlet\t%s\tACTION=assoclist\tINF=%s' "$build/wavelark-helper.sh" "$role")
  [ "$(grep -cvxF -- "$want" "$root/runlet.trace")" -eq 0 ] ||
    fail "$role: the interpreter got other arguments"
  [ "$failures" -eq "$before" ] || show_logs
}

master_scenario
slave_scenario slave wifia0.1
slave_scenario slave_ap wifia0

if [ "$failures" -ne 0 ]; then
  echo "standalone_test: $failures failure(s)"
  exit 1
fi
echo "standalone_test: passed"
