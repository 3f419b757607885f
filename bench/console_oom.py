#!/usr/bin/python3
"""Check: the console under an address-space limit, with many clients at once.

Makes a data directory with the real programs and a fleet root of copies of it, then, for each
mode (`--data` alone, and `--fleet` with it) and each limit of `--limits` (MB, default 50, 56,
64, 72, 80 and 92), runs `ostrem-ctl serve` under `prlimit --as` for `--rounds` rounds; in each
round `--clients` clients (default 80) ask for every route of the mode at once for `--seconds`.
After each round the server must be alive and answer every route it answered one request at a
time before the load, as an unlimited server does (given a few seconds for what a shortage left
behind: a fleet scan, a heavy slot); routes the limit leaves too little memory for even alone
are counted apart. Prints, per
mode and limit, the rounds the server died in, the routes it no longer answered, and the
answers by status; fails unless every round ended with a live server answering every route.
The sanitizer build cannot run under an address-space limit: this runs the release build.
Loopback only; every loop is bounded in count and time.

    bench/console_oom.sh [--limits 50,56,64] [--rounds 3] [--clients 80] [--seconds 4]
    bench/console_oom.py --ctl B --sign B --enforcer B [options]
"""

import asyncio
import collections
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import console_load  # noqa: E402
import console_http  # noqa: E402

HOST = "127.0.0.1"


def routes(mode, hosts):
    """Every route of the mode, with the parameters that make each do its work."""
    out = ["/", "/healthz", "/api/status", "/api/compliance", "/api/events",
           "/api/events?q=tool&limit=50", "/api/events?decision=deny&limit=20", "/api/baseline",
           "/api/draft-policy", "/api/explain?path=/usr/bin/tool-3"]
    if mode == "fleet":
        out += ["/api/fleet", "/api/fleet/summary", "/api/fleet?q=host&offset=1&limit=2"]
        for h in hosts[:3]:
            out += [f"/api/host/{h}/status", f"/api/host/{h}/events",
                    f"/api/host/{h}/events?q=tool", f"/api/host/{h}/compliance",
                    f"/api/host/{h}/baseline", f"/api/host/{h}/explain?path=/usr/bin/tool-1"]
    return out


def limited_server(ctl, data, fleet, work, limit_mb, name):
    """`ostrem-ctl serve` under `prlimit --as` (none for 0), or None when it did not start."""
    try:
        return console_load.Server(
            ctl, data, work, name, ["--fleet", fleet] if fleet else [],
            ["prlimit", f"--as={limit_mb * 1000 * 1000}", "--"] if limit_mb else [])
    except console_load.Failed as e:
        print(f"  {name}: {str(e)[:300]}", flush=True)
        return None


async def load(port, paths, clients, seconds, seed):
    """`clients` clients asking one route after another, all at once, for `seconds`."""
    counts = collections.Counter()
    until = time.monotonic() + seconds

    async def client(rng):
        while time.monotonic() < until:
            status, _, _, err = await console_load.get(port, rng.choice(paths), timeout=10)
            counts[status if status else err or "closed"] += 1

    await asyncio.wait_for(
        asyncio.gather(*[client(random.Random(seed * 1000 + i)) for i in range(clients)]),
        seconds + 60)
    return counts


async def alone(port, paths, seconds=20):
    """Each route's status asked one at a time (a 429 or 503 asked again while time is left);
    None for a connection closed without a reply."""
    got = {}
    deadline = time.monotonic() + seconds
    for p in paths:
        while True:
            status, _, _, _ = await console_load.get(port, p, timeout=10)
            if status not in (429, 503) or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.2)
        got[p] = status
    return got


async def answers(port, paths, want, seconds):
    """The routes that did not give their status of `want` within `seconds` in all (each retried
    while time is left)."""
    missing = []
    deadline = time.monotonic() + seconds
    for p in paths:
        got = None
        while True:
            got, _, _, err = await console_load.get(port, p, timeout=10)
            if got == want[p] or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.2)
        if got != want[p]:
            missing.append(f"{p} ({got or 'no answer'}, want {want[p]})")
    return missing


