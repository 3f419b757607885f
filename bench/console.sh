#!/usr/bin/env bash
# The console's benchmarks against the release build, on loopback only, each bounded in time:
#   bench/console.sh load      the load and abuse test's long form (tests/console_load.py --long)
#   bench/console.sh http      "/healthz", "/" and a cached "/api/status" under wrk next to
#                              nginx-light (one worker) serving the same bytes: requests/s,
#                              latencies, CPU per request; one request at a time in turns; peak
#                              memory at 200 clients
#   bench/console.sh pollers   CPU and memory with 20 open pages polling for 60 s, next to nginx
#   bench/console.sh fleet     peak memory and CPU of a fleet console under mixed load for
#                              `--minutes` (default 5)
#   bench/console.sh segments  resident memory over a log of 1621 small segments: 300 event
#                              views of one directory, and a fleet of copies of it next to
#                              `ostrem-ctl fleet`
#   bench/console.sh archives  every route of a data console and of a fleet of 20 small hosts
#                              and one beside 60,000, 200,000 and 500,000 archive files, 40
#                              requests at once for a few rounds: every status counted per
#                              route, answered within the deadline, heavy routes 200 within
#                              three polls of a 429, no fleet 503 after data, status "ok" or
#                              "pending", peak resident memory (run it as `taskset -c 0,1
#                              bench/console.sh archives --busy 2`)
#   bench/console.sh model     changes played at random against 120 hosts for 10 minutes, the
#                              server on CPUs 0 and 1 beside two busy loops, every surface
#                              checked against a model of the hosts' files (`--seed N`)
#   bench/console.sh all       the seven in turn
# Extra arguments go to the Python script (e.g. `http --seconds 10`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
what=${1:-all}
shift || true

"$root/tools/setup"
[ -f "$build/build.ninja" ] || (cd "$root" && cmake --preset release >/dev/null)
cmake --build "$build" --target ostrem-ctl ostrem-sign ostrem-enforcer >/dev/null
programs=(--ctl "$build/ctl/ostrem-ctl" --sign "$build/sign/ostrem-sign"
  --enforcer "$build/enforcer/ostrem-enforcer")

run() {
  case $1 in
    load) /usr/bin/python3 "$root/tests/console_load.py" --long "${programs[@]}" "${@:2}" ;;
    http) /usr/bin/python3 "$root/bench/console_http.py" "${programs[@]}" "${@:2}" ;;
    pollers) /usr/bin/python3 "$root/bench/console_pollers.py" "${programs[@]}" "${@:2}" ;;
    fleet) /usr/bin/python3 "$root/bench/console_fleet.py" "${programs[@]}" "${@:2}" ;;
    segments) /usr/bin/python3 "$root/bench/console_segments.py" "${programs[@]}" "${@:2}" ;;
    archives) /usr/bin/python3 "$root/bench/console_archives.py" "${programs[@]}" "${@:2}" ;;
    model) /usr/bin/python3 "$root/tests/console_model.py" --long "${programs[@]}" "${@:2}" ;;
    *) echo "usage: bench/console.sh load|http|pollers|fleet|segments|archives|model|all [options]" >&2
      exit 2 ;;
  esac
}
if [ "$what" = all ]; then
  for w in load http pollers fleet segments archives model; do
    echo "== $w"
    run "$w" "$@"
  done
else
  run "$what" "$@"
fi
