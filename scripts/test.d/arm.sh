#!/usr/bin/env bash
# 32-bit ARM stage: cross-builds the daemon, the stand-ins and the unit tests in the size-conscious
# configuration that ships on the access point, checks that the daemon depends on nothing but the
# C library, runs the unit tests under qemu-arm, and then runs the integration scripts with the
# ARM daemon (under qemu-arm) among the host's programs of the normal build. The integration test
# programs are not cross-built: they are host processes around the daemon.
# Usage: scripts/test.d/arm.sh [repo-root]
#   WLK_JOBS        the build's parallelism (default: the number of processors)
#   WLK_HOST_BUILD  the normal build whose programs the integration scripts use (default: build)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
jobs=${WLK_JOBS:-$(nproc)}
build="build-arm"
triple=arm-linux-gnueabihf

scripts/install-deps.sh

scripts/arm-build.sh

# The daemon must run on the access point's system with only the C library (and its loader).
# Hashed containers are kept out of the daemon for this: the static C++ runtime's rehash policy
# calls floor() and so pulls in the maths library.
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

# The integration scripts once more, with the ARM daemon under qemu-arm in place of the host's:
# the real message queue, sockets, interface requests and clock of a 32-bit daemon, against the
# host's stand-ins, peers and tools from the normal build. They need root and network namespaces
# and skip themselves (status 77) where these are missing.
cd "$root"
host=${WLK_HOST_BUILD:-build}
if [ ! -x "$host/wavelark" ]; then
  echo "arm: integration scripts skipped: no host build in $host (run scripts/test.sh)"
  exit 0
fi
mixed=$(mktemp -d "${TMPDIR:-/tmp}/wlk-arm-bin.XXXXXX")
trap 'rm -rf "$mixed"' EXIT
for f in "$root/$host"/*; do
  [ "$(basename "$f")" = wavelark ] || ln -s "$f" "$mixed/"
done
printf '#!/bin/sh\nexec qemu-arm -L "/usr/%s" "%s" "$@"\n' "$triple" "$root/$daemon" \
  >"$mixed/wavelark"
chmod +x "$mixed/wavelark"
failed=()
for script in tests/integration/*.sh; do
  name=$(basename "$script" .sh)
  log="$root/$build/arm-$name.log"
  started=$SECONDS
  set +e
  WLK_BUILD_DIR="$mixed" WLK_SOURCE_DIR="$root" timeout 900 bash "$script" >"$log" 2>&1
  rc=$?
  set -e
  case $rc in
    0) echo "arm: $name with the ARM daemon: passed in $((SECONDS - started)) s" ;;
    77) echo "arm: $name with the ARM daemon: skipped: $(tail -n 1 "$log")" ;;
    *)
      echo "arm: $name with the ARM daemon: FAILED (status $rc), last lines of $log:"
      tail -n 40 "$log"
      failed+=("$name")
      ;;
  esac
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "arm: integration scripts failed with the ARM daemon: ${failed[*]}" >&2
  exit 1
fi
