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

assoclist() {
  list=$BASE/my_assoc_list
  # Start from an empty list, so that no entry of an earlier, longer list survives.
  quillctl del "$list" >/dev/null || return 1
  n=0
  if [ -r "$RADIO" ]; then
    # The radio file is replaced (not rewritten) by its writers, so the file opened here
    # stays one consistent version while it is read.
    while IFS=' 	' read -r mac band rssi extra || [ -n "$mac" ]; do
      case "$mac" in
        '' | '#'*) continue ;;
      esac
      if [ -n "$extra" ] || ! is_mac "$mac" || ! is_band "$band" || ! is_rssi "$rssi"; then
        echo "$ME: skipping malformed station line: $mac $band $rssi $extra" >&2
        continue
      fi
      n=$((n + 1))
      quillctl set "$list/entry:$n/mac" "$mac" >/dev/null &&
        quillctl set "$list/entry:$n/band" "$band" >/dev/null &&
        quillctl set "$list/entry:$n/rssi" "$rssi" >/dev/null || return 1
    done <"$RADIO"
  fi
  quillctl set "$list/cnt" "$n" >/dev/null
}

maintain_slave() {
  list=$BASE/slave_list
  cnt=$(quillctl get "$list/cnt") || return 1
  case "$cnt" in
    '' | *[!0-9]*) return 0 ;;
  esac
  # From the highest index down: deleting entry:k moves only entries above k, which were
  # already examined.
  k=$cnt
  removed=0
  while [ "$k" -ge 1 ]; do
    aging=$(quillctl get "$list/entry:$k/aging") || return 1
    if [ "$aging" = 100 ]; then
      quillctl del "$list/entry:$k" >/dev/null || return 1
      removed=$((removed + 1))
    fi
    k=$((k - 1))
  done
  if [ "$removed" -gt 0 ]; then
    quillctl set "$list/cnt" "$((cnt - removed))" >/dev/null || return 1
  fi
}

case "${ACTION:-}" in
  assoclist) assoclist ;;
  maintain_slave) maintain_slave ;;
  *)
    echo "$ME: unknown ACTION '${ACTION:-}' (assoclist or maintain_slave)" >&2
    exit 2
    ;;
esac
