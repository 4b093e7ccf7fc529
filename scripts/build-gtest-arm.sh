#!/usr/bin/env bash
# Builds GoogleTest for the 32-bit ARM target from Debian's source package (/usr/src/googletest)
# with the cross toolchain, and installs it into a prefix of its own, where the cross build of
# wavelark finds it through CMAKE_PREFIX_PATH.
# Usage: scripts/build-gtest-arm.sh <install-prefix> [jobs]
# Does nothing when the prefix already holds a build of the same source version.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:?usage: build-gtest-arm.sh <install-prefix> [jobs]}
jobs=${2:-2}
src=/usr/src/googletest

if [ ! -f "$src/CMakeLists.txt" ]; then
  echo "build-gtest-arm: $src is missing (package googletest)" >&2
  exit 1
fi

version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo unknown)
stamp="$prefix/.wlk-gtest-version"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] &&
   [ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  exit 0
fi

work="$prefix.build"
rm -rf "$work" "$prefix"
cmake -S "$src" -B "$work" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib \
  -Dgtest_disable_pthreads=OFF >/dev/null
cmake --build "$work" -j"$jobs"
cmake --install "$work" >/dev/null
rm -rf "$work"
echo "$version" >"$stamp"
echo "build-gtest-arm: GoogleTest $version for arm-linux-gnueabihf in $prefix"
