#!/usr/bin/env bash
# Checks that the daemon's subsystems include only downwards.
#
#   scripts/check-layers.sh [SOURCE_ROOT]      (default: the repository's src/)
#
# SOURCE_ROOT/LAYERS lists the subsystem folders one a line, from the bottom up ('#' starts a
# comment line). A header or source file in SOURCE_ROOT/<folder>/ may include "<folder>/..." of
# its own folder or of a folder listed before it; an include of a folder listed after it runs
# upwards. Each such include is printed as
#
#   <file>:<line>: <folder> includes <other> (above it)
#
# and so is every include of, and every file in, a folder that LAYERS does not list (a new folder
# has to take its place in the order before it is used). Relative includes ("../x/y.h") count as
# includes of x. Includes without a folder ("y.h") are the file's own folder.
#
# Exit status: 0 when every include looks down (one summary line), 1 when some do not (one line
# each, then the summary), 2 when SOURCE_ROOT or its LAYERS cannot be read.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
root=${1:-$repo/src}
if [ ! -d "$root" ]; then
  echo "check-layers: no source folder $root" >&2
  exit 2
fi
if [ ! -r "$root/LAYERS" ]; then
  echo "check-layers: no $root/LAYERS" >&2
  exit 2
fi
# Paths are printed as <name of the root>/<folder>/<file>: "src/frame/log.cpp:12: ...".
root=$(cd "$root" && pwd)
cd "$(dirname "$root")"
base=$(basename "$root")

files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(
  find "$base" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | LC_ALL=C sort -z)

layers="$base/LAYERS"
awk -v layers="$layers" -v base="$base" '
  function fail(msg) { print msg; problems++ }
  # The subsystem folder of a file: its first folder below the root ("" for a file at the root).
  function folder_of(file,    rest) {
    rest = substr(file, length(base) + 2)
    return index(rest, "/") ? substr(rest, 1, index(rest, "/") - 1) : ""
  }
  # The folder an include names: "../frame/x.h" and "frame/x.h" are both frame, "x.h" none.
  function included_folder(path) {
    while (path ~ /^\.\.?\//) sub(/^\.\.?\//, "", path)
    return index(path, "/") ? substr(path, 1, index(path, "/") - 1) : ""
  }
  BEGIN {
    while ((status = (getline line < layers)) > 0) {
      lineno++
      gsub(/^[ \t]+|[ \t\r]+$/, "", line)
      if (line == "" || line ~ /^#/) continue
      if (line !~ /^[A-Za-z0-9_.-]+$/) {
        printf "check-layers: %s:%d: not a folder name: %s\n", layers, lineno, line > "/dev/stderr"
        broken = 1
        exit 2
      }
      if (line in rank) {
        printf "check-layers: %s:%d: %s is listed twice\n", layers, lineno, line > "/dev/stderr"
        broken = 1
        exit 2
      }
      rank[line] = ++nlayers
      order = order (nlayers > 1 ? " < " : "") line
    }
    if (status < 0 || nlayers == 0) {
      print "check-layers: " layers " lists no folder" > "/dev/stderr"
      broken = 1
      exit 2
    }
    # Every file, also an empty one, belongs to a listed folder.
    for (i = 1; i < ARGC; i++) {
      folder = folder_of(ARGV[i])
      if (folder == "") {
        fail(ARGV[i] ": outside every folder listed in " layers)
        continue
      }
      if (!(folder in folders) && !(folder in rank))
        fail(base "/" folder ": " folder " is not listed in " layers)
      folders[folder]++
    }
    nfiles = ARGC - 1
    if (nfiles == 0) exit
  }
  FNR == 1 { folder = folder_of(FILENAME) }
  /^[ \t]*#[ \t]*include[ \t]*"/ {
    path = $0
    sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", path)
    sub(/".*/, "", path)
    other = included_folder(path)
    if (folder == "" || other == "" || other == folder) next
    if (!(other in rank))
      fail(FILENAME ":" FNR ": " folder " includes " other " (not listed in " layers ")")
    else if ((folder in rank) && rank[other] > rank[folder])
      fail(FILENAME ":" FNR ": " folder " includes " other " (above it)")
  }
  END {
    if (broken) exit 2
    n = 0
    for (f in folders) n++
    if (problems) {
      printf "layers: %d problem(s) in %d files of %d folders (%s)\n", problems, nfiles, n, order
      exit 1
    }
    printf "layers: %d files of %d folders include only downwards (%s)\n", nfiles, n, order
  }
' ${files[@]+"${files[@]}"}
