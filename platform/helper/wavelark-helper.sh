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
# The config tree is reached with quillctl, found through PATH. The station list is written, and
# the slaves' agings are read, through one `quillctl batch` each: one process for all of those
# requests instead of one per field, with the same writes in the same order.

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

# Prints the well-formed stations of the radio file, one "MAC BAND RSSI" line each, in the order of
# the file; reports the other lines on standard error.
radio_stations() {
  [ -r "$RADIO" ] || return 0
  # The radio file is replaced (not rewritten) by its writers, so the file opened here stays one
  # consistent version while it is read.
  while IFS=' 	' read -r mac band rssi extra || [ -n "$mac" ]; do
    case "$mac" in
      '' | '#'*) continue ;;
    esac
    if [ -n "$extra" ] || ! is_mac "$mac" || ! is_band "$band" || ! is_rssi "$rssi"; then
      printf '%s: skipping malformed station line: %s %s %s %s\n' \
        "$ME" "$mac" "$band" "$rssi" "$extra" >&2
      continue
    fi
    printf '%s %s %s\n' "$mac" "$band" "$rssi"
  done <"$RADIO"
}

# Prints the quillctl batch lines that set the mac, band and rssi of entry:1 to entry:$3 of the
# list $1 from the first $3 stations of $2 ("MAC BAND RSSI" lines, as radio_stations prints them).
entry_sets() {
  k=0
  while [ "$k" -lt "$3" ] && read -r mac band rssi; do
    k=$((k + 1))
    printf 'set %s/entry:%d/mac %s\nset %s/entry:%d/band %s\nset %s/entry:%d/rssi %s\n' \
      "$1" "$k" "$mac" "$1" "$k" "$band" "$1" "$k" "$rssi"
  done <<EOF
$2
EOF
}

# Prints the quillctl batch lines that read the mac, band and rssi of entry:1 to entry:$2 of $1.
entry_gets() {
  k=1
  while [ "$k" -le "$2" ]; do
    printf 'get %s/entry:%d/mac\nget %s/entry:%d/band\nget %s/entry:%d/rssi\n' \
      "$1" "$k" "$1" "$k" "$1" "$k"
    k=$((k + 1))
  done
}

# Replaces the list $1 with the first $3 stations of $2 through one quillctl batch: the list is
# deleted first, so that no entry of an earlier, longer list survives, then the entries' fields are
# set in order, and cnt is written last.
write_list() {
  { echo "del $1"; entry_sets "$1" "$2" "$3"; echo "set $1/cnt $3"; } | quillctl batch >/dev/null
}

assoclist() {
  list=$BASE/my_assoc_list
  stations=$(radio_stations)
  n=0
  if [ -n "$stations" ]; then
    while read -r _; do n=$((n + 1)); done <<EOF
$stations
EOF
  fi
  write_list "$list" "$stations" "$n" && return 0

  # A request of the batch failed, and the batch went on with the others. Read the list back and
  # write it again with the entries that were there whole up to the first one that was not, so that
  # no half-written entry stays behind and cnt counts the entries there are (the delete and cnt
  # are sent again too, as either may have been the one that failed). A get that fails reads as an
  # empty line, which ends the entries kept.
  back=$(entry_gets "$list" "$n" | quillctl batch 2>/dev/null)
  m=0
  while [ "$m" -lt "$n" ] && read -r mac band rssi <&3; do
    IFS= read -r got_mac && IFS= read -r got_band && IFS= read -r got_rssi || break
    [ "$got_mac" = "$mac" ] && [ "$got_band" = "$band" ] && [ "$got_rssi" = "$rssi" ] || break
    m=$((m + 1))
  done 3<<EOF <<BACK
$stations
EOF
$back
BACK
  write_list "$list" "$stations" "$m"
  return 1
}

maintain_slave() {
  list=$BASE/slave_list
  text=$(quillctl get "$list/cnt") || return 1
  [ -n "$text" ] || return 0
  if ! cnt=$(count_value "$text"); then
    printf '%s: %s/cnt is not a count, slave list left as it is: %s\n' "$ME" "$list" "$text" >&2
    return 1
  fi
  # Every entry's aging through one batch, entry:1 first; when a get fails the list is left as it
  # is.
  agings=$(
    k=1
    while [ "$k" -le "$cnt" ]; do
      echo "get $list/entry:$k/aging"
      k=$((k + 1))
    done | quillctl batch
  ) || return 1
  # The entries to remove, highest index first: deleting entry:k moves only entries above k,
  # which were already removed or kept.
  doomed=
  k=0
  while [ "$k" -lt "$cnt" ] && IFS= read -r aging; do
    k=$((k + 1))
    [ "$aging" = 100 ] && doomed="$k $doomed"
  done <<EOF
$agings
EOF
  removed=0
  status=0
  for k in $doomed; do
    if ! quillctl del "$list/entry:$k" >/dev/null; then
      status=1
      break
    fi
    removed=$((removed + 1))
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
