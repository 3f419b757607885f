#!/bin/sh
# `ostrem-enforcer run` over the largest request spool its cap allows (16 MiB of lines naming
# distinct paths, in observe mode so that every subject also becomes a learning candidate):
# elapsed time and peak memory from /usr/bin/time -v, next to the size of the report written
# and the number of flushes the records need. Run by hand after a release build:
#   cmake --preset release && cmake --build build/release && bench/run_spool.sh build/release
set -eu
build=$(cd "${1:-build/release}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p data/trust inbox
chmod 700 data data/trust
"$build/sign/ostrem-sign" keygen --out keys >/dev/null
cp keys/signing.pub data/trust/signing.pub
cat > policy.json <<'JSON'
{"schema": 1, "policy_id": "bench", "version": 1, "issued_at": 1700000000, "mode": "observe",
 "default_decision": "deny", "rules": [
  {"id": "tools", "action": "allow", "match": {"path": "/usr/bin/*"}, "surface": "exec"}]}
JSON
"$build/sign/ostrem-sign" policy --key keys/signing.key --input policy.json \
  --output inbox/policy.ozb >/dev/null
/usr/bin/python3 - <<'PY'
cap = 16 * 1024 * 1024
with open("inbox/requests.jsonl", "w") as f:
    size, i = 0, 0
    while True:
        line = '["exec","/p/%011d"]\n' % i
        if size + len(line) > cap:
            break
        f.write(line)
        size += len(line)
        i += 1
print(f"spool: {i} lines, {size} bytes")
PY
/usr/bin/time -v "$build/enforcer/ostrem-enforcer" run --data data --inbox inbox \
  >run.out 2>time.txt || { cat run.out time.txt; exit 1; }
lines=$(cat inbox/requests.jsonl.done-* | wc -l)
report=$(stat -c %s inbox/spool/report-*.json)
log=$(cat data/events.log* | wc -c)
elapsed=$(sed -n 's/.*Elapsed (wall clock) time.*: //p' time.txt)
cpu=$(sed -n 's/.*User time (seconds): //p' time.txt)+$(sed -n 's/.*System time (seconds): //p' time.txt)
rss_kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
tail -1 run.out
echo "report: $report bytes; event log: $log bytes"
echo "elapsed: $elapsed (user+system $cpu s); peak memory: $((rss_kb / 1024)) MiB ($(echo "scale=2; $rss_kb * 1024 / $report" | bc) x the report)"
echo "flushes needed: about $(( (lines + 4095) / 4096 )) batches of 4096 lines plus $(( log / 8388608 )) rotations"
