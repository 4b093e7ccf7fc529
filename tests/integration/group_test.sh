#!/usr/bin/env bash
# The whole group on real processes: a master and two slaves, each in a network namespace of its
# own with its own quillstore, helper script, wl and driver queue, a short listen time.
#
#  1. The road of one station: associated with slave 2 on wifia0 and heard much better by the
#     master, it is disconnected by slave 2 on wifia0.1, and by nobody else.
#  2. A station weaker than slave 1's announced threshold is disconnected by slave 1 each time it
#     comes back, five times in a series, and then left alone (protected at slave 1).
#  3. The master stops: each slave counts its master out, clears its group tables, applies the
#     stand-alone rule (the protected station stays protected), and finds the master again when
#     it returns.
#  4. Both slaves stop: the master falls back to the stand-alone rule, clears its tables once,
#     runs stand-alone cycles, and returns to group mode when the slaves come back.
#
# Waits are bounded polls of the logs; every namespace and process is removed on any exit.
set -uo pipefail

src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/netns.sh
source "$src/scripts/lib/netns.sh"

wlk_group_skip_unless_ready

LT=2
STA_ROAD=a2:5e:00:00:07:01    # station of part 1
STA_WEAK=a2:5e:00:00:07:02    # station of part 2

# On failure: what each access point did last.
wlk_on_cleanup() {
  [ "$1" -eq 0 ] || wlk_show_logs 40
}

has_since() { (($(wlk_count_since "$@") > 0)); }
has_since_re() { (($(wlk_log_since "$1" "$2" | grep -cE -- "$3") > 0)); }
wl_count() { wlk_file_count "${WLK_AP_ROOT[$1]}/var/log/wl.log" "$2"; }

# A station that associates again with AP i whenever it was disconnected there.
start_returning() {
  local i=$1 mac=$2 band=$3 rssi=$4
  (
    while :; do
      wlk_radio_has "$i" "$mac" || wlk_radio_set "$i" "$mac" "$band" "$rssi"
      sleep 0.2
    done
  ) &
  returning_pid=$!
  wlk_track_pid "$returning_pid"
}

wlk_group_init
wlk_group_create 3 || wlk_fail "cannot build the namespaces"
wlk_ap_config 0 master LISTENTIMEOUT=$LT RSSI_BOUND=75
wlk_ap_config 1 slave LISTENTIMEOUT=$LT RSSI_BOUND=80
wlk_ap_config 2 slave LISTENTIMEOUT=$LT RSSI_BOUND=80
for i in 0 1 2; do wlk_ap_start "$i" || wlk_fail "ap$i did not start"; done
wlk_wait_log 1 "Found Master!!" 40 || wlk_fail "slave 1 did not find its master"
wlk_wait_log 2 "Found Master!!" 40 || wlk_fail "slave 2 did not find its master"
wlk_say "group formed"
wlk_start_reporter

# The master's index of an access point: its entry in the master's slave list.
slave_index() {
  local k mac
  for k in 1 2 3 4; do
    mac=$(wlk_quillctl 0 get "/runtime/corvane/slave_list/entry:$k/mac")
    [ "${mac,,}" = "${WLK_AP_MAC[$1]}" ] && { echo "$k"; return 0; }
  done
  return 1
}

# --- 1. the road of one station -------------------------------------------------------------
m0=$(wlk_log_mark 0)
wlk_report 0 "-50 1 $STA_ROAD"
wlk_report 2 "-70 1 $STA_ROAD"
wlk_radio_set 2 "$STA_ROAD" wifia0 70
wlk_wait_file "${WLK_AP_ROOT[2]}/var/log/wl.log" "wifia0.1 $STA_ROAD" 40 ||
  wlk_fail "slave 2 did not disconnect the station that the master hears better"
wlk_say "slave 2 disconnected the station heard better by the master"
wlk_no_reports
k2=$(slave_index 2) || wlk_fail "slave 2 is not in the master's slave list"
has_since 0 "$m0" "M=$STA_ROAD B=wifia0 R=BetterP.R." ||
  wlk_fail "the master's deauth list does not give the better-AP reason"
has_since_re 0 "$m0" "M=$STA_ROAD B=wifia0 R=[0-9]+ F=$k2 T=0$" ||
  wlk_fail "the master's better table has no entry from slave $k2 to the master"
grep -qF "Corvane_process_run_decision: run command=wl -i wifia0.1 deauthenticate $STA_ROAD" \
  "$(wlk_ap_log_path 2)" || wlk_fail "slave 2 did not log its run command"
wlk_radio_has 2 "$STA_ROAD" && wlk_fail "wl left the station in slave 2's radio"
# Two more group cycles: nobody else runs wl for it.
m0=$(wlk_log_mark 0)
wlk_wait_since 0 "$m0" "==group loop done==" 20 2 || wlk_fail "the master's group cycles stopped"
[ "$(wl_count 0 "$STA_ROAD")" -eq 0 ] || wlk_fail "the master ran wl for slave 2's station"
[ "$(wl_count 1 "$STA_ROAD")" -eq 0 ] || wlk_fail "slave 1 ran wl for slave 2's station"
[ "$(wl_count 2 "$STA_ROAD")" -eq 1 ] || wlk_fail "slave 2 ran wl more than once for the station"
wlk_say "part 1 passed"

# --- 2. below the slave's threshold, five times, then protected --------------------------------
m0=$(wlk_log_mark 0)
start_returning 1 "$STA_WEAK" wifia0 85
wlk_wait_file "${WLK_AP_ROOT[1]}/var/log/wl.log" "wifia0.1 $STA_WEAK" 60 5 ||
  wlk_fail "slave 1 did not disconnect its weak station five times (got $(wl_count 1 "$STA_WEAK"))"
