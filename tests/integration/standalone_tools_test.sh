#!/usr/bin/env bash
# The platform stand-ins that stand-alone operation relies on: the script interpreter runlet,
# the sample helper script (both actions, against a real config-tree daemon) and the wl tool on
# the simulated radio file, including wl calls racing with writers of that file.
set -u

src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/itest.sh
source "$src/scripts/lib/itest.sh"
itest_need_built quillstore quillctl runlet wl wavelark-helper.sh
build=$WLK_BUILD_DIR
itest_workdir
root=$ITEST_DIR

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# expect NAME WANT GOT
expect() {
  [ "$2" = "$3" ] || fail "$1: want [$2], got [$3]"
}

mkdir -p "$root/bin" "$root/var/run"
ln -s "$build/quillctl" "$root/bin/quillctl"
export WAVELARK_ROOT=$root
export PATH="$root/bin:$PATH"
radio=$root/var/run/radio_stations
helper=$build/wavelark-helper.sh
q() { quillctl "$@"; }

# --- runlet ----------------------------------------------------------------------------------
cat >"$root/show.sh" <<'SH'
printf '%s|%s|%s\n' "${ACTION-unset}" "${INF-unset}" "$#"
exit 7
SH
out=$("$build/runlet" "$root/show.sh" ACTION=assoclist "INF=a b=c")
expect "runlet returns the script's status" 7 $?
expect "runlet exports its parameters" "assoclist|a b=c|0" "$out"
expect "runlet without parameters" "unset|unset|0" "$("$build/runlet" "$root/show.sh")"
for bad in "1X=a" "=a" "A-B=1" "NOEQUALS" "A B=1"; do
  out=$("$build/runlet" "$root/show.sh" "$bad" 2>&1)
  status=$?
  expect "runlet refuses '$bad'" 2 "$status"
  case "$out" in *usage*) ;; *) fail "runlet '$bad': no usage message: $out" ;; esac
  case "$out" in *unset* | *assoclist*) fail "runlet '$bad' ran the script" ;; esac
done
"$build/runlet" >/dev/null 2>&1
expect "runlet without a script" 2 $?
"$build/runlet" "" >/dev/null 2>&1
expect "runlet with an empty script path" 2 $?

# --- helper script ---------------------------------------------------------------------------
"$build/quillstore" >"$root/quillstore.out" 2>&1 &
itest_track_pid $!
for _ in $(seq 50); do q get /runtime >/dev/null 2>&1 && break; sleep 0.1; done

# assoclist replaces the list completely and skips what is not "MAC BAND RSSI".
q set /runtime/corvane/my_assoc_list/entry:4/mac 00:00:00:00:00:99
q set /runtime/corvane/my_assoc_list/cnt 4
printf '%s\n' "aa:bb:cc:dd:ee:01 wifia0 60" "" "# a comment" "garbage" \
  "aa:bb:cc:dd:ee:02 wifig0 7 extra" "aa:bb:cc:dd:ee:03 wifia1 1000" \
  "aa:bb:cc:dd:ee:04 wifi;rm 10" "aa:bb:cc:dd:ee:0 wifig0 10" "aa:bb:cc:dd:ee:06 wifia0long 10" \
  >"$radio"
printf 'AA:BB:CC:DD:EE:05 wifig0 33' >>"$radio"  # last line without its line feed
"$build/runlet" "$helper" ACTION=assoclist INF=master 2>"$root/helper.err"
expect "helper assoclist status" 0 $?
expect "assoclist cnt" 2 "$(q get /runtime/corvane/my_assoc_list/cnt)"
expect "assoclist entry 1" "aa:bb:cc:dd:ee:01 wifia0 60" \
  "$(q get /runtime/corvane/my_assoc_list/entry:1/mac) $(q get /runtime/corvane/my_assoc_list/entry:1/band) $(q get /runtime/corvane/my_assoc_list/entry:1/rssi)"
expect "assoclist entry 2" "AA:BB:CC:DD:EE:05 wifig0 33" \
  "$(q get /runtime/corvane/my_assoc_list/entry:2/mac) $(q get /runtime/corvane/my_assoc_list/entry:2/band) $(q get /runtime/corvane/my_assoc_list/entry:2/rssi)"
expect "no stale entry" "" "$(q get /runtime/corvane/my_assoc_list/entry:3/mac)"
expect "malformed lines reported" 6 "$(grep -c 'skipping malformed' "$root/helper.err")"

