#!/usr/bin/env bash
# A group under attack from a host on its LAN: a master (ap0) and a slave (ap1) of ours, each in a
# network namespace of its own, and a third namespace (ap2, no daemon) where itest_attacker_peer
# plays the attacker; the same program taps the slave's port of the bridge.
#
# Without a group key:
#  1. the wire is as it always was (the discovery broadcast signed under the empty key, every other
#     packet unsigned, no freshness attributes);
#  2. requests and synchronisations sent to the slave by anyone but its master, a BETTERDATA_SYN
#     naming its station among them, are not answered, are counted in the slave's log, and
#     disconnect nothing;
#  3. packets signed with a key are dropped by both members ("this access point has none");
#  4. 100 forged MASTER_REQUESTs a second, from new and already-seen MACs and carrying station
#     records: the master's cycle grows by 5 s at most, the forged slaves get only one short probe
#     each, at most four a cycle, the slave keeps its master, the group keeps steering (a station
#     the master hears much better is disconnected by the slave), and the forged records are not
#     taken;
#  5. with the master stopped, forgeries arriving all the time do not keep it alive for the slave.
# With the same GROUP_KEY on both:
#  6. the group forms and steers, every packet signed under the key with its freshness;
#  7. packets signed with another key are dropped by both members, with their log line;
#  8. the BETTERDATA_SYN that disconnected a station, recorded on the wire and put on it again
#     from the master's addresses once the station is back, is refused as not fresh and
#     disconnects nothing.
#
# Needs root and network namespaces (skips otherwise). Every process and namespace is removed on
# every exit.
set -uo pipefail

src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/netns.sh
source "$src/scripts/lib/netns.sh"

wlk_group_skip_unless_ready
itest_need_built itest_attacker_peer

LT=2
KEY='group key of the test'
SSID=wavelark-sim
STA_VICTIM=a2:5e:00:00:09:01    # on the slave all along; only forgeries name it
STA_ROAD=a2:5e:00:00:09:02      # heard better by the master during the flood
STA_KEYED=a2:5e:00:00:09:03     # heard better by the master in the keyed group
STA_INJECTED=a2:5e:00:00:09:0f  # no access point has it; forged records name it

# shellcheck disable=SC2317  # called by the harness's cleanup
wlk_on_cleanup() {
  [ "$1" -eq 0 ] || wlk_show_logs 50
}

wl_count() { wlk_file_count "${WLK_AP_ROOT[$1]}/var/log/wl.log" "$2"; }

# A station associated with the slave on wifia0 that the master hears much better.
steer_to_master() {
  wlk_report 0 "-50 1 $1"
  wlk_report 1 "-70 1 $1"
  wlk_radio_set 1 "$1" wifia0 70
}

# Runs a suite of the attacker program in ap2's namespace; further arguments are environment.
attacker() {
  local filter=$1
  shift
  ip netns exec "${WLK_AP_NS[2]}" env \
    WLK_PEER_IFACE=br0 WLK_PEER_IP="${WLK_AP_IP[2]}" WLK_PEER_MAC="${WLK_AP_MAC[2]}" \
    WLK_MASTER_IP="${WLK_AP_IP[0]}" WLK_MASTER_MAC="${WLK_AP_MAC[0]}" \
    WLK_MASTER_LOG="$(wlk_ap_log_path 0)" WLK_MASTER_ROOT="${WLK_AP_ROOT[0]}" \
    WLK_SLAVE_IP="${WLK_AP_IP[1]}" WLK_SLAVE_MAC="${WLK_AP_MAC[1]}" \
    WLK_SLAVE_LOG="$(wlk_ap_log_path 1)" WLK_SLAVE_THRESHOLD=80 \
    WLK_STATION=$STA_VICTIM WLK_STATION_BAND=wifia0 WLK_INJECTED=$STA_INJECTED \
    WLK_SSID=$SSID WLK_LISTEN=$LT WLK_BUILD_DIR="$WLK_BUILD_DIR" "$@" \
    "$WLK_BUILD_DIR/itest_attacker_peer" --gtest_color=no --gtest_filter="$filter"
}

