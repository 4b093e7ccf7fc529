#!/usr/bin/env bash
# scripts/check-layers.sh on small throwaway trees: a clean tree passes with its summary, and each
# case below breaks it in one way and must be reported with exactly the lines listed (no more).
set -u

src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/itest.sh
source "$src/scripts/lib/itest.sh"
check="$src/scripts/check-layers.sh"
itest_workdir

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A tree of three layers in which every include looks down or stays in its folder, written the
# ways the real sources write them.
clean_tree() {
  local t=$1
  mkdir -p "$t/src/base" "$t/src/mid" "$t/src/top"
  printf '# bottom first\n\nbase\n  mid  \n# top: the cycles\ntop\n' >"$t/src/LAYERS"
  printf '#pragma once\n' >"$t/src/base/log.h"
  : >"$t/src/base/empty.h"
  printf '#include "base/log.h"\n#include <vector>\n' >"$t/src/base/log.cpp"
  printf '#pragma once\n#include "base/log.h"\n' >"$t/src/mid/list.h"
  printf '#include "mid/list.h"\n#include "list.h"\n#  include "base/log.h"\n' \
    >"$t/src/mid/list.cpp"
  printf '#include "top/main.h"\n#include "mid/list.h"\n#include "../base/log.h"\n' \
    >"$t/src/top/main.cpp"
  printf '#pragma once\n// #include "nowhere/x.h" is only a comment\n' >"$t/src/top/main.h"
}

# expect NAME STATUS TREE [LINE...]: the script's status on TREE/src, and its report: exactly
# the LINEs, in order, before the summary line.
expect() {
  local name=$1 want_status=$2 tree=$3 out status before=$failures
  shift 3
  out=$(bash "$check" "$tree/src" 2>&1)
  status=$?
  [ "$status" -eq "$want_status" ] || fail "$name: status $status, want $want_status"
  local want=""
  [ $# -eq 0 ] || want=$(printf '%s\n' "$@")
  if [ "$want_status" -ne 2 ]; then
    [ "$(grep -v '^layers: ' <<<"$out")" = "$want" ] || fail "$name: report differs"
    [ "$(grep -c '^layers: ' <<<"$out")" -eq 1 ] || fail "$name: not one summary line"
  fi
  [ "$failures" -eq "$before" ] || printf '%s\n' "$out" | sed 's/^/  | /'
}

n=0
# new_case: a fresh clean tree; its path in $t.
new_case() {
  n=$((n + 1))
  t="$ITEST_DIR/case$n"
  clean_tree "$t"
}

new_case
expect "clean tree" 0 "$t"
grep -qx 'layers: 7 files of 3 folders include only downwards (base < mid < top)' \
  <<<"$(bash "$check" "$t/src")" || fail "clean tree: summary line"

new_case
printf '#include "top/main.h"\n' >>"$t/src/base/log.cpp"
expect "an upward include" 1 "$t" "src/base/log.cpp:3: base includes top (above it)"

new_case
printf '#include "top/main.h"\n' >>"$t/src/mid/list.h"
expect "two folders that include each other" 1 "$t" "src/mid/list.h:3: mid includes top (above it)"

new_case
printf '#include "../mid/list.h"\n' >>"$t/src/base/log.h"
expect "a relative upward include" 1 "$t" "src/base/log.h:2: base includes mid (above it)"

new_case
mkdir -p "$t/src/extra"
: >"$t/src/extra/empty.h"
printf '#include "extra/empty.h"\n' >>"$t/src/top/main.cpp"
expect "a folder not in LAYERS" 1 "$t" \
  "src/extra: extra is not listed in src/LAYERS" \
  "src/top/main.cpp:4: top includes extra (not listed in src/LAYERS)"

new_case
: >"$t/src/loose.h"
expect "a file outside every folder" 1 "$t" "src/loose.h: outside every folder listed in src/LAYERS"

# The order comes from LAYERS alone: the same tree upside down fails everywhere it included.
new_case
printf 'top\nmid\nbase\n' >"$t/src/LAYERS"
expect "LAYERS read upside down" 1 "$t" \
  "src/mid/list.cpp:3: mid includes base (above it)" \
  "src/mid/list.h:2: mid includes base (above it)" \
  "src/top/main.cpp:2: top includes mid (above it)" \
  "src/top/main.cpp:3: top includes base (above it)"

new_case
rm "$t/src/LAYERS"
expect "no LAYERS" 2 "$t"

new_case
printf 'base\nmid\nbase\ntop\n' >"$t/src/LAYERS"
expect "a folder listed twice" 2 "$t"

if [ "$failures" -ne 0 ]; then
  echo "layers_check_test: $failures failure(s)"
  exit 1
fi
echo "layers_check_test: passed ($n trees)"