wlk_say "slave 1 disconnected its weak station five times"
has_since 0 "$m0" "M=$STA_WEAK B=wifia0 R=threshold" ||
  wlk_fail "the master's deauth list does not give the threshold reason"
m0=$(wlk_log_mark 0)
wlk_wait_since 0 "$m0" "==group loop done==" 30 4 || wlk_fail "the master's group cycles stopped"
[ "$(wl_count 1 "$STA_WEAK")" -eq 5 ] ||
  wlk_fail "the protected station was disconnected again ($(wl_count 1 "$STA_WEAK") times)"
grep -qF "M=$STA_WEAK T=" "$(wlk_ap_log_path 1)" || wlk_fail "slave 1 does not list it as protected"
k1=$(slave_index 1) || wlk_fail "slave 1 is not in the master's slave list"
has_since 0 "$m0" "M=$STA_WEAK F=$k1" ||
  wlk_fail "the master's protect table does not hold slave $k1's station"
if [ "$(wl_count 0 "$STA_WEAK")" -ne 0 ] || [ "$(wl_count 2 "$STA_WEAK")" -ne 0 ]; then
  wlk_fail "an access point other than slave 1 ran wl for its station"
fi
wlk_say "part 2 passed"

# --- 3. the master stops ----------------------------------------------------------------------
m1=$(wlk_log_mark 1)
m2=$(wlk_log_mark 2)
wlk_ap_stop_daemon 0
wlk_say "master stopped"
for i in 1 2; do
  m=$m1
  [ "$i" = 2 ] && m=$m2
  wlk_wait_since "$i" "$m" "No connect to Master" 30 ||
    wlk_fail "slave $i did not notice that its master is gone"
  wlk_wait_since "$i" "$m" "main: apply stand alone rule" 40 ||
    wlk_fail "slave $i did not fall back to the stand-alone rule"
  # Its alive count ran out after the listen windows of four group cycles at most.
  n=$(wlk_log_since "$i" "$m" | sed '/No connect to Master/q' | grep -c "==group loop done==")
  ((n >= 1 && n <= 5)) || wlk_fail "slave $i ran $n group cycles without its master"
  zeros=$(wlk_log_since "$i" "$m" | grep -A1 -F "Dump all mac list:" | grep -cx '\[.*\]00:00:00:00:00:00')
  ((zeros > 0)) ||
    wlk_fail "slave $i did not empty its all-mac list"
  for node in slave_list others_assoc better_assoc; do
    [ -z "$(wlk_quillctl "$i" dump "/runtime/corvane/$node")" ] ||
      wlk_fail "slave $i kept /runtime/corvane/$node after leaving group mode"
  done
done
wlk_say "both slaves run stand-alone with cleared group tables"
# Slave 1's station is still protected: two stand-alone cycles leave it alone.
m1=$(wlk_log_mark 1)
wlk_wait_since 1 "$m1" "==alone loop done==" 60 2 || wlk_fail "slave 1 stopped its stand-alone cycles"
[ "$(wl_count 1 "$STA_WEAK")" -eq 5 ] ||
  wlk_fail "the stand-alone rule disconnected the protected station"
# The station goes away: a restarted slave 1 would not know it as protected.
wlk_stop_pid "$returning_pid"
wlk_radio_del 1 "$STA_WEAK"
m1=$(wlk_log_mark 1)
m2=$(wlk_log_mark 2)
wlk_ap_start_daemon 0
wlk_wait_since 1 "$m1" "Found Master!!" 60 || wlk_fail "slave 1 did not find the returning master"
wlk_wait_since 2 "$m2" "Found Master!!" 60 || wlk_fail "slave 2 did not find the returning master"
wlk_say "part 3 passed: both slaves found the master again"

# --- 4. the slaves stop -----------------------------------------------------------------------
m0=$(wlk_log_mark 0)
wlk_wait_since 0 "$m0" "==group loop done==" 30 || wlk_fail "the master did not return to group mode"
m0=$(wlk_log_mark 0)
wlk_ap_stop_daemon 1
wlk_ap_stop_daemon 2
wlk_say "slaves stopped"
# Five requests of five seconds to each slave before they count as silent.
wlk_wait_since 0 "$m0" "apply stand alone rule" 120 || wlk_fail "the master did not fall back"
wlk_wait_since 0 "$m0" "==alone loop done==" 30 3 || wlk_fail "the master stopped its stand-alone cycles"
after=$(wlk_log_since 0 "$m0" | sed -n '/apply stand alone rule/,$p')
[ "$(grep -cF "Dump all mac list:" <<<"$after")" -eq 1 ] ||
  wlk_fail "the master did not clear its group tables exactly once"
(($(grep -A1 -F "Dump all mac list:" <<<"$after" | grep -cx '\[.*\]00:00:00:00:00:00') > 0)) ||
  wlk_fail "the master's all-mac list is not empty after the clean-up"
# Each stand-alone cycle reads the slave count again, which writes slave_list/cnt "0".
if [ -n "$(wlk_quillctl 0 get /runtime/corvane/slave_list/entry:1/mac)" ] ||
  [ "$(wlk_quillctl 0 get /runtime/corvane/slave_list/cnt)" != 0 ]; then
  wlk_fail "the master kept its slave list after leaving group mode"
fi
wlk_say "master runs stand-alone, tables cleared once"
m0=$(wlk_log_mark 0)
wlk_ap_start_daemon 1
wlk_ap_start_daemon 2
wlk_wait_since 0 "$m0" "==group loop done==" 90 || wlk_fail "the master did not return to group mode"
wlk_say "part 4 passed: the master is back in group mode"

echo "group test passed in $((SECONDS - WLK_STARTED)) s"
