#!/usr/bin/env bash
# Groups that mix our daemons with access points that know nothing of lists spanning several
# packets (played by itest_plain_peer), each access point in a network namespace of its own:
#
#  a. our master (10 stations) with a slave of ours (20 stations) and a plain slave (120
#     stations, more than one datagram holds): the master stores exactly what the plain slave
#     sent, the plain slave receives the whole merged list across the DATA_SYN packets, and our
#     slave is served as it would be without the plain one;
#  b. a slave of ours (120 stations) under a plain master: every request is answered with exactly
#     one packet whose count is the records in it, and every merged list is taken as sent, with
#     nothing left under the indexes of a longer one.
# Nothing may crash, and neither of our daemons may log a refused or dropped list.
#
# Needs root and network namespaces (skips otherwise). Every process and namespace is removed on
# every exit.
set -uo pipefail

src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/netns.sh
source "$src/scripts/lib/netns.sh"

wlk_group_skip_unless_ready
itest_need_built itest_plain_peer

LT=2
OLD_SSID=wavelark-plain   # the plain master's group in part b: our master never answers it

# shellcheck disable=SC2317  # called by the harness's cleanup
wlk_on_cleanup() {
  [ "$1" -eq 0 ] || wlk_show_logs 40
}

# N stations "MAC BAND RSSI" with MACs a2:5e:PP:..., RSSI magnitudes 40..69 (stronger than every
# threshold here, so nobody is disconnected), into AP i's radio.
fill_radio() {
  local i=$1 prefix=$2 n=$3
  awk -v p="$prefix" -v n="$n" 'BEGIN {
    for (s = 0; s < n; s++)
      printf "a2:5e:%s:01:%02x:%02x %s %d\n", p, int(s / 256), s % 256,
        (s % 2 ? "wifig0" : "wifia0"), 40 + s % 30 }' >"${WLK_AP_ROOT[$i]}/var/run/radio_stations"
}

# Lines of AP i's daemon log that say a list was refused or dropped.
list_complaints() { wlk_ap_log "$1" | grep -E ': (refused|dropped)$' || true; }

# Runs the plain peer's suite in AP 2's namespace, with the environment it reads.
plain_peer() {
  local filter=$1
  shift
  ip netns exec "${WLK_AP_NS[2]}" env \
    WLK_PEER_IFACE=br0 WLK_PEER_IP="${WLK_AP_IP[2]}" WLK_PEER_MAC="${WLK_AP_MAC[2]}" \
    WLK_LISTEN=$LT WLK_BUILD_DIR="$WLK_BUILD_DIR" "$@" \
    "$WLK_BUILD_DIR/itest_plain_peer" --gtest_color=no --gtest_filter="$filter"
}

wlk_group_init
wlk_group_create 4 || wlk_fail "could not build the namespaces"

# --- a. a plain slave in our group ------------------------------------------------------------
fill_radio 0 10 10
fill_radio 1 11 20
wlk_ap_config 0 master LISTENTIMEOUT=$LT
wlk_ap_config 1 slave LISTENTIMEOUT=$LT
wlk_ap_start 0 || exit 1
wlk_ap_start 1 || exit 1
wlk_wait_log 1 "Found Master!!" 30 || wlk_fail "our slave found no master"
# A cycle with our slave in it, so that its stations are in the merged list from now on.
wlk_wait_log 0 "==group loop done==" 30 || wlk_fail "the master completed no group cycle"

plain_peer 'OldRulesSlave.*' WLK_SSID=wavelark-sim WLK_MASTER_IP="${WLK_AP_IP[0]}" \
  WLK_MASTER_ROOT="${WLK_AP_ROOT[0]}" WLK_OUR_SLAVE_ROOT="${WLK_AP_ROOT[1]}" \
  WLK_OUR_SLAVE_MAC="${WLK_AP_MAC[1]}" || wlk_fail "part a (a plain slave in our group)"
wlk_ap_daemon_running 0 || wlk_fail "our master is no longer running"
wlk_ap_daemon_running 1 || wlk_fail "our slave is no longer running"
for i in 0 1; do
  complaints=$(list_complaints "$i")
  [ -z "$complaints" ] || wlk_fail "ap$i refused or dropped a list: $complaints"
done
wlk_ap_stop_daemon 0
wlk_ap_stop_daemon 1

# --- b. our slave under a plain master ----------------------------------------------------------
fill_radio 3 13 120
wlk_ap_config 3 slave LISTENTIMEOUT=$LT SSID=$OLD_SSID
wlk_ap_start 3 || exit 1
plain_peer 'OldRulesMaster.*' WLK_SSID=$OLD_SSID WLK_OUR_SLAVE_IP="${WLK_AP_IP[3]}" \
  WLK_OUR_SLAVE_ROOT="${WLK_AP_ROOT[3]}" WLK_OUR_SLAVE_MAC="${WLK_AP_MAC[3]}" ||
  wlk_fail "part b (our slave under a plain master)"
wlk_ap_daemon_running 3 || wlk_fail "our slave is no longer running"
complaints=$(list_complaints 3)
[ -z "$complaints" ] || wlk_fail "ap3 refused or dropped a list: $complaints"
echo "mixed groups: ok"