rm -f "$radio"
"$build/runlet" "$helper" ACTION=assoclist INF=slave
expect "no radio file: empty list" 0 "$(q get /runtime/corvane/my_assoc_list/cnt)"
expect "no radio file: no entry" "" "$(q get /runtime/corvane/my_assoc_list/entry:1/mac)"

# maintain_slave drops the slaves with aging 100; the others move down and cnt follows.
for k in 1 2 3 4 5; do
  q set "/runtime/corvane/slave_list/entry:$k/mac" "02:00:00:00:00:0$k"
done
for k in 1 3 5; do q set "/runtime/corvane/slave_list/entry:$k/aging" 100; done
for k in 2 4; do q set "/runtime/corvane/slave_list/entry:$k/aging" 0; done
q set /runtime/corvane/slave_list/cnt 5
"$build/runlet" "$helper" ACTION=maintain_slave
expect "maintain_slave status" 0 $?
expect "maintain_slave cnt" 2 "$(q get /runtime/corvane/slave_list/cnt)"
expect "maintain_slave entries" "02:00:00:00:00:02 02:00:00:00:00:04 " \
  "$(q get /runtime/corvane/slave_list/entry:1/mac) $(q get /runtime/corvane/slave_list/entry:2/mac) $(q get /runtime/corvane/slave_list/entry:3/mac)"
q del /runtime/corvane/slave_list
"$build/runlet" "$helper" ACTION=maintain_slave
expect "maintain_slave on an empty list" "" "$(q get /runtime/corvane/slave_list/cnt)"

"$build/runlet" "$helper" ACTION=other 2>/dev/null
expect "helper refuses an unknown action" 2 $?
PATH=/nonexistent "$build/runlet" "$helper" ACTION=assoclist INF=master 2>/dev/null
expect "helper without quillctl" 1 $?

# --- wl ----------------------------------------------------------------------------------------
printf '%s\n' "aa:bb:cc:dd:ee:01 wifia0 60" "00:11:22:33:44:55 wifig0 50" \
  "AA:BB:CC:DD:EE:01 wifig0 70" >"$radio"
"$build/wl" -i wifia0.1 deauthenticate aa:bb:cc:dd:ee:01
expect "wl status" 0 $?
expect "wl removes every line of the station" "00:11:22:33:44:55 wifig0 50" "$(cat "$radio")"
expect "wl log" "wifia0.1 aa:bb:cc:dd:ee:01" "$(cat "$root/var/log/wl.log")"
for args in "" "-i wifia0" "-i wifia0 deauthenticate" "-i wifia0 deauth aa:bb:cc:dd:ee:01" \
  "-x wifia0 deauthenticate aa:bb:cc:dd:ee:01" "-i wifia0 deauthenticate aa:bb:cc:dd:ee" \
  "-i wifia0 deauthenticate aa:bb:cc:dd:ee:01 more"; do
  # shellcheck disable=SC2086
  out=$("$build/wl" $args 2>&1)
  status=$?
  expect "wl '$args' status" 2 "$status"
  case "$out" in *usage*) ;; *) fail "wl '$args': no usage message" ;; esac
done
"$build/wl" -i 'wifia0;reboot' deauthenticate aa:bb:cc:dd:ee:01 2>/dev/null
expect "wl refuses a strange interface" 2 $?
expect "refused calls leave no log line" 1 "$(wc -l <"$root/var/log/wl.log")"

# Many wl calls racing with a writer that replaces the file: every removal holds, no line is
# torn, and every call is logged.
: >"$root/var/log/wl.log"
stations=()
for i in $(seq 10 49); do stations+=("aa:bb:cc:dd:ee:$i wifia0 60"); done
printf '%s\n' "${stations[@]}" >"$radio"
(
  for _ in $(seq 200); do
    # A reader-side copy of what is there, written back under the same lock as wl uses.
    flock "$radio.lock" sh -c 'cp "$1" "$1.sim" && mv "$1.sim" "$1"' sh "$radio"
  done
) &
writer=$!
callers=()
for i in $(seq 10 49); do
  "$build/wl" -i wifia0 deauthenticate "aa:bb:cc:dd:ee:$i" &
  callers+=($!)
done
for p in "${callers[@]}"; do
  wait "$p" || fail "a concurrent wl call failed"
done
wait "$writer"
expect "every station removed" 0 "$(wc -c <"$radio")"
expect "every call logged" 40 "$(sort -u "$root/var/log/wl.log" | grep -c '^wifia0 aa:bb:cc:dd:ee:[1-4][0-9]$')"

if [ "$failures" -ne 0 ]; then
  echo "standalone_tools_test: $failures failure(s)"
  exit 1
fi
echo "standalone_tools_test: passed"
