#!/bin/sh
# Helper script of wavelark, run by the script interpreter as
#   runlet wavelark-helper.sh ACTION=assoclist INF=<role>
#   runlet wavelark-helper.sh ACTION=maintain_slave
#
# ACTION=assoclist: replaces /runtime/corvane/my_assoc_list in the config tree with the stations
#   now associated with this access point's radio. The radio is simulated by the text file
#   $WAVELARK_ROOT/var/run/radio_stations, one station per line: "MAC BAND RSSI" (MAC six
#   two-digit hexadecimal groups separated by ':', BAND an interface name of at most 9
#   characters, RSSI the signal magnitude in dBm without its minus sign, 0..999). Blank lines and
#   lines starting with '#' are ignored; other lines that do not have this form are reported on
#   standard error and skipped.
# ACTION=maintain_slave: removes from /runtime/corvane/slave_list every slave whose aging is 100
#   (it failed all attempts of a request); the following entries move down and cnt is lowered
#   accordingly.
#
# What the radio file and the tree hold is data: each text is checked against its form before it
# is used and is never run or evaluated. A request that fails ends the script with status 1 and
# leaves cnt counting the entries that are there.
#
# The config tree is reached with quillctl, found through PATH.

BASE=/runtime/corvane
RADIO="${WAVELARK_ROOT:-}/var/run/radio_stations"
ME=wavelark-helper

if ! command -v quillctl >/dev/null 2>&1; then
  echo "$ME: quillctl not found in PATH" >&2
  exit 1
fi

is_mac() {
  case "$1" in
    [0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]) return 0 ;;
  esac
  return 1
}

is_band() {
  case "$1" in
    '' | *[!A-Za-z0-9._-]*) return 1 ;;
  esac
  [ "${#1}" -le 9 ]
}

is_rssi() {
  case "$1" in
    '' | *[!0-9]*) return 1 ;;
  esac
  [ "${#1}" -le 3 ]
}

# Prints a count read from the tree as a plain decimal number: digits only, leading zeros dropped
# (the shell's arithmetic would take them for octal), at most 4 digits, as wide as the daemon reads
# a count. Fails, printing nothing, for anything else.
count_value() {
  case "$1" in
    '' | *[!0-9]*) return 1 ;;
  esac
  set -- "${1#"${1%%[!0]*}"}"
  [ "${#1}" -le 4 ] || return 1
  echo "${1:-0}"
}

assoclist() {
  list=$BASE/my_assoc_list
  # Start from an empty list, so that no entry of an earlier, longer list survives.
  quillctl del "$list" >/dev/null || return 1
  n=0
  status=0
  if [ -r "$RADIO" ]; then
    # The radio file is replaced (not rewritten) by its writers, so the file opened here
    # stays one consistent version while it is read.
    while IFS=' 	' read -r mac band rssi extra || [ -n "$mac" ]; do
      case "$mac" in
        '' | '#'*) continue ;;
      esac
      if [ -n "$extra" ] || ! is_mac "$mac" || ! is_band "$band" || ! is_rssi "$rssi"; then
        printf '%s: skipping malformed station line: %s %s %s %s\n' \
          "$ME" "$mac" "$band" "$rssi" "$extra" >&2
        continue
      fi
      entry=$list/entry:$((n + 1))
      if ! { quillctl set "$entry/mac" "$mac" && quillctl set "$entry/band" "$band" &&
        quillctl set "$entry/rssi" "$rssi"; } >/dev/null; then
        # No half-written entry stays behind: the list ends with the last complete one.
        quillctl del "$entry" >/dev/null 2>&1
        status=1
        break
      fi
      n=$((n + 1))
    done <"$RADIO"
  fi
  # Written last and also after a failure, so that cnt always counts the entries there are.
  quillctl set "$list/cnt" "$n" >/dev/null || status=1
  return $status
}

maintain_slave() {
  list=$BASE/slave_list
  text=$(quillctl get "$list/cnt") || return 1
  [ -n "$text" ] || return 0
  if ! cnt=$(count_value "$text"); then
    printf '%s: %s/cnt is not a count, slave list left as it is: %s\n' "$ME" "$list" "$text" >&2
    return 1
  fi
  # From the highest index down: deleting entry:k moves only entries above k, which were
  # already examined.
  k=$cnt
  removed=0
  status=0
  while [ "$k" -ge 1 ]; do
    if ! aging=$(quillctl get "$list/entry:$k/aging"); then
      status=1
      break
    fi
    if [ "$aging" = 100 ]; then
      if ! quillctl del "$list/entry:$k" >/dev/null; then
        status=1
        break
      fi
      removed=$((removed + 1))
    fi
    k=$((k - 1))
  done
  # cnt follows the entries really removed, also when a request failed on the way.
  if [ "$removed" -gt 0 ]; then
    quillctl set "$list/cnt" "$((cnt - removed))" >/dev/null || status=1
  fi
  return $status
}

case "${ACTION:-}" in
  assoclist) assoclist ;;
  maintain_slave) maintain_slave ;;
  *)
    echo "$ME: unknown ACTION '${ACTION:-}' (assoclist or maintain_slave)" >&2
    exit 2
    ;;
esac
