#!/usr/bin/env bash
# Unit tests of the group simulator's world model, metrics and log reading (Python, no
# namespaces needed). With WLK_BUILD_DIR set, the radio-file test runs the built wl.
set -u
src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/itest.sh
source "$src/scripts/lib/itest.sh"
itest_need_cmd python3
export PYTHONDONTWRITEBYTECODE=1
cd "$src/scripts/sim" && exec python3 -m unittest discover -s tests -v
