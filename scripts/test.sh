#!/usr/bin/env bash
# Builds wavelark and runs every test: a normal build, a build under AddressSanitizer and
# UndefinedBehaviorSanitizer, the notification thread under ThreadSanitizer, the packet fuzzer for
# a bounded time, and the unit tests of the 32-bit ARM build under qemu-arm.
# Installs what it needs with apt-get on a fresh Debian machine (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/install-deps.sh

step() { printf '\n=== %s ===\n' "$*"; }

step "normal build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900)

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DWLK_SANITIZE=ON -DWLK_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" --timeout 900)

for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  step "$(basename "$extra" .sh)"
  bash "$extra" "$root"
done

echo
echo "scripts/test.sh: all test stages passed"
