# shellcheck shell=bash
# What every integration script needs around its checks: skip when the machine or the build cannot
# run it, one work folder, and one exit trap that ends what the script started and removes the
# folder, on every exit (failure, skip, Ctrl-C, a CTest timeout).
#
#   src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
#   source "$src/scripts/lib/itest.sh"
#   itest_need_built wavelark quillstore   # exits 77 with "skipped: ..." unless built
#   itest_workdir                           # $ITEST_DIR, removed at exit
#   quillstore & itest_track_pid $!         # ended at exit
#   itest_on_exit 'ipcrm -Q "$key"'         # run at exit, after the steps registered later
#
# Functions:
#   itest_skip REASON                 prints "skipped: REASON" and exits 77 (CTest's skip status)
#   itest_missing_programs PROG...    prints those not executable in $WLK_BUILD_DIR, or returns 0
#   itest_need_built PROG...          skips unless every PROG is built
#   itest_need_cmd CMD...             skips unless every CMD is on the PATH
#   itest_netns_problem               prints why network namespaces joined by veth pairs cannot
#                                     be made here, or returns 0
#   itest_need_netns                  skips when itest_netns_problem names a problem
#   itest_workdir [NAME]              makes the work folder once; its path in ITEST_DIR
#   itest_on_exit CMD                 a clean-up step (a string, evaluated at exit)
#   itest_track_pid PID               a background process, ended at exit
#   itest_stop_pid PID                TERM, up to two seconds of grace, KILL, wait
#   itest_queue_key FILE              the key of the daemon's driver queue for that key file
#   itest_cleanup                     the trap: steps in reverse order, then the tracked
#                                     processes, then the folder; keeps the exit status
# During the clean-up, ITEST_STATUS holds the status the script is leaving with.
#
# Settings (environment):
#   WLK_BUILD_DIR    the built programs (default: <repo>/build); exported for child programs
#   WLK_KEEP         1: keep the work folder for a post-mortem (its path goes to stderr)
#   WLK_WORK_PARENT  where the work folder is made (default: $TMPDIR, else /tmp)

# Sourced by a script and by scripts/lib/netns.sh: a second source must not reset the state.
if [ -n "${ITEST_LOADED:-}" ]; then return 0; fi
ITEST_LOADED=1

ITEST_REPO_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WLK_BUILD_DIR=${WLK_BUILD_DIR:-$ITEST_REPO_DIR/build}

ITEST_DIR=""
ITEST_STATUS=""
ITEST_TRAP_PID=""
ITEST_CLEANED=0
declare -a ITEST_STEPS=() ITEST_PIDS=()

itest_skip() {
  echo "skipped: $*"
  exit 77
}

itest_missing_programs() {
  local missing=() p
  for p in "$@"; do
    [ -x "$WLK_BUILD_DIR/$p" ] || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "${missing[*]}"
    return 1
  fi
  return 0
}

itest_need_built() {
  local missing
  missing=$(itest_missing_programs "$@") || itest_skip "not built in $WLK_BUILD_DIR: $missing"
}

itest_need_cmd() {
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null 2>&1 || itest_skip "$c is not installed"
  done
}

# Creating a namespace can be refused even to root (inside a container), and so can a veth pair
# inside one: a probe of both says more than the user id does.
itest_netns_problem() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "needs root (network namespaces)"
    return 1
  fi
  if ! command -v ip >/dev/null 2>&1; then
    echo "needs the ip tool (iproute2)"
    return 1
  fi
  local probe="wlkprobe$$"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "cannot create network namespaces here"
    return 1
  fi
  if ! ip -n "$probe" link add wlkp0 type veth peer name wlkp1 2>/dev/null; then
    ip netns del "$probe" 2>/dev/null
    echo "cannot create veth pairs in a network namespace"
    return 1
  fi
  ip netns del "$probe" 2>/dev/null
  return 0
}

itest_need_netns() {
  local why
  why=$(itest_netns_problem) || itest_skip "$why"
}

# Installed by the first function that leaves something to clean up. A signal becomes an exit
# with the shell's usual status, so the EXIT trap alone does the work.
itest_install_trap() {
  [ -z "$ITEST_TRAP_PID" ] || return 0
  ITEST_TRAP_PID=$BASHPID
  trap itest_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

# shellcheck disable=SC2120  # the name is optional
itest_workdir() {
  if [ -z "$ITEST_DIR" ]; then
    local name=${1:-wlk-$(basename "$0" .sh)}
    ITEST_DIR=$(mktemp -d "${WLK_WORK_PARENT:-${TMPDIR:-/tmp}}/$name.XXXXXX") || exit 1
    itest_install_trap
  fi
}

itest_on_exit() {
  ITEST_STEPS+=("$1")
  itest_install_trap
}

itest_track_pid() {
  ITEST_PIDS+=("$1")
  itest_install_trap
}

itest_stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 20); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 0
}

# ftok(FILE, 0x111) as the C library computes it: the low byte of the project, the low byte of
# the device and the low 16 bits of the inode. The daemon never removes its queue, so a test
# that starts one removes it by this key.
itest_queue_key() {
  local dev ino
  dev=$(stat -c %d "$1" 2>/dev/null) || return 1
  ino=$(stat -c %i "$1" 2>/dev/null) || return 1
  printf '0x%08x\n' $(((0x11 << 24) | ((dev & 0xff) << 16) | (ino & 0xffff)))
}

# No step may end the clean-up early: each runs on its own, its failure ignored (also under
# set -e), and the script leaves with the status it had. The steps are evaluated in this
# function's scope, so its locals carry a prefix no step uses.
itest_cleanup() {
  local _itest_status=$? _itest_i _itest_pid
  # A subshell that ends is not the script ending.
  [ "$BASHPID" = "$ITEST_TRAP_PID" ] || return "$_itest_status"
  [ "$ITEST_CLEANED" = 0 ] || return "$_itest_status"
  ITEST_CLEANED=1
  # shellcheck disable=SC2034  # read by the steps
  ITEST_STATUS=$_itest_status
  trap - EXIT INT TERM HUP
  for ((_itest_i = ${#ITEST_STEPS[@]} - 1; _itest_i >= 0; _itest_i--)); do
    eval "${ITEST_STEPS[_itest_i]}" || true
  done
  # All of them are told first, so that their grace periods overlap.
  for _itest_pid in "${ITEST_PIDS[@]}"; do kill -TERM "$_itest_pid" 2>/dev/null || true; done
  for _itest_pid in "${ITEST_PIDS[@]}"; do itest_stop_pid "$_itest_pid"; done
  if [ -n "$ITEST_DIR" ] && [ -d "$ITEST_DIR" ]; then
    if [ "${WLK_KEEP:-0}" = 1 ]; then
      echo "work folder kept: $ITEST_DIR" >&2
    else
      rm -rf "$ITEST_DIR"
    fi
  fi
  return "$_itest_status"
}
