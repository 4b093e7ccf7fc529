#!/usr/bin/env bash
# A short run of the group simulator on a floor that needs steering (stations that walk away from
# the master and stay): the real group must serve them clearly better than the same scenario
# without steering, for the better-AP reason, and clean up after itself.
set -u
src=${WLK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=scripts/lib/netns.sh
source "$src/scripts/lib/netns.sh"
wlk_group_skip_unless_ready
itest_need_cmd python3

itest_workdir wlksim
out=$ITEST_DIR
export PYTHONDONTWRITEBYTECODE=1

scn="$src/tests/integration/group/needs_steering.scn"
if ! bash "$src/scripts/demo.sh" --no-build --build-dir "$WLK_BUILD_DIR" --quiet \
  --scenario "$scn" --out "$out/run" >"$out/demo.out" 2>&1; then
  cat "$out/demo.out"
  echo "FAIL: the simulator run failed"
  exit 1
fi
sed -n '/=== group/,$p' "$out/demo.out"

python3 - "$out/run" <<'PY' || { cat "$out/run/events.log"; exit 1; }
import json, sys
run = sys.argv[1]
with open(run + "/result.json") as f:
    r = json.load(f)
steer, base = r["steering"]["group"], r["baseline"]["group"]
problems = []
if not r.get("group_formed"):
    problems.append("the slaves did not find their master")
if steer["good_share"] < base["good_share"] + 0.25:
    problems.append("steering %.2f is not clearly better than the baseline %.2f"
                    % (steer["good_share"], base["good_share"]))
if base["deauths"] != 0:
    problems.append("the baseline disconnected stations")
walkers = [s for s in r["steering"]["stations"] if s["name"].startswith("walk")]
reached = [s["name"] for s in walkers if any(lag is not None for lag in s["lags"])]
if len(reached) < len(walkers) - 1:
    problems.append("only %s reached a better AP" % reached)
calm = [s for s in r["steering"]["stations"] if s["name"].startswith("calm")]
if any(s["deauths"] for s in calm):
    problems.append("stations on their best AP were disconnected")
with open(run + "/events.log") as f:
    events = f.read()
if "hears it better" not in events:
    problems.append("no disconnection for the better-AP reason in the events")
for p in problems:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY
for f in timeline.svg floor.svg summary.txt logs/ap0/wavelark.log; do
  [ -s "$out/run/$f" ] || { echo "FAIL: the run left no $f"; exit 1; }
done
# The run removed its namespaces.
names=$(python3 -c 'import json, sys
print(" ".join(a["ns"] for a in json.load(open(sys.argv[1]))["aps"]))' "$out/run/group.json")
for ns in $names; do
  if ip netns list | grep -qw "$ns"; then
    echo "FAIL: namespace $ns is still there"
    exit 1
  fi
done
echo "sim short test passed"
