#!/usr/bin/env bash
# A group whose platform misbehaves under it: a master (ap0) and a slave (ap1) of ours, each in a
# network namespace of its own, and a second slave (ap2) started while the master's config tree
# hangs.
#
#  1. The driver queue is removed (as a driver reload does) and comes back: the master's
#     notification thread says it lost the queue, takes the new one within its 10 s retry, and a
#     driver report sent to the new queue is taken (an ATH= line).
#  2. Slave 1's helper script hangs: it is killed, with its children, after 10 s, and the next
#     cycle runs.
#  3. The master's quillstore is stopped (SIGSTOP) for 60 s: the master keeps cycling and opening
#     its listen windows (each cycle costs seconds), a slave that starts searching during the hang
#     is answered within 40 s, and after SIGCONT the group comes back: both slaves take the
#     master's merged list again.
#
# Needs root and network namespaces (skips otherwise). Every process and namespace is removed on
# every exit.
set -uo pipefail

src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/netns.sh
source "$src/scripts/lib/netns.sh"

wlk_group_skip_unless_ready
itest_need_cmd ipcs ipcrm

LT=2
HANG=60
STA=a2:5e:00:00:0a:01   # associated with slave 1, strong enough to stay

# shellcheck disable=SC2317  # called by the harness's cleanup
wlk_on_cleanup() {
  # A stopped quillstore would not take the TERM of the cleanup.
  [ -n "$(wlk_ap_quill_pid 0)" ] && kill -CONT "$(wlk_ap_quill_pid 0)" 2>/dev/null
  [ "$1" -eq 0 ] && return 0
  echo "----- ap0: the master's slave list"
  WAVELARK_ROOT="${WLK_AP_ROOT[0]}" timeout 5 "$WLK_BUILD_DIR/quillctl" \
    dump /runtime/corvane/slave_list 2>&1 | head -n 40
  wlk_show_logs 50
}

# The id of the message queue with AP i's key, from ipcs (empty when there is none).
queue_id() {
  local key
  key=$(wlk_queue_key "$1") || return 1
  ipcs -q | awk -v k="$key" '$1 == k { print $2 }'
}

wlk_group_init
wlk_group_create 3 || wlk_fail "cannot build the namespaces"

# Slave 1's helper script hangs once when asked to, leaving a child of its own behind it.
helper="$WLK_RUN_DIR/hanging-helper.sh"
cat >"$helper" <<EOF
#!/bin/sh
flag="\$WAVELARK_ROOT/var/run/hang-once"
if [ "\${ACTION:-}" = assoclist ] && [ -e "\$flag" ]; then
  rm -f "\$flag"
  sleep 600 &
  echo "\$!" >"\$WAVELARK_ROOT/var/run/hung-child"
  wait
fi
exec /bin/sh "$WLK_HELPER"
EOF

wlk_ap_config 0 master LISTENTIMEOUT=$LT
wlk_ap_config 1 slave LISTENTIMEOUT=$LT RSSI_BOUND=80 SCRIPT="$helper"
wlk_ap_config 2 slave LISTENTIMEOUT=$LT RSSI_BOUND=80
wlk_radio_set 1 "$STA" wifia0 50
wlk_ap_start 0 || wlk_fail "the master did not start"
wlk_ap_start 1 || wlk_fail "slave 1 did not start"
wlk_wait_log 1 "Found Master!!" 30 || wlk_fail "slave 1 did not find its master"
wlk_wait_log 0 "==group loop done==" 30 || wlk_fail "the master completed no group cycle"
wlk_say "group formed"

# --- 1. the driver queue goes and comes back ----------------------------------------------------
m0=$(wlk_log_mark 0)
echo "-60 1 $STA" | wlk_notify 0 - >/dev/null || wlk_fail "wlk-notify failed"
wlk_wait_since 0 "$m0" "ATH=$STA" 10 || wlk_fail "the master took no driver report"
old=$(queue_id 0)
[ -n "$old" ] || wlk_fail "the master's queue is not there"
ipcrm -q "$old" || wlk_fail "cannot remove the queue"
wlk_wait_since 0 "$m0" "notify_thread: message queue gone, getting it again every 10 s" 5 ||
  wlk_fail "the notification thread did not notice that its queue is gone"
wlk_wait_since 0 "$m0" "notify_thread: receiving from message queue" 15 ||
  wlk_fail "the notification thread did not take the new queue within its retry"