def main():
    ap = console_http.program_arguments(__doc__)
    ap.add_argument("--limits", default="50,56,64,72,80,92", help="address-space limits, MB")
    ap.add_argument("--rounds", type=int, default=3, help="per limit and mode (at most 10)")
    ap.add_argument("--clients", type=int, default=80, help="at once (at most 200)")
    ap.add_argument("--seconds", type=float, default=4.0, help="of load per round (at most 30)")
    ap.add_argument("--modes", default="data,fleet")
    ap.add_argument("--hosts", type=int, default=6, help="data directories in the fleet")
    ap.add_argument("--events", type=int, default=3000, help="judged requests in the log")
    args = ap.parse_args()
    limits = [int(x) for x in args.limits.split(",") if x]
    rounds = max(1, min(args.rounds, 10))
    clients = max(1, min(args.clients, 200))
    seconds = max(1.0, min(args.seconds, 30.0))
    modes = [m for m in args.modes.split(",") if m in ("data", "fleet")]
    tools = console_http.programs(args)
    if shutil.which("prlimit") is None:
        print("prlimit not found (util-linux)")
        return 2
    failed = False
    with tempfile.TemporaryDirectory(prefix="console-oom-") as work:
        os.makedirs(os.path.join(work, "one"))
        data = console_load.make_data(tools, os.path.join(work, "one"), args.events, 120)
        fleet = os.path.join(work, "fleet")
        os.makedirs(fleet)
        hosts = [f"host-{i:02d}" for i in range(max(1, min(args.hosts, 64)))]
        for h in hosts:
            shutil.copytree(data, os.path.join(fleet, h), symlinks=True)
        print(f"a log of {args.events} decisions, a fleet of {len(hosts)} copies; {clients} "
              f"clients for {seconds:.0f} s per round, {rounds} rounds per limit; load average "
              f"{console_http.load_average()} on {os.cpu_count()} processors", flush=True)
        for mode in modes:
            paths = routes(mode, hosts)
            ref = limited_server(tools.ctl, data, fleet if mode == "fleet" else None, work, 0,
                                 f"{mode}-ref")
            if ref is None:
                print(f"{mode}: the unlimited server did not start")
                return 1
            try:
                want = {}
                for p in paths:
                    for _ in range(50):  # a first fleet scan answers 503 until it is done
                        status, _, _, _ = asyncio.run(console_load.get(ref.port, p, timeout=20))
                        if status not in (None, 429, 503):
                            break
                        time.sleep(0.2)
                    want[p] = status
            finally:
                ref.stop()
            for limit in limits:
                deaths, unanswered, starts, counts = 0, [], 0, collections.Counter()
                beyond = set()
                for r in range(rounds):
                    s = limited_server(tools.ctl, data, fleet if mode == "fleet" else None, work,
                                       limit, f"{mode}-{limit}-{r}")
                    if s is None:
                        starts += 1
                        continue
                    try:
                        # What this server answers one request at a time before the load: a
                        # route beyond the limit even alone is counted, not asked for after.
                        before = asyncio.run(alone(s.port, paths))
                        beyond.update(p for p, v in before.items() if v != want[p])
                        counts += asyncio.run(load(s.port, paths, clients, seconds, r))
                        if not s.alive():
                            deaths += 1
                            tail = s.stderr().strip().splitlines()[-1:] or ["(nothing)"]
                            print(f"  {mode} {limit} MB round {r + 1}: died "
                                  f"(status {s.proc.returncode}): {tail[0][:200]}", flush=True)
                            continue
                        asked = [p for p in paths if before[p] == want[p]]
                        missing = asyncio.run(answers(s.port, asked, want, 15))
                        if missing or not s.alive():
                            unanswered.append((r + 1, missing, s.alive()))
                    finally:
                        s.stop()
                shown = ", ".join(f"{k}: {n}" for k, n in sorted(counts.items(), key=str))
                print(f"{mode:5} {limit:3} MB: {deaths} of {rounds} rounds died, "
                      f"{len(unanswered)} left a route unanswered, {starts} did not start; "
                      f"{len(beyond)} of {len(paths)} routes not answered even alone "
                      f"{sorted(beyond)[:4]}; answers {shown}", flush=True)
                for r, missing, alive in unanswered:
                    print(f"    round {r}: {'alive' if alive else 'died afterwards'}; "
                          f"unanswered {missing[:6]}")
                failed = failed or deaths > 0 or bool(unanswered)
    print("FAILED" if failed else "every round: alive, every route answered afterwards")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
