#!/usr/bin/env bash
# 32-bit ARM stage: cross-builds the daemon, the stand-ins and the unit tests in the size-conscious
# configuration that ships on the access point, checks that the daemon depends on nothing but the
# C library, and runs the unit tests under qemu-arm. The integration tests are not built here:
# they run host processes and network namespaces, which the normal build covers.
# Usage: scripts/test.d/arm.sh [repo-root]   (WLK_JOBS sets the build's parallelism)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
jobs=${WLK_JOBS:-$(nproc)}
build="build-arm"
triple=arm-linux-gnueabihf

scripts/install-deps.sh

scripts/arm-build.sh

# The daemon must run on the access point's system with only the C library (and its loader).
daemon="$build/wavelark"
needed=$("$triple-readelf" -d "$daemon" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
bad=$(printf '%s\n' "$needed" | grep -v -x -e 'libc\.so\.6' -e 'ld-linux-armhf\.so\.3' || true)
echo "arm: $daemon: $(stat -c %s "$daemon") bytes, needs: $(echo "$needed" | tr '\n' ' ')"
if [ -n "$bad" ]; then
  echo "arm: the daemon needs libraries beyond the C library: $(echo "$bad" | tr '\n' ' ')" >&2
  exit 1
fi
if "$triple-readelf" -S "$daemon" | grep -q '\.symtab'; then
  echo "arm: the daemon is not stripped" >&2
  exit 1
fi

# The statically linked C++ runtime starts, and the daemon answers -h with its usage text.
set +e
usage=$(qemu-arm -L "/usr/$triple" "$daemon" -h 2>&1)
rc=$?
set -e
if [ "$rc" -ne 0 ] || [ "$(printf '%s\n' "$usage" | head -n1)" != "Usage: wavelark [OPTION]" ]; then
  echo "arm: the daemon answered -h with status $rc:" >&2
  printf '%s\n' "$usage" >&2
  exit 1
fi

cd "$build"
ctest --output-on-failure -j"$jobs" --timeout 300 -LE integration
