#!/usr/bin/env bash
# ThreadSanitizer stage: the notification thread runs beside the main thread (the notify queue,
# the all-mac list and the PRp log under wlk_lock). Builds the threaded tests with
# -fsanitize=thread in build-tsan (or $WLK_TSAN_BUILD_DIR) and runs them; any report fails the
# stage.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${WLK_TSAN_BUILD_DIR:-$root/build-tsan}
jobs=${WLK_JOBS:-2}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DWLK_TSAN=ON -DWLK_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target test_events

# halt_on_error makes a race fail the run even where the test itself would pass; the second-deadlock
# detector catches lock-order faults around wlk_lock.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" "$build/test_events"