# Runs a Wire test in the bridge's namespace, on the slave's port (v1).
wiretap() {
  local filter=$1
  shift
  ip netns exec "$WLK_HUB_NS" env WLK_TAP_IFACE=v1 WLK_SLAVE_IP="${WLK_AP_IP[1]}" \
    WLK_SLAVE_LOG="$(wlk_ap_log_path 1)" WLK_LISTEN=$LT WLK_CAPTURE_FILE="$WLK_RUN_DIR/frame" \
    "$@" "$WLK_BUILD_DIR/itest_attacker_peer" --gtest_color=no --gtest_filter="Wire.$filter"
}

# Records the wire from before the daemons start until the first packet of the code reaches the
# slave; its pid in tap_pid, its output in $WLK_RUN_DIR/tap.out.
start_tap() {
  wiretap GroupDatagramsHaveTheKeysFormAndOneIsRecorded WLK_CAPTURE_CODE="$1" "${@:2}" \
    >"$WLK_RUN_DIR/tap.out" 2>&1 &
  tap_pid=$!
  wlk_track_pid "$tap_pid"
  sleep 1
}
tap_done() {
  wait "$tap_pid" || { cat "$WLK_RUN_DIR/tap.out"; wlk_fail "$1"; }
  grep -F "group datagrams checked" "$WLK_RUN_DIR/tap.out"
}

# No log line of the daemons may name the injected station.
no_injected_station() {
  local i
  for i in 0 1; do
    [ "$(wlk_log_count "$i" "$STA_INJECTED")" -eq 0 ] ||
      wlk_fail "ap$i took a forged record: $(wlk_ap_log "$i" | grep -F "$STA_INJECTED" | head -n 3)"
  done
}

wlk_group_init
wlk_group_create 3 || wlk_fail "cannot build the namespaces"

# --- without a group key ------------------------------------------------------------------------
wlk_ap_config 0 master LISTENTIMEOUT=$LT RSSI_BOUND=75 SSID=$SSID
wlk_ap_config 1 slave LISTENTIMEOUT=$LT RSSI_BOUND=80 SSID=$SSID
wlk_radio_set 1 "$STA_VICTIM" wifia0 60
start_tap 31
wlk_ap_start 0 || wlk_fail "the master did not start"
wlk_ap_start 1 || wlk_fail "the slave did not start"
wlk_wait_log 1 "Found Master!!" 30 || wlk_fail "the slave did not find its master"
tap_done "the wire of the group without a key"
wlk_say "1. group without a key formed; its wire is as without the key setting"
wlk_start_reporter

attacker "ForgedToSlave.RequestsAndSynsFromOthersAreDroppedAndCounted" ||
  wlk_fail "forged requests and synchronisations to the slave"
[ "$(wl_count 1 "$STA_VICTIM")" -eq 0 ] || wlk_fail "a forged BETTERDATA_SYN disconnected a station"
wlk_radio_has 1 "$STA_VICTIM" || wlk_fail "the slave's station is gone"
wlk_say "2. forgeries to the slave dropped and counted, nothing disconnected"

attacker "ForeignKey.*" || wlk_fail "packets signed with a key, to a group without one"
wlk_say "3. packets signed with a key dropped by both members"

m1=$(wlk_log_mark 1)
attacker "AdmissionFlood.*" >"$WLK_RUN_DIR/flood.out" 2>&1 &
flood_pid=$!
wlk_track_pid "$flood_pid"
# The attacker measures the master's usual cycle first; the station arrives with the flood.
wlk_wait_file "$WLK_RUN_DIR/flood.out" "flood begins" 60 || {
  cat "$WLK_RUN_DIR/flood.out"
  wlk_fail "the flood did not begin"
}
steer_to_master "$STA_ROAD"
wlk_wait_file "${WLK_AP_ROOT[1]}/var/log/wl.log" "wifia0.1 $STA_ROAD" 60 ||
  wlk_fail "under the flood the slave did not disconnect the station the master hears better" \
    "(it lost its master $(wlk_count_since 1 "$m1" "No connect to Master") times)"