new=$(queue_id 0)
if [ -z "$new" ] || [ "$new" = "$old" ]; then wlk_fail "no new queue (old $old, now '$new')"; fi
[ "$(wlk_count_since 0 "$m0" "notify_thread: receiving from message queue $new")" -eq 1 ] ||
  wlk_fail "the thread names another queue than $new: $(wlk_log_since 0 "$m0" | grep -F notify_thread)"
echo "-61 1 $STA" | wlk_notify 0 - >/dev/null || wlk_fail "wlk-notify failed"
wlk_wait_since 0 "$m0" "ATH=$STA" 10 2 || wlk_fail "a report sent to the new queue was not taken"
wlk_say "1. queue $old removed; the master receives from queue $new"

# --- 2. a helper script that hangs --------------------------------------------------------------
m1=$(wlk_log_mark 1)
root1=${WLK_AP_ROOT[1]}
: >"$root1/var/run/hang-once"
wlk_wait_path "$root1/var/run/hung-child" 20 || wlk_fail "slave 1 did not run its helper script"
hung_at=$SECONDS
child=$(cat "$root1/var/run/hung-child")
wlk_wait_since 1 "$m1" "run_script: helper script did not end within 10 s, killed" 20 ||
  wlk_fail "the hanging helper script was not killed"
took=$((SECONDS - hung_at))
((took >= 9 && took <= 13)) || wlk_fail "the helper script was killed after $took s, not 10"
# Killed, the child is at most a zombie waiting for a parent that reaps orphans.
sleep 0.5
state=$(ps -o stat= -p "$child" || true)
[ -z "$state" ] || [ "${state:0:1}" = Z ] || wlk_fail "the hung script's child outlived it ($state)"
m1=$(wlk_log_mark 1)
wlk_wait_since 1 "$m1" "loop done==" $((2 * LT + 3)) ||
  wlk_fail "no cycle ran after the script was killed"
wlk_say "2. the hanging helper script was killed after $took s with its child; the cycles go on"

# --- 3. the master's config tree hangs ------------------------------------------------------------
m0=$(wlk_log_mark 0)
quill=$(wlk_ap_quill_pid 0)
kill -STOP "$quill" || wlk_fail "cannot stop the master's quillstore"
stopped_at=$SECONDS
wlk_say "the master's quillstore is stopped"
wlk_ap_start 2 || wlk_fail "slave 2 did not start"
wlk_wait_log 2 "Found Master!!" 40 || wlk_fail "slave 2 was not answered within 40 s of the hang"
wlk_say "slave 2, started during the hang, was answered after $((SECONDS - stopped_at)) s"
sleep $((HANG - (SECONDS - stopped_at)))
kill -CONT "$quill"
hang_cycles=$(wlk_count_since 0 "$m0" "loop done==")
gave_up=$(wlk_count_since 0 "$m0" "giving up on the tree for this cycle")
wlk_say "quillstore continued: $hang_cycles master cycles in the ${HANG} s hang," \
  "$gave_up of them gave up on the tree"
((hang_cycles >= 3)) || wlk_fail "the master ran $hang_cycles cycles in $HANG s of a hung config tree"
((gave_up >= 1)) || wlk_fail "the master never gave up on the hung tree for a cycle"
# The master's log has a time stamp on every line: no two cycle ends of the hang more than 30 s
# apart.
gap=$(wlk_log_since 0 "$m0" | grep -F "loop done==" | sed -n 's/^\[\([0-9-]* [0-9:]*\)\].*/\1/p' |
  while read -r d t; do date -u -d "$d $t" +%s; done |
  awk 'NR > 1 && $1 - p > g { g = $1 - p } { p = $1 } END { print g + 0 }')
((gap <= 30)) || wlk_fail "a master cycle took $gap s during the hang"

m0=$(wlk_log_mark 0)
m1=$(wlk_log_mark 1)
m2=$(wlk_log_mark 2)
wlk_wait_since 0 "$m0" "==group loop done==" 60 || wlk_fail "the master did not return to group mode"
wlk_wait_since 1 "$m1" "slave_cb: recv DATA_SYN" 60 || wlk_fail "slave 1 is not back in the group"
wlk_wait_since 2 "$m2" "slave_cb: recv DATA_SYN" 60 || wlk_fail "slave 2 is not in the group"
wlk_say "3. after SIGCONT both slaves take the master's merged list again" \
  "(longest cycle of the hang ${gap} s)"

for i in 0 1 2; do wlk_ap_daemon_running "$i" || wlk_fail "ap$i is no longer running"; done
echo "faults test passed in $((SECONDS - WLK_STARTED)) s"
