#!/usr/bin/env bash
# Runs the packet benchmark and `openssl speed md5` on the same machine and prints both MD5
# figures over 8 KiB blocks with their ratio. Both sides count CPU time, not wall time, so that
# other work on the machine bends neither; our MD5 is measured right before and right after the
# openssl run and the two figures are averaged.
# usage: bench/packet.sh [build directory]   (default: $WLK_BUILD_DIR, else build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${WLK_BUILD_DIR:-$root/build}}
bench="$build/bench_packet"
if [ ! -x "$bench" ]; then
  echo "bench/packet.sh: $bench is not built (cmake --build $build --target bench_packet)" >&2
  exit 1
fi

before=$("$bench" 2)
echo "$before"
md5_before=$(awk '$1 == "md5_8k" { print $2 }' <<<"$before")

if ! command -v openssl >/dev/null 2>&1; then
  echo "openssl not found: no reference figure"
  exit 0
fi
# openssl prints its table in 1000s of bytes per second.
ref_k=$(openssl speed -bytes 8192 -seconds 3 md5 2>/dev/null |
  awk '$1 == "md5" { v = $2; sub(/k$/, "", v); print v }' | tail -n 1)
if [ -z "$ref_k" ]; then
  echo "could not read the openssl speed table"
  exit 1
fi
md5_after=$("$bench" --md5-only 3 | awk '$1 == "md5_8k" { print $2 }')
awk -v b="$md5_before" -v a="$md5_after" -v ref_k="$ref_k" 'BEGIN {
  ours = (a + b) / 2
  ref = ref_k / 1000.0
  printf "md5 8 KiB blocks: wavelark %.1f MB/s (%.1f before, %.1f after), openssl %.1f MB/s, ratio %.2f\n",
         ours, b, a, ref, ours / ref
}'