kill -0 "$flood_pid" 2>/dev/null || wlk_fail "the flood ended before the group steered"
wait "$flood_pid" || { cat "$WLK_RUN_DIR/flood.out"; wlk_fail "the admission flood"; }
grep -F "master cycle without the flood" "$WLK_RUN_DIR/flood.out"
wlk_no_reports
[ "$(wlk_count_since 1 "$m1" "No connect to Master")" -eq 0 ] ||
  wlk_fail "the slave lost its master under the flood"
k=$(wlk_quillctl 0 get /runtime/corvane/slave_list/entry:1/mac)
[ "${k,,}" = "${WLK_AP_MAC[1]}" ] || wlk_fail "the real slave is no longer the master's first slave"
[ "$(wlk_quillctl 0 get /runtime/corvane/slave_list/entry:1/ip)" = "${WLK_AP_IP[1]}" ] ||
  wlk_fail "a forged request with the slave's MAC moved its entry"
no_injected_station
wlk_say "4. the flood cost each master cycle 5 s at most; the group kept steering"

wlk_ap_stop_daemon 0
attacker "ForgedToSlave.ForgeriesKeepNoStoppedMasterAlive" ||
  wlk_fail "forgeries kept a stopped master alive"
wlk_ap_stop_daemon 1
wlk_say "5. forgeries did not keep the stopped master alive"

# --- with a group key ---------------------------------------------------------------------------
wlk_ap_config 0 master LISTENTIMEOUT=$LT RSSI_BOUND=75 SSID=$SSID "GROUP_KEY=$KEY"
wlk_ap_config 1 slave LISTENTIMEOUT=$LT RSSI_BOUND=80 SSID=$SSID "GROUP_KEY=$KEY"
m0=$(wlk_log_mark 0)
m1=$(wlk_log_mark 1)
start_tap 29 WLK_GROUP_KEY="$KEY"
wlk_ap_start_daemon 0
wlk_ap_start_daemon 1
wlk_wait_since 1 "$m1" "Found Master!!" 30 || wlk_fail "the keyed slave did not find its master"
steer_to_master "$STA_KEYED"
wlk_wait_file "${WLK_AP_ROOT[1]}/var/log/wl.log" "wifia0.1 $STA_KEYED" 60 ||
  wlk_fail "the keyed group did not steer"
wlk_no_reports
tap_done "the wire of the keyed group"
for i in 0 1; do
  m=$m0
  [ "$i" = 1 ] && m=$m1
  [ "$(wlk_count_since "$i" "$m" "packets that")" -eq 0 ] ||
    wlk_fail "ap$i dropped packets of its own group:" \
      "$(wlk_log_since "$i" "$m" | grep -F "packets that")"
done
wlk_say "6. keyed group formed and steered, every packet signed with its freshness"

attacker "ForeignKey.*" WLK_GROUP_KEY="$KEY" WLK_FOREIGN_KEY="not $KEY" ||
  wlk_fail "packets signed with another key"
wlk_say "7. packets signed with another key dropped by both members"

# The station comes back; the group, no longer hearing it better elsewhere, leaves it alone.
wlk_radio_set 1 "$STA_KEYED" wifia0 70
m0=$(wlk_log_mark 0)
wlk_wait_since 0 "$m0" "==group loop done==" 20 2 || wlk_fail "the keyed master's cycles stopped"
[ "$(wl_count 1 "$STA_KEYED")" -eq 1 ] || wlk_fail "the group disconnected the returned station"
wiretap ReplayedPacketIsRefusedAsNotFresh || wlk_fail "the replayed BETTERDATA_SYN"
m0=$(wlk_log_mark 0)
wlk_wait_since 0 "$m0" "==group loop done==" 20 2 || wlk_fail "the keyed master's cycles stopped"
[ "$(wl_count 1 "$STA_KEYED")" -eq 1 ] || wlk_fail "the replayed BETTERDATA_SYN disconnected a station"
wlk_radio_has 1 "$STA_KEYED" || wlk_fail "the returned station is gone"
wlk_say "8. a recorded BETTERDATA_SYN played again was refused and disconnected nothing"

for i in 0 1; do wlk_ap_daemon_running "$i" || wlk_fail "ap$i is no longer running"; done
echo "security test passed in $((SECONDS - WLK_STARTED)) s"
