#!/bin/bash
# The endpoint over real sockets: two network namespaces joined by a veth pair; the test program
# runs in the first and opens its peer's socket in the second.
set -u

src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/itest.sh
source "$src/scripts/lib/itest.sh"
itest_need_built itest_endpoint_peer
itest_need_netns
prog="$WLK_BUILD_DIR/itest_endpoint_peer"

ns_a="wlkepa$$"
ns_b="wlkepb$$"
veth_a="wea$$"
veth_b="web$$"

# The veth pair is deleted with the namespace it was moved to, or by name when the test ended
# before moving it.
itest_on_exit "ip link del $veth_a 2>/dev/null"
itest_on_exit "ip netns del $ns_b 2>/dev/null"
itest_on_exit "ip netns del $ns_a 2>/dev/null"

if ! ip netns add "$ns_a" 2>/dev/null || ! ip netns add "$ns_b" 2>/dev/null; then
  itest_skip "cannot create network namespaces here"
fi
set -e
ip link add "$veth_a" type veth peer name "$veth_b"
ip link set "$veth_a" netns "$ns_a"
ip link set "$veth_b" netns "$ns_b"
ip -n "$ns_a" addr add 10.77.0.1/24 dev "$veth_a"
ip -n "$ns_b" addr add 10.77.0.2/24 dev "$veth_b"
ip -n "$ns_a" link set lo up
ip -n "$ns_b" link set lo up
ip -n "$ns_a" link set "$veth_a" up
ip -n "$ns_b" link set "$veth_b" up
set +e

# Let both ends finish coming up (the address requests need the interface up).
for _ in 1 2 3 4 5 6 7 8 9 10; do
  if ip -n "$ns_a" link show "$veth_a" | grep -q "state UP" &&
     ip -n "$ns_b" link show "$veth_b" | grep -q "state UP"; then
    break
  fi
  sleep 0.2
done

WLK_NETNS_IFACE="$veth_a" WLK_NETNS_PEER_NS="/var/run/netns/$ns_b" \
  WLK_NETNS_PEER_IFACE="$veth_b" WLK_NETNS_PEER_IP=10.77.0.2 \
  ip netns exec "$ns_a" "$prog"
