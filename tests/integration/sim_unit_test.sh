#!/usr/bin/env bash
# Unit tests of the group simulator's world model, metrics and log reading (Python, no
# namespaces needed). With WLK_BUILD_DIR set, the radio-file test runs the built wl.
set -u
src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
if ! command -v python3 >/dev/null 2>&1; then
  echo "skipped: python3 is not installed"
  exit 77
fi
export PYTHONDONTWRITEBYTECODE=1
cd "$src/scripts/sim" && exec python3 -m unittest discover -s tests -v
