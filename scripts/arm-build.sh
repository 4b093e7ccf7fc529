#!/usr/bin/env bash
# Cross-builds wavelark for the 32-bit ARM target in build-arm, in the size-conscious
# configuration that ships (WLK_SMALL): GoogleTest for the target first (once), then the given
# targets, or everything but the integration tests and the benchmarks when none is given.
# Usage: scripts/arm-build.sh [target ...]     (WLK_JOBS sets the build's parallelism)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${WLK_JOBS:-$(nproc)}
build="build-arm"

scripts/build-gtest-arm.sh "$root/$build/gtest-install" "$jobs"
cmake -S . -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_PREFIX_PATH="$root/$build/gtest-install" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DWLK_SMALL=ON \
  -DWLK_BENCH=OFF -DWLK_INTEGRATION_TESTS=OFF >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j"$jobs" "${targets[@]}"
