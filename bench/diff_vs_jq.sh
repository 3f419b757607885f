#!/usr/bin/env bash
# `ostrem-ctl diff` of two 100000-rule policy JSON files against `jq .` reading the same two
# files, in two shapes: every rule under its own id (the usual case), and every rule of both
# files under one shared id (each rule then has to find an identical rule on the other side).
# In both, nine rules in ten are the same on both sides and the tenth differs. Prints the
# best-of-N wall times and their ratios.
#
#   cmake --preset release && cmake --build build/release --target ostrem-ctl
#   bench/diff_vs_jq.sh [build/release/ctl/ostrem-ctl] [runs]
set -euo pipefail

ctl=${1:-build/release/ctl/ostrem-ctl}
runs=${2:-3}
command -v jq >/dev/null || { echo "jq is not installed" >&2; exit 1; }
[[ -x $ctl ]] || { echo "no program at $ctl" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# make.py OUT VERSION SHARED: 100000 rules; with SHARED every rule's id is "shared".
cat >"$dir/make.py" <<'PY'
import hashlib, json, sys
out, version, shared = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
rules = []
for i in range(100000):
    # Every tenth rule differs between the two versions.
    seed = "%d-%d" % (i, version) if i % 10 == 0 else str(i)
    h = hashlib.sha256(seed.encode()).hexdigest()
    kind = i % 3
    if kind == 0:
        match = {"hash": h}
    elif kind == 1:
        match = {"path": "/opt/vendor/app-%06d/bin/tool-%s" % (i, h[:24])}
    else:
        match = {"publisher": "Vendor %06d Software Signing %s" % (i, h[:16])}
    rid = "shared" if shared else "rule-%06d" % i
    rules.append({"id": rid, "action": "allow" if i % 5 else "deny", "match": match,
                  "surface": "exec", "priority": i % 7})
doc = {"schema": 1, "policy_id": "bench", "version": version, "issued_at": 1700000000,
       "mode": "enforce", "default_decision": "deny", "rules": rules}
open(out, "w").write(json.dumps(doc, separators=(",", ":")))
PY

# shellcheck source=bench/best_of.sh
source "$(dirname "${BASH_SOURCE[0]}")/best_of.sh"

for shape in distinct shared; do
  flag=0
  [[ $shape == shared ]] && flag=1
  /usr/bin/python3 "$dir/make.py" "$dir/old.json" 1 "$flag"
  /usr/bin/python3 "$dir/make.py" "$dir/new.json" 2 "$flag"
  bytes=$(($(stat -c %s "$dir/old.json") + $(stat -c %s "$dir/new.json")))
  d=$(best "$runs" "$ctl" diff "$dir/old.json" "$dir/new.json")
  j=$(best "$runs" jq . "$dir/old.json" "$dir/new.json")
  awk -v s="$shape" -v d="$d" -v j="$j" -v b="$bytes" 'BEGIN {
    printf "%s ids: two policies of 100000 rules, %d bytes together\n", s, b
    printf "  ostrem-ctl diff   : %.3f s\n", d / 1e9
    printf "  jq . (both files) : %.3f s\n", j / 1e9
    printf "  ratio diff/jq     : %.2f\n", d / j
  }'
done
