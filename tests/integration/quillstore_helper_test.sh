#!/usr/bin/env bash
# The sample helper script, run by runlet against a real quillstore: what it reads from the radio
# file and from the tree is data only (never run, never taken for octal), and a request that fails
# on the way still leaves cnt in agreement with the entries that are there.
set -u

src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/itest.sh
source "$src/scripts/lib/itest.sh"
itest_need_built quillstore quillctl runlet wavelark-helper.sh
build=$WLK_BUILD_DIR
itest_workdir
root=$ITEST_DIR

failures=0
# check NAME WANT GOT
check() {
  [ "$2" = "$3" ] && return
  echo "FAIL: $1: want [$2], got [$3]"
  failures=$((failures + 1))
}

mkdir -p "$root/bin" "$root/var/run"
# quillctl as the script finds it: the real one, with every call logged in $calls (its arguments,
# and a batch's lines indented below them), except that the one request named by FAIL_ON fails as
# if the daemon had gone away: a call whose arguments joined by spaces are FAIL_ON, or that line of
# a batch (the batch goes on with its other lines, as quillctl's own does).
calls=$root/calls
cat >"$root/bin/quillctl" <<SH
#!/bin/sh
real="$build/quillctl"
printf '%s\\n' "\$*" >>"$calls"
if [ "\$*" != batch ]; then
  [ -n "\${FAIL_ON:-}" ] && [ "\$*" = "\$FAIL_ON" ] && { echo "quillctl: injected failure" >&2; exit 1; }
  exec "\$real" "\$@"
fi
status=0
chunk=
while IFS= read -r line; do
  printf '  %s\\n' "\$line" >>"$calls"
  if [ -n "\${FAIL_ON:-}" ] && [ "\$line" = "\$FAIL_ON" ]; then
    printf '%s' "\$chunk" | "\$real" batch || status=1
    chunk=
    echo "quillctl: injected failure" >&2
    status=1
    case "\$line" in get\ *) echo ;; esac
  else
    chunk="\$chunk\$line
"
  fi
done
printf '%s' "\$chunk" | "\$real" batch || status=1
exit \$status
SH
chmod +x "$root/bin/quillctl"
export WAVELARK_ROOT=$root
export PATH="$root/bin:$PATH"
radio=$root/var/run/radio_stations
L=/runtime/corvane/my_assoc_list
S=/runtime/corvane/slave_list
q() { "$build/quillctl" "$@"; }  # the test's own requests: neither logged nor failed
helper() {
  : >"$calls"
  "$build/runlet" "$build/wavelark-helper.sh" "$@"
}
# The entries' macs of a list, 1 to 9, joined by spaces up to the first empty one.
macs() {
  local k out=""
  for k in 1 2 3 4 5 6 7 8 9; do
    local m
    m=$(q get "$1/entry:$k/mac")
    [ -n "$m" ] || break
    out="$out$m "
  done
  echo "$out"
}

"$build/quillstore" >"$root/quillstore.out" 2>&1 &
itest_track_pid $!
for _ in $(seq 50); do q get /runtime >/dev/null 2>&1 && break; sleep 0.1; done

# --- assoclist: lines of the radio file are data ----------------------------------------------
# shellcheck disable=SC2016  # the texts are meant to reach the script unexpanded
printf '%s\n' 'aa:bb:cc:dd:ee:01 wifia0 60' \
  "\\c\$(touch $root/ran) wifia0 50" \
  "aa:bb:cc:dd:ee:02 \`touch $root/ran\` 50" \
  'aa:bb:cc:dd:ee:03 wifig0 $((1))' >"$radio"
helper ACTION=assoclist INF=master 2>"$root/err"
check "assoclist status" 0 $?
check "nothing from the radio file was run" "" "$(ls "$root/ran" 2>/dev/null)"
check "only the well-formed station is listed" "1 aa:bb:cc:dd:ee:01 " "$(q get $L/cnt) $(macs $L)"
check "a malformed line is reported as it was read" \
  "wavelark-helper: skipping malformed station line: \\c\$(touch $root/ran) wifia0 50" \
  "$(head -1 "$root/err")"
check "assoclist writes the list through one batch, cnt last" \
  "batch|  del $L|  set $L/entry:1/mac aa:bb:cc:dd:ee:01|  set $L/entry:1/band wifia0|  set $L/entry:1/rssi 60|  set $L/cnt 1|" \
  "$(tr '\n' '|' <"$calls")"

