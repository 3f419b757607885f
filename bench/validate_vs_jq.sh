#!/usr/bin/env bash
# `ostrem-ctl validate` on a 100000-rule policy JSON of about 16 MiB against `jq .` reading the
# same file: both parse every byte; validate also lints and reviews every rule. Prints the two
# best-of-N wall times and their ratio.
#
#   cmake --preset release && cmake --build build/release --target ostrem-ctl
#   bench/validate_vs_jq.sh [build/release/ctl/ostrem-ctl] [runs]
set -euo pipefail

ctl=${1:-build/release/ctl/ostrem-ctl}
runs=${2:-5}
command -v jq >/dev/null || { echo "jq is not installed" >&2; exit 1; }
[[ -x $ctl ]] || { echo "no program at $ctl" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
policy=$dir/policy.json

/usr/bin/python3 - "$policy" <<'PY'
import hashlib, json, sys
rules = []
for i in range(100000):
    h = hashlib.sha256(str(i).encode()).hexdigest()
    kind = i % 4
    if kind == 0:
        match = {"hash": h}
    elif kind == 1:
        match = {"path": "/opt/vendor/app-%06d/bin/tool-%s" % (i, h[:24])}
    elif kind == 2:
        match = {"publisher": "Vendor %06d Software Signing %s" % (i, h[:16])}
    else:
        match = {"path": "C:\\Program Files\\Vendor\\App%06d\\%s.exe" % (i, h[:20])}
    rules.append({"id": "rule-%06d-%s" % (i, h[:20]), "action": "allow" if i % 5 else "deny",
                  "match": match, "surface": "exec", "priority": i % 7})
doc = {"schema": 1, "policy_id": "bench", "version": 1, "issued_at": 1700000000,
       "mode": "enforce", "default_decision": "deny", "rules": rules}
text = json.dumps(doc, separators=(",", ":"))
assert len(text) <= 16 * 1024 * 1024, len(text)
open(sys.argv[1], "w").write(text)
PY
bytes=$(stat -c %s "$policy")

# shellcheck source=bench/best_of.sh
source "$(dirname "${BASH_SOURCE[0]}")/best_of.sh"

v=$(best "$runs" "$ctl" validate "$policy")
j=$(best "$runs" jq . "$policy")
awk -v v="$v" -v j="$j" -v b="$bytes" 'BEGIN {
  printf "policy: %d bytes, 100000 rules\n", b
  printf "ostrem-ctl validate: %.3f s (%.1f MB/s)\n", v / 1e9, b / (v / 1e9) / 1e6
  printf "jq . > /dev/null   : %.3f s (%.1f MB/s)\n", j / 1e9, b / (j / 1e9) / 1e6
  printf "ratio validate/jq  : %.2f\n", v / j
}'
