#!/usr/bin/env bash
# The console under an address-space limit (prlimit --as of 50 to 92 MB) with 80 clients at
# once over every route, a few rounds per limit, with --data and with --fleet; fails unless
# the server lives through every round and answers every route afterwards. Runs the release
# build (the sanitizer build cannot run under such a limit); loopback only, bounded in time.
# Options go to bench/console_oom.py (e.g. `--limits 64 --rounds 4`). With --ctl B, the
# programs given are used instead of building (for example an older build to compare).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
programs=()
if [[ " $* " != *" --ctl "* ]]; then
  [ -f "$build/build.ninja" ] || (cd "$root" && cmake --preset release >/dev/null)
  cmake --build "$build" --target ostrem-ctl ostrem-sign ostrem-enforcer >/dev/null
  programs=(--ctl "$build/ctl/ostrem-ctl" --sign "$build/sign/ostrem-sign"
    --enforcer "$build/enforcer/ostrem-enforcer")
fi
exec /usr/bin/python3 "$root/bench/console_oom.py" "${programs[@]}" "$@"
