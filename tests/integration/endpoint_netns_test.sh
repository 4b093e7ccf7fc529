#!/bin/bash
# The endpoint over real sockets: two network namespaces joined by a veth pair; the test program
# runs in the first and opens its peer's socket in the second.
set -u

build=${WLK_BUILD_DIR:-}
prog="$build/itest_endpoint_peer"
if [ -z "$build" ] || [ ! -x "$prog" ]; then
  echo "skipped: itest_endpoint_peer not built (WLK_BUILD_DIR=$build)"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root to create network namespaces"
  exit 77
fi
if ! command -v ip >/dev/null 2>&1; then
  echo "skipped: the ip tool is not installed"
  exit 77
fi

ns_a="wlkepa$$"
ns_b="wlkepb$$"
veth_a="wea$$"
veth_b="web$$"

cleanup() {
  ip netns del "$ns_a" 2>/dev/null
  ip netns del "$ns_b" 2>/dev/null
  ip link del "$veth_a" 2>/dev/null
}
trap cleanup EXIT INT TERM

if ! ip netns add "$ns_a" 2>/dev/null || ! ip netns add "$ns_b" 2>/dev/null; then
  echo "skipped: cannot create network namespaces here"
  exit 77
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
