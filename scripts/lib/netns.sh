# shellcheck shell=bash
# A small group of access points on one machine, each in a network namespace of its own.
#
#   source scripts/lib/netns.sh
#   wlk_group_init                   # work directory, names for this run, exit trap
#   wlk_group_create 3               # hub + ap0..ap2, each with its own WAVELARK_ROOT tree
#   wlk_ap_config 0 master RSSI_BOUND=70 LISTENTIMEOUT=2
#   wlk_ap_start 0                   # quillstore, then the daemon
#   ...
#   (the exit trap removes every namespace and ends every process started here)
#
# Functions (i is the access point's index):
#   wlk_group_can_run                 prints why this machine cannot run a group, or returns 0
#   wlk_group_missing_programs        prints the programs missing from the build, or returns 0
#   wlk_group_skip_unless_ready       for tests: exits 77 with the reason when either says no
#   wlk_group_init, wlk_group_create N, wlk_group_cleanup [STATUS] (also run by the trap; the
#                                     work directory goes at exit)
#   wlk_ap_config i ROLE [KEY=VALUE...]   writes the daemon's configuration file
#   wlk_ap_start i, wlk_ap_start_quillstore i, wlk_ap_start_daemon i, wlk_ap_stop_daemon i,
#   wlk_ap_daemon_running i
#   wlk_ap_exec i CMD...              runs a command in the AP's namespace and environment
#   wlk_ap_spawn i OUTFILE CMD...     the same in the background; its pid in WLK_LAST_PID
#   wlk_quillctl i ARGS...            quillctl against the AP's config tree
#   wlk_notify i ARGS...              wlk-notify to the AP's driver queue ("-" reads stdin)
#   wlk_radio_set i MAC BAND RSSI, wlk_radio_del i MAC, wlk_radio_has i MAC
#                                     the AP's simulated radio (under wl's lock)
#   wlk_ap_uplink i up|down           the uplink flag file
#   wlk_ap_log i, wlk_ap_log_path i, wlk_log_count i TEXT, wlk_wait_log i TEXT [TIMEOUT [COUNT]]
#   wlk_file_count FILE TEXT, wlk_wait_file FILE TEXT [TIMEOUT [COUNT]]
#   wlk_log_mark i                    a mark in AP i's daemon log (its line count; log mode v)...
#   wlk_log_since i MARK, wlk_count_since i MARK TEXT, wlk_wait_since i MARK TEXT [TIMEOUT
#                                     [COUNT]]   ...and what came after it
#   wlk_ap_quill_pid i                the pid of AP i's quillstore
#   wlk_queue_key i                   the key of AP i's driver queue
#   wlk_track_pid PID                 a background process of the caller's, ended by the cleanup
#                                     before the access points
#   wlk_stop_pid PID                  TERM, up to two seconds of grace, KILL, wait
#   wlk_on_cleanup STATUS             optional hook the caller defines; runs first in the cleanup
#   wlk_show_logs LINES               the last LINES of every AP's daemon log, and its wl.log
#   wlk_start_reporter, wlk_report i LINE, wlk_no_reports
#                                     driver reports to every AP once a second
#   wlk_say TEXT..., wlk_fail TEXT... a progress line with the seconds since wlk_group_init; a
#                                     failure line, then exit 1
# Arrays per AP: WLK_AP_NS, WLK_AP_ROOT, WLK_AP_IP, WLK_AP_MAC, WLK_AP_CONF, WLK_AP_DAEMON_PID.
#
# Layout. A "hub" namespace holds a bridge (br0); AP i has a namespace of its own joined to the
# bridge by a veth pair whose AP side is called br0 as well and carries 10.77.<octet>.<i+1>/24.
# The addresses exist only inside these namespaces, and the hub has no link to anything else, so
# no datagram of the group ever reaches the host's network. Namespace names carry the shell's
# pid, so two runs never meet.
#
# Every AP has a root directory ($WLK_AP_ROOT[i]) that the daemon and the platform tools use as
# WAVELARK_ROOT: usr/sbin/runlet, usr/bin/{wl,quillctl} (the AP's PATH directory), var/run
# (quillstore_sock, the uplink flag BRIDGE-1.UP, radio_stations), var/tmp (debug logs), var/log
# (wl.log, the daemon's and quillstore's output), var/msgid (key of the driver queue), etc/.
#
# Needs root and `ip netns`; wlk_group_can_run says whether this machine can (and why not).
#
# The skip, the work directory and the exit trap are those of scripts/lib/itest.sh (sourced
# here): the group's cleanup is one step of that trap, so a test's own clean-up steps and tracked
# processes share the one trap with it.
#
# Settings (environment, read by wlk_group_init):
#   WLK_BUILD_DIR   directory of the built programs (default: <repo>/build)
#   WLK_HELPER      helper script the daemons run (default: $WLK_BUILD_DIR/wavelark-helper.sh)
#   WLK_NET_OCTET   third octet of the group's addresses (default 77 -> 10.77.77.x)
#   WLK_LOGMODE     "v": the daemon writes its log to standard output, kept whole in
#                   var/log/wavelark.log (default); "l": the rotating files under var/tmp
#   WLK_KEEP        1: keep the work directory after cleanup (for a post-mortem)
#   WLK_WORK_PARENT where the work directory is made (default: $TMPDIR or /tmp)