# --- assoclist: a request failing half-way leaves no half entry and a matching cnt ------------
printf '%s\n' 'aa:bb:cc:dd:ee:01 wifia0 60' 'aa:bb:cc:dd:ee:02 wifig0 40' \
  'aa:bb:cc:dd:ee:03 wifia1 70' >"$radio"
FAIL_ON="set $L/entry:2/band wifig0" helper ACTION=assoclist INF=slave 2>/dev/null
check "assoclist reports the failure" 1 $?
check "assoclist keeps the complete entries" "1 aa:bb:cc:dd:ee:01 " "$(q get $L/cnt) $(macs $L)"
check "no half entry" "" "$(q dump $L/entry:2)"

# --- maintain_slave: counts are decimal and bounded -------------------------------------------
# slave_list with ten entries; those whose number is in $1 have aging 100.
slaves() {
  local k
  q del $S
  for k in 1 2 3 4 5 6 7 8 9 10; do
    q set "$S/entry:$k/mac" "02:00:00:00:00:$(printf %02d $k)"
    q set "$S/entry:$k/aging" 0
  done
  for k in $1; do q set "$S/entry:$k/aging" 100; done
}
for cnt in 10 010 0010; do
  slaves "8 9"
  q set $S/cnt "$cnt"
  helper ACTION=maintain_slave 2>"$root/err"
  check "maintain_slave with cnt $cnt: status" 0 $?
  check "maintain_slave with cnt $cnt: cnt" 8 "$(q get $S/cnt)"
  check "maintain_slave with cnt $cnt: entries" \
    "02:00:00:00:00:01 02:00:00:00:00:02 02:00:00:00:00:03 02:00:00:00:00:04 02:00:00:00:00:05 02:00:00:00:00:06 02:00:00:00:00:07 02:00:00:00:00:10 " \
    "$(macs $S)"
done
check "maintain_slave reads the agings through one batch and removes from the top" \
  "get $S/cnt|batch|$(for k in 1 2 3 4 5 6 7 8 9 10; do printf '  get %s|' "$S/entry:$k/aging"; done)del $S/entry:9|del $S/entry:8|set $S/cnt 8|" \
  "$(tr '\n' '|' <"$calls")"
# shellcheck disable=SC2016
for cnt in 99999999999 '1$(touch x)' 'a[$(touch x)]'; do
  slaves "1"
  q set $S/cnt "$cnt"
  (cd "$root" && timeout 20 "$build/runlet" "$build/wavelark-helper.sh" ACTION=maintain_slave) 2>"$root/err"
  status=$?
  check "maintain_slave with cnt '$cnt' ends" ended "$([ "$status" -eq 124 ] || echo ended)"
  check "maintain_slave does not run the cnt '$cnt'" "" "$(ls "$root/x" 2>/dev/null)"
  check "maintain_slave leaves a list with cnt '$cnt' alone" "$cnt 02:00:00:00:00:01" \
    "$(q get $S/cnt) $(q get $S/entry:1/mac)"
done

# --- maintain_slave: a request failing half-way still lowers cnt by what was removed ----------
slaves "2 5 9"
q set $S/cnt 10
FAIL_ON="del $S/entry:2" helper ACTION=maintain_slave 2>/dev/null
check "maintain_slave reports the failure" 1 $?
check "cnt follows the removed entries" 8 "$(q get $S/cnt)"
check "entries after the failure" \
  "02:00:00:00:00:01 02:00:00:00:00:02 02:00:00:00:00:03 02:00:00:00:00:04 02:00:00:00:00:06 02:00:00:00:00:07 02:00:00:00:00:08 02:00:00:00:00:10 " \
  "$(macs $S)"

# --- runlet: the script path is always a file for the shell, never one of its options ----------
# shellcheck disable=SC2016
printf 'echo "ran $ACTION"\n' >"$root/-i"
check "a script named -i" "ran assoclist" \
  "$(cd "$root" && "$build/runlet" -i ACTION=assoclist </dev/null 2>&1)"

if [ "$failures" -ne 0 ]; then
  echo "quillstore_helper_test: $failures failure(s)"
  exit 1
fi
echo "quillstore_helper_test: passed"
