#!/usr/bin/env bash
# The daemon's command line, configuration errors and the orderly end of start-up, run on the real
# binary. Each case checks the exit status and the exact messages.
set -u

src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/itest.sh
source "$src/scripts/lib/itest.sh"
itest_need_built wavelark
build=$WLK_BUILD_DIR
daemon="$build/wavelark"

itest_workdir
root=$ITEST_DIR

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run NAME EXPECTED_STATUS ARGS...: runs the daemon, keeping standard output and error apart.
run() {
  local name=$1 expected=$2
  shift 2
  WAVELARK_ROOT="$root" timeout 20 "$daemon" "$@" >"$root/$name.out" 2>"$root/$name.err"
  local status=$?
  if [ "$status" -ne "$expected" ]; then
    fail "$name: status $status, expected $expected"
    sed 's/^/  stdout: /' "$root/$name.out"
    sed 's/^/  stderr: /' "$root/$name.err"
  fi
}

expect_file() {
  local file=$1 expected=$2
  if [ "$(cat "$file")" != "$expected" ]; then
    fail "$file holds:"
    sed 's/^/  | /' "$file"
    echo "  expected:"
    printf '%s\n' "$expected" | sed 's/^/  | /'
  fi
}

usage_text='Usage: wavelark [OPTION]
  -h           show this help message.
  -v           verbose mode.
  -c {config}  config file.'

run help 0 -h
expect_file "$root/help.out" "$usage_text"

run unknown_option 255 -x -c /nonexistent
expect_file "$root/unknown_option.out" "$usage_text"

run missing_argument 255 -c
run no_config 2 -v
expect_file "$root/no_config.err" "No config file"

run unreadable_config 2 -c "$root/none.conf"
expect_file "$root/unreadable_config.err" "Can't open config file [$root/none.conf] to read!"

printf '# comments only\n\n' >"$root/empty.conf"
run no_interface 1 -c "$root/empty.conf"
expect_file "$root/no_interface.err" "No interface specify!!"

printf 'INTERFACE=lo\n' >"$root/noscript.conf"
run no_script 2 -c "$root/noscript.conf"
expect_file "$root/no_script.err" "No script file"

# Without the key file the queue key cannot be derived: start-up says so and goes on.
mkdir -p "$root/nokey/var/tmp"
printf 'INTERFACE=lo\nSCRIPT=/x\nROLE=none\n' >"$root/nokey.conf"
WAVELARK_ROOT="$root/nokey" timeout 20 "$daemon" -c "$root/nokey.conf" >"$root/nokey.out" 2>&1
status=$?
# That daemon got the queue of the key the failed derivation gave (-1).
ipcrm -Q 0xffffffff 2>/dev/null || true
[ "$status" -eq 0 ] || fail "nokey: status $status, expected 0"
grep -qx 'WAVELARK can.t create IPC message queue!!' "$root/nokey.out" ||
  fail "nokey: no message about the queue key"

# A role that is neither master nor slave: start-up runs to its end, then the daemon shuts down
# in order with status 0. No config-tree daemon is running; the logs go to files under the root.
mkdir -p "$root/var/tmp" "$root/var/run"
: >"$root/var/msgid"
# The daemon creates the driver notification queue and never removes it (on the access point it
# lives as long as the system): remove the one this test makes.
itest_on_exit "ipcrm -Q $(itest_queue_key "$root/var/msgid") 2>/dev/null"
cat >"$root/ap.conf" <<'EOF'
INTERFACE=lo
SCRIPT=/nonexistent/helper.sh
ROLE=ap
LISTENTIMEOUT=1
EOF
run role_ap 0 -l -c "$root/ap.conf"
for log in wlk_comm_log1 wlk_PRp_log1; do
  [ -f "$root/var/tmp/$log" ] || fail "role_ap: $log was not created"
done
grep -q '^\[....-..-.. ..:..:..\]lo: ' "$root/var/tmp/wlk_comm_log1" ||
  fail "role_ap: the interface line is missing from the comm log"
if grep -q "Thead create failed" "$root/role_ap.out"; then fail "role_ap: thread did not start"; fi

# Without a role line the daemon ends the same way; -v sends the log lines to standard output.
grep -v '^ROLE=' "$root/ap.conf" >"$root/norole.conf"
run no_role 0 -v -c "$root/norole.conf"
grep -q '^\[....-..-.. ..:..:..\]get INTERFACE = lo$' "$root/no_role.out" ||
  fail "no_role: the configuration lines are missing from standard output"

# With the config-tree daemon: start-up empties the group's subtree before any role runs, and the
# role names the cycle without regard to case. The cycles never end: the test stops them.
quillstore="$build/quillstore"
quillctl="$build/quillctl"
if [ -x "$quillstore" ] && [ -x "$quillctl" ]; then
  WAVELARK_ROOT="$root" "$quillstore" &
  itest_track_pid $!
  for _ in $(seq 1 50); do
    [ -S "$root/var/run/quillstore_sock" ] && break
    sleep 0.1
  done
  ctl() { WAVELARK_ROOT="$root" "$quillctl" "$@"; }

  ctl set /runtime/corvane/slave_list/cnt 3
  run role_ap_tree 0 -c "$root/ap.conf"
  [ -z "$(ctl get /runtime/corvane/slave_list/cnt)" ] ||
    fail "role_ap_tree: /runtime/corvane was not deleted at start-up"

  # A master without slaves and a slave without uplink both act alone every cycle.
  for role in Master SLAVE_AP; do
    sed "s/^ROLE=.*/ROLE=$role/" "$root/ap.conf" >"$root/$role.conf"
    ctl set /runtime/corvane/marker 1
    WAVELARK_ROOT="$root" timeout 3 "$daemon" -v -c "$root/$role.conf" >"$root/$role.out" 2>&1
    status=$?
    [ "$status" -eq 124 ] || fail "$role: status $status, the cycle should still run"
    [ -z "$(ctl get /runtime/corvane/marker)" ] ||
      fail "$role: /runtime/corvane was not deleted at start-up"
    grep -q '==alone loop done==$' "$root/$role.out" || fail "$role: no stand-alone cycle ran"
  done
  grep -q '\]no WAN$' "$root/SLAVE_AP.out" || fail "SLAVE_AP: no 'no WAN' line"
  grep -q '\]apply stand alone rule$' "$root/Master.out" || fail "Master: no stand-alone line"
else
  echo "note: no quillstore/quillctl in $build, config-tree cases not run"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "frame start-up: all cases passed"