WLK_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/itest.sh
source "$WLK_LIB_DIR/itest.sh"

declare -a WLK_AP_NS=() WLK_AP_ROOT=() WLK_AP_IP=() WLK_AP_MAC=() WLK_AP_CONF=()
declare -a WLK_AP_DAEMON_PID=() WLK_AP_QUILL_PID=()
declare -a WLK_EXTRA_PIDS=()
WLK_HUB_NS=""
WLK_RUN_DIR=""
WLK_NS_PREFIX=""
WLK_AP_COUNT=0
WLK_CLEANED=0

# Prints why this machine cannot run a group (and returns 1), or returns 0.
wlk_group_can_run() { itest_netns_problem; }

# Prints the names of the built programs that are missing (and returns 1), or returns 0.
wlk_group_missing_programs() {
  local missing
  missing=$(itest_missing_programs wavelark quillstore quillctl runlet wl wlk-notify) || true
  [ -r "${WLK_HELPER:-$WLK_BUILD_DIR/wavelark-helper.sh}" ] || missing+=" wavelark-helper.sh"
  missing=${missing# }
  [ -z "$missing" ] || { echo "$missing"; return 1; }
}

# For tests: ends the calling script with status 77 (skipped) and the reason when a group cannot
# run on this machine or the programs are not built.
wlk_group_skip_unless_ready() {
  local why
  why=$(wlk_group_can_run) || itest_skip "$why"
  why=$(wlk_group_missing_programs) || itest_skip "not built in $WLK_BUILD_DIR: $why"
}

# Creates the work directory, picks this run's names and adds the group's cleanup to the exit
# trap.
wlk_group_init() {
  WLK_BUILD_DIR=$(cd "$WLK_BUILD_DIR" && pwd)
  WLK_HELPER=${WLK_HELPER:-$WLK_BUILD_DIR/wavelark-helper.sh}
  WLK_NET_OCTET=${WLK_NET_OCTET:-77}
  WLK_LOGMODE=${WLK_LOGMODE:-v}
  itest_workdir wlkgroup
  WLK_RUN_DIR=$ITEST_DIR
  WLK_NS_PREFIX="wlk$$"
  WLK_CLEANED=0
  WLK_STARTED=$SECONDS
  # shellcheck disable=SC2016  # evaluated at exit
  itest_on_exit 'wlk_group_cleanup "$ITEST_STATUS"'
}

# ftok(path, 0x111): the key of an AP's driver queue.
wlk_ftok() { itest_queue_key "$1"; }

# Ends a process: TERM, up to two seconds of grace, then KILL.
wlk_stop_pid() { itest_stop_pid "$1"; }

# Removes every namespace and ends every process made by this run; STATUS (default: the last
# command's) is what wlk_on_cleanup is told. Safe to call twice, and under set -e: no step of it
# may end the shell early. The work directory is left to the exit trap (WLK_KEEP keeps it).
wlk_group_cleanup() {
  local status=${1:-$?}
  if [ "$WLK_CLEANED" = 1 ]; then return "$status"; fi
  WLK_CLEANED=1
  if declare -F wlk_on_cleanup >/dev/null; then
    wlk_on_cleanup "$status" || true
  fi
  local i pid ns key
  # The caller's programs first: they may be feeding the access points.
  for pid in "${WLK_EXTRA_PIDS[@]}"; do wlk_stop_pid "$pid"; done
  for i in "${!WLK_AP_DAEMON_PID[@]}"; do wlk_stop_pid "${WLK_AP_DAEMON_PID[$i]:-}"; done
  for i in "${!WLK_AP_QUILL_PID[@]}"; do wlk_stop_pid "${WLK_AP_QUILL_PID[$i]:-}"; done
  # Whatever still runs inside our namespaces (a helper script caught mid-cycle) was started by
  # this run as well.
  for ns in "${WLK_AP_NS[@]}" "$WLK_HUB_NS"; do
    [ -n "$ns" ] || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  for i in "${!WLK_AP_ROOT[@]}"; do
    if key=$(wlk_ftok "${WLK_AP_ROOT[$i]}/var/msgid"); then ipcrm -Q "$key" 2>/dev/null || true; fi
  done
  for ns in "${WLK_AP_NS[@]}" "$WLK_HUB_NS"; do
    if [ -n "$ns" ]; then ip netns del "$ns" 2>/dev/null || true; fi
  done
  return "$status"
}

# Builds the hub and N access points (namespaces, links, addresses, root trees).
wlk_group_create() {
  local n=$1 i
  [ -n "$WLK_RUN_DIR" ] || { echo "wlk_group_create: call wlk_group_init first" >&2; return 1; }
  WLK_HUB_NS="${WLK_NS_PREFIX}hub"
  ip netns add "$WLK_HUB_NS" || return 1
  ip -n "$WLK_HUB_NS" link set lo up
  ip -n "$WLK_HUB_NS" link add br0 type bridge || return 1
  ip -n "$WLK_HUB_NS" link set br0 up
  for ((i = 0; i < n; i++)); do
    wlk_ap_create "$i" || return 1
  done
  # shellcheck disable=SC2034  # read by the scripts that source this library
  WLK_AP_COUNT=$n
}

wlk_ap_create() {
  local i=$1 ns="${WLK_NS_PREFIX}ap$1" root="$WLK_RUN_DIR/ap$1"
  WLK_AP_NS[i]=$ns
  WLK_AP_ROOT[i]=$root
  WLK_AP_IP[i]="10.77.$WLK_NET_OCTET.$((i + 1))"
  WLK_AP_MAC[i]=$(printf '02:77:%02x:00:00:%02x' "$((WLK_NET_OCTET & 0xff))" "$((i + 1))")
  ip netns add "$ns" || return 1
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 2>/dev/null || true
  # The AP side is created in the hub and moved into the AP's namespace under its final name.
  ip -n "$WLK_HUB_NS" link add "v$i" type veth peer name br0 netns "$ns" || return 1
  ip -n "$WLK_HUB_NS" link set "v$i" master br0 up
  ip -n "$ns" link set br0 address "${WLK_AP_MAC[$i]}"
  ip -n "$ns" addr add "${WLK_AP_IP[$i]}/24" brd + dev br0
  ip -n "$ns" link set br0 up

  mkdir -p "$root"/usr/sbin "$root"/usr/bin "$root"/var/run "$root"/var/tmp "$root"/var/log \
    "$root"/etc
  ln -sf "$WLK_BUILD_DIR/runlet" "$root/usr/sbin/runlet"
  ln -sf "$WLK_BUILD_DIR/wl" "$root/usr/bin/wl"
  ln -sf "$WLK_BUILD_DIR/quillctl" "$root/usr/bin/quillctl"
  : >"$root/var/msgid"
  : >"$root/var/run/radio_stations"
  : >"$root/var/log/wl.log"
  # The uplink is up unless a test says otherwise.
  : >"$root/var/run/BRIDGE-1.UP"
}

# Runs a command inside AP i's namespace with the AP's environment.
wlk_ap_exec() {
  local i=$1
  shift
  ip netns exec "${WLK_AP_NS[$i]}" env WAVELARK_ROOT="${WLK_AP_ROOT[$i]}" \
    PATH="${WLK_AP_ROOT[$i]}/usr/bin:$PATH" "$@"
}

# Starts a command in the background inside AP i's namespace, output appended to a file. The
# subshell replaces itself with the command, so $! (WLK_LAST_PID) is the command's own pid.
wlk_ap_spawn() {
  local i=$1 out=$2
  shift 2
  (exec ip netns exec "${WLK_AP_NS[$i]}" env WAVELARK_ROOT="${WLK_AP_ROOT[$i]}" \
    PATH="${WLK_AP_ROOT[$i]}/usr/bin:$PATH" "$@" >>"$out" 2>&1 </dev/null) &
  WLK_LAST_PID=$!
}

# quillctl against AP i's config tree.
wlk_quillctl() {
  local i=$1
  shift
  WAVELARK_ROOT="${WLK_AP_ROOT[$i]}" "$WLK_BUILD_DIR/quillctl" "$@"
}

# Writes AP i's configuration file. ROLE is master, slave or slave_ap; further KEY=VALUE
# arguments are added or replace the defaults.
wlk_ap_config() {
  local i=$1 role=$2
  shift 2
  local conf="${WLK_AP_ROOT[$i]}/etc/wavelark.conf" kv key
  local -A values=(
    [INTERFACE]=br0 [SCRIPT]="$WLK_HELPER" [ROLE]="$role" [SSID]=wavelark-sim
    [RSSI_BOUND]=75 [BINDPORT]=64512 [LISTENTIMEOUT]=3 [CONNECT_MAC]="${WLK_AP_MAC[$i]}"
  )
  local order=(INTERFACE SCRIPT ROLE SSID RSSI_BOUND BINDPORT LISTENTIMEOUT CONNECT_MAC)
  for kv in "$@"; do
    key=${kv%%=*}
    [ -n "${values[$key]+x}" ] || order+=("$key")
    values[$key]=${kv#*=}
  done
  {
    echo "# access point $i of run $WLK_NS_PREFIX"
    for key in "${order[@]}"; do echo "$key=${values[$key]}"; done
  } >"$conf"
  WLK_AP_CONF[i]=$conf
}

# Waits (bounded) until a path exists.
wlk_wait_path() {
  local path=$1 timeout=${2:-10} waited=0
  while [ ! -e "$path" ]; do
    if ((waited >= timeout * 10)); then return 1; fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

wlk_ap_start_quillstore() {
  local i=$1 root=${WLK_AP_ROOT[$1]}
  rm -f "$root/var/run/quillstore_sock"
  wlk_ap_spawn "$i" "$root/var/log/quillstore.log" "$WLK_BUILD_DIR/quillstore"
  WLK_AP_QUILL_PID[i]=$WLK_LAST_PID
  if ! wlk_wait_path "$root/var/run/quillstore_sock" 10; then
    echo "ap$i: quillstore did not open its socket (see $root/var/log/quillstore.log)" >&2
    return 1
  fi
}

# The daemon's log: the file a test reads, whichever log mode runs.
wlk_ap_log() {
  if [ "$WLK_LOGMODE" = l ]; then
    cat "${WLK_AP_ROOT[$1]}/var/tmp/wlk_comm_log2" "${WLK_AP_ROOT[$1]}/var/tmp/wlk_comm_log1" \
      2>/dev/null
  else
    cat "${WLK_AP_ROOT[$1]}/var/log/wavelark.log" 2>/dev/null
  fi
}

wlk_ap_log_path() { echo "${WLK_AP_ROOT[$1]}/var/log/wavelark.log"; }

wlk_ap_start_daemon() {
  local i=$1 root=${WLK_AP_ROOT[$1]}
  [ -n "${WLK_AP_CONF[$i]:-}" ] || { echo "ap$i: no configuration written" >&2; return 1; }
  # The daemon flushes standard output after each log entry, so the file stays current for the
  # readers that poll it. (No stdbuf: its preloaded library upsets sanitizer builds.)
  wlk_ap_spawn "$i" "$root/var/log/wavelark.log" "$WLK_BUILD_DIR/wavelark" "-$WLK_LOGMODE" \
    -c "${WLK_AP_CONF[$i]:-}"
  WLK_AP_DAEMON_PID[i]=$WLK_LAST_PID
}

wlk_ap_stop_daemon() {
  wlk_stop_pid "${WLK_AP_DAEMON_PID[$1]:-}"
  WLK_AP_DAEMON_PID[$1]=""
}

wlk_ap_daemon_running() {
  local pid=${WLK_AP_DAEMON_PID[$1]:-}
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

# quillstore (when it does not run yet), then the daemon.
wlk_ap_start() {
  local i=$1
  if [ -z "${WLK_AP_QUILL_PID[$i]:-}" ] || ! kill -0 "${WLK_AP_QUILL_PID[$i]:-}" 2>/dev/null; then
    wlk_ap_start_quillstore "$i" || return 1
  fi
  wlk_ap_start_daemon "$i"
}

# Starts a background command of the caller's, ended by the cleanup.
wlk_track_pid() { WLK_EXTRA_PIDS+=("$1"); }

# Number of lines of AP i's daemon log that contain the fixed text.
wlk_log_count() {
  wlk_ap_log "$1" | grep -cF -- "$2"
}

# Waits until AP i's daemon log holds at least COUNT lines with the fixed text. Polls five times
# a second, for at most TIMEOUT seconds.
wlk_wait_log() {
  local i=$1 text=$2 timeout=${3:-30} count=${4:-1} t=0
  while (($(wlk_log_count "$i" "$text") < count)); do
    if ((t >= timeout * 5)); then return 1; fi
    sleep 0.2
    t=$((t + 1))
  done
}

# Number of lines of a file with the fixed text (0 for a missing file).
wlk_file_count() {
  if [ -e "$1" ]; then grep -cF -- "$2" "$1"; else echo 0; fi
}

# Waits until FILE holds at least COUNT lines with the fixed text.
wlk_wait_file() {
  local file=$1 text=$2 timeout=${3:-30} count=${4:-1} t=0
  while (($(wlk_file_count "$file" "$text") < count)); do
    if ((t >= timeout * 5)); then return 1; fi
    sleep 0.2
    t=$((t + 1))
  done
}

# Appends (or replaces) a station line "MAC BAND RSSI" in AP i's simulated radio, under the lock
# that wl takes when it removes a station.
wlk_radio_set() {
  local i=$1 mac=$2 band=$3 rssi=$4 radio="${WLK_AP_ROOT[$1]}/var/run/radio_stations"
  (
    flock 9
    { grep -viF -- "$mac" "$radio" 2>/dev/null || true; echo "$mac $band $rssi"; } >"$radio.tmp.$$"
    mv "$radio.tmp.$$" "$radio"
  ) 9>"$radio.lock"
}

wlk_radio_del() {
  local i=$1 mac=$2 radio="${WLK_AP_ROOT[$1]}/var/run/radio_stations"
  (
    flock 9
    { grep -viF -- "$mac" "$radio" 2>/dev/null || true; } >"$radio.tmp.$$"
    mv "$radio.tmp.$$" "$radio"
  ) 9>"$radio.lock"
}

# The uplink flag the slaves test each cycle: "up" creates it, "down" removes it.
wlk_ap_uplink() {
  local flag="${WLK_AP_ROOT[$1]}/var/run/BRIDGE-1.UP"
  case "$2" in
    up) : >"$flag" ;;
    down) rm -f "$flag" ;;
    *) echo "wlk_ap_uplink: up or down" >&2; return 2 ;;
  esac
}

wlk_radio_has() { grep -qiF -- "$2" "${WLK_AP_ROOT[$1]}/var/run/radio_stations" 2>/dev/null; }

# Sends driver reports "RSSI BAND MAC" (lines on stdin) to AP i's queue.
wlk_notify() {
  local i=$1
  shift
  wlk_ap_exec "$i" "$WLK_BUILD_DIR/wlk-notify" "$@"
}

# Marks in a daemon's log (log mode v): a line count taken before a step, so that a check reads
# only the lines the step caused.
wlk_log_mark() { wc -l <"$(wlk_ap_log_path "$1")"; }
wlk_log_since() { tail -n +"$(($2 + 1))" "$(wlk_ap_log_path "$1")"; }
# grep -c reads all its input: grep -q in a pipeline would fail it with SIGPIPE under pipefail.
wlk_count_since() { wlk_log_since "$1" "$2" | grep -cF -- "$3"; }
# Waits until AP i's log holds COUNT lines with the text after the mark; polls five times a second
# for at most TIMEOUT seconds.
wlk_wait_since() {
  local i=$1 m=$2 text=$3 timeout=${4:-30} count=${5:-1} t=0
  while (($(wlk_count_since "$i" "$m" "$text") < count)); do
    if ((t >= timeout * 5)); then return 1; fi
    sleep 0.2
    t=$((t + 1))
  done
}

wlk_ap_quill_pid() { echo "${WLK_AP_QUILL_PID[$1]:-}"; }
wlk_queue_key() { wlk_ftok "${WLK_AP_ROOT[$1]}/var/msgid"; }

# A test's progress line, with the seconds since wlk_group_init; a failure line, then exit 1.
wlk_say() { printf '[%3ds] %s\n' "$((SECONDS - ${WLK_STARTED:-0}))" "$*"; }
wlk_fail() {
  echo "FAIL: $*"
  exit 1
}

# For a failure report: the last LINES lines of the daemon log of every AP that has one, and the
# AP's wl.log when there is one.
wlk_show_logs() {
  local lines=$1 i
  for i in "${!WLK_AP_ROOT[@]}"; do
    [ -s "$(wlk_ap_log_path "$i")" ] || continue
    echo "----- ap$i: last lines of the daemon log"
    tail -n "$lines" "$(wlk_ap_log_path "$i")" 2>/dev/null
    [ -s "${WLK_AP_ROOT[$i]}/var/log/wl.log" ] || continue
    echo "----- ap$i: wl.log"
    cat "${WLK_AP_ROOT[$i]}/var/log/wl.log"
  done
}

# Driver reports, once a second, to every AP i of the lines in $WLK_RUN_DIR/reports.ap<i>
# (wlk_report i LINE sets them; wlk_no_reports stops them all). The loop is a tracked process.
wlk_start_reporter() {
  local i
  (
    while :; do
      for i in "${!WLK_AP_ROOT[@]}"; do
        [ -s "$WLK_RUN_DIR/reports.ap$i" ] && wlk_notify "$i" - <"$WLK_RUN_DIR/reports.ap$i"
      done
      sleep 1
    done
  ) &
  wlk_track_pid $!
}
wlk_report() { echo "$2" >"$WLK_RUN_DIR/reports.ap$1"; }
wlk_no_reports() { rm -f "$WLK_RUN_DIR"/reports.ap*; }
