#!/usr/bin/env bash
# The integration scripts' shared exit trap (scripts/lib/itest.sh): however a script ends, its
# clean-up steps run last-registered first and see its exit status, its background processes are
# ended, its work folder is removed (kept with WLK_KEEP=1), and it leaves with its own status. A
# fault here would not fail any test; it would leave processes, namespaces and folders behind.
set -u

src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/itest.sh
source "$src/scripts/lib/itest.sh"
itest_workdir
out=$ITEST_DIR

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The script under test: a folder, a process that would outlive it, three steps, then one way
# of ending ($1).
cat >"$out/child.sh" <<EOF
set -u
source "$src/scripts/lib/itest.sh"
itest_workdir
echo "dir \$ITEST_DIR"
sleep 300 &
itest_track_pid \$!
echo "pid \$!"
itest_on_exit 'echo "step 1 status \$ITEST_STATUS"'
itest_on_exit 'echo "step 2"; false'
itest_on_exit 'echo "step 3"'
case "\$1" in
  end) ;;
  fail) exit 3 ;;
  skip) itest_skip "for a reason" ;;
  errexit) set -e; false ;;
  int) kill -INT \$\$; sleep 5 ;;
  term) kill -TERM \$\$; sleep 5 ;;
esac
EOF

# ending status [first line]
for case in "end 0" "fail 3" "skip 77 skipped: for a reason" "errexit 1" "int 130" "term 143"; do
  read -r how want first <<<"$case"
  got=$(bash "$out/child.sh" "$how" 2>&1)
  status=$?
  [ "$status" -eq "$want" ] || fail "$how: status $status, want $want"
  dir=$(sed -n 's/^dir //p' <<<"$got")
  pid=$(sed -n 's/^pid //p' <<<"$got")
  steps=$(grep '^step' <<<"$got" | paste -sd,)
  [ "$steps" = "step 3,step 2,step 1 status $want" ] || fail "$how: steps ran as [$steps]"
  [ -z "$first" ] || [ "$(sed -n '3p' <<<"$got")" = "$first" ] || fail "$how: no '$first'"
  if [ -z "$dir" ] || [ -e "$dir" ]; then fail "$how: work folder [$dir] left behind"; fi
  if [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null; then
    fail "$how: background process [$pid] left running"
    [ -z "$pid" ] || kill "$pid"
  fi
done

got=$(WLK_KEEP=1 bash "$out/child.sh" fail 2>&1)
dir=$(sed -n 's/^dir //p' <<<"$got")
if [ -d "$dir" ] && grep -qxF "work folder kept: $dir" <<<"$got"; then
  rm -rf "$dir"
else
  fail "WLK_KEEP=1: the work folder [$dir] was not kept and named"
fi

if [ "$failures" -ne 0 ]; then
  echo "itest_lib_test: $failures failure(s)"
  exit 1
fi
echo "itest_lib_test: passed"
