#!/usr/bin/env bash
# The master's exchanges on real processes: the daemon as master in one network namespace, with
# its own quillstore, runlet, helper script and wl, and a scripted slave (itest_master_peer) in
# another, joined by a bridge. The slave checks, on the wire and in the master's config tree:
#
#  1. admission only with the group's SSID, and the slave list it leaves;
#  2. one short DATA_REQUEST to a new slave that stays silent (it is on probation), its aging
#     "100", its removal by the helper script's maintenance and the master's fall-back to the
#     stand-alone rule;
#  3. after admission again: DATA_SYN with the merged list in its order, driver reports (sent
#     with wlk-notify) folded into the published others_assoc as rssi_my/rssi_mybest, the
#     master's better candidates, and the better table through BETTERDATA_SYN up to the master
#     disconnecting its own station;
#  4. the same slave, having answered, falling silent: five DATA_REQUESTs five seconds apart.
#
# Needs root and network namespaces (skips otherwise). Every process and namespace is removed
# on every exit.
set -uo pipefail

src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/netns.sh
source "$src/scripts/lib/netns.sh"

wlk_group_skip_unless_ready
itest_need_built itest_master_peer

LT=2
MASTER_STATION="a2:5e:00:00:08:01 wifig0 40"

# shellcheck disable=SC2317  # called by the harness's cleanup
wlk_on_cleanup() {
  [ "$1" -eq 0 ] && return 0
  echo "----- master: last lines of the daemon log"
  tail -n 60 "$(wlk_ap_log_path 0)" 2>/dev/null
  echo "----- master: helper script's notes of the slave list"
  cat "${WLK_AP_ROOT[0]}/var/log/maintain.log" 2>/dev/null
  echo "----- master: wl.log"
  cat "${WLK_AP_ROOT[0]}/var/log/wl.log" 2>/dev/null
}

wlk_group_init
wlk_group_create 2 || { echo "FAIL: could not build the namespaces"; exit 1; }
master_root=${WLK_AP_ROOT[0]}

# The master's helper script notes the slave list each time it is asked to maintain it (the
# aging of a silent slave is visible only until that maintenance removes the slave), then does
# its usual work.
helper="$WLK_RUN_DIR/master-helper.sh"
cat >"$helper" <<EOF
#!/bin/sh
if [ "\${ACTION:-}" = maintain_slave ]; then
  list=/runtime/corvane/slave_list
  cnt=\$(quillctl get "\$list/cnt")
  case "\$cnt" in '' | *[!0-9]*) cnt=0 ;; esac
  k=1
  while [ "\$k" -le "\$cnt" ]; do
    echo "entry:\$k \$(quillctl get "\$list/entry:\$k/mac") aging=\$(quillctl get "\$list/entry:\$k/aging")"
    k=\$((k + 1))
  done >>"\$WAVELARK_ROOT/var/log/maintain.log"
fi
exec /bin/sh "$WLK_HELPER"
EOF
: >"$master_root/var/log/maintain.log"

wlk_ap_config 0 master LISTENTIMEOUT=$LT SCRIPT="$helper"
# shellcheck disable=SC2086
wlk_radio_set 0 $MASTER_STATION
wlk_ap_start 0 || exit 1
if ! wlk_wait_log 0 "apply stand alone rule" 20; then
  echo "FAIL: the master did not complete a first cycle"
  exit 1
fi

ip netns exec "${WLK_AP_NS[1]}" env \
  WLK_PEER_IFACE=br0 WLK_PEER_IP="${WLK_AP_IP[1]}" WLK_PEER_MAC="${WLK_AP_MAC[1]}" \
  WLK_MASTER_IP="${WLK_AP_IP[0]}" WLK_MASTER_ROOT="$master_root" \
  WLK_MASTER_LOG="$(wlk_ap_log_path 0)" WLK_MAINTAIN_LOG="$master_root/var/log/maintain.log" \
  WLK_MASTER_STATION="$MASTER_STATION" WLK_SSID=wavelark-sim WLK_LISTEN=$LT \
  WLK_BUILD_DIR="$WLK_BUILD_DIR" \
  "$WLK_BUILD_DIR/itest_master_peer" --gtest_color=no
status=$?
if ! wlk_ap_daemon_running 0; then
  echo "FAIL: the master daemon is no longer running"
  exit 1
fi
exit $status
