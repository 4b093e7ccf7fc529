#!/usr/bin/env bash
# Test stage: the packet fuzzer. Builds build-fuzz with clang and libFuzzer (WLK_FUZZ=ON), then
# runs fuzz_packet_fuzz for about a minute from the seed datagrams in tests/fuzz/corpus. Any
# crash, leak or sanitizer report fails the stage; the input that caused it is left in
# build-fuzz/fuzz-artifacts/.
# usage: scripts/test.d/fuzz.sh [repository root] (environment: FUZZ_SECONDS, default 60)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
seconds=${FUZZ_SECONDS:-60}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: SKIPPED: clang++ is not installed (libFuzzer needs clang)"
  exit 0
fi

build=build-fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DWLK_FUZZ=ON -DWLK_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_packet_fuzz

# New inputs go to a scratch corpus in the build directory; the committed seeds are only read.
work="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$work" "$artifacts"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/fuzz_packet_fuzz" -max_total_time="$seconds" -max_len=4000 -rss_limit_mb=2048 \
  -timeout=10 -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artifacts/" \
  "$work" tests/fuzz/corpus
echo "fuzz: no crash, leak or sanitizer report in ${seconds} s"
