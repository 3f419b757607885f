#!/usr/bin/python3
"""Benchmark: a fleet console's memory and CPU under minutes of mixed load.

Builds a fleet root of `--hosts` data directories (copies of one made by the real programs),
starts `ostrem-ctl serve --fleet` on a free loopback port and, for `--minutes` (default 5),
drives a mix of every kind of request the console answers: the page and the health probe, the
data views, filtered event searches, explanations, the learned baseline and draft, the fleet
list (plain and paged with filters), the fleet summary and the per-host views; most clients ask
one request after another, and every few seconds a burst opens up to 48 connections at once.
Samples the server's resident memory every 0.2 s and prints its peak, the kernel's high-water
mark (VmHWM), the memory at the end, the CPU time per request, the requests answered by status,
and the load average. Loopback only; every loop is bounded in count and time.

    bench/console.sh fleet [--minutes 5]
    bench/console_fleet.py --ctl B --sign B --enforcer B [--minutes 5] [--hosts 12]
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
import console_http  # noqa: E402  (CPU, memory and load readers)

LIMIT_MIB = 64  # the most a fleet console may hold resident under this load


def targets(hosts):
    """The request mix: (weight, target) pairs."""
    mix = [
        (6, "/healthz"), (3, "/"), (6, "/api/status"), (4, "/api/events"),
        (2, "/api/events?limit=1000"), (2, "/api/events?q=app&limit=50"),
        (1, "/api/events?decision=deny&limit=20"), (2, "/api/compliance"), (1, "/api/baseline"),
        (1, "/api/draft-policy"), (1, "/api/explain?path=/usr/bin/tool-3"),
        (1, "/api/explain?path=/opt/x&surface=exec"), (6, "/api/fleet"),
        (4, "/api/fleet/summary"), (2, "/api/fleet?q=host&offset=2&limit=5"),
        (1, "/api/fleet?state=attention"),
    ]
    for h in hosts:
        mix += [(1, f"/api/host/{h}/status"), (1, f"/api/host/{h}/events"),
                (1, f"/api/host/{h}/events?q=tool"), (1, f"/api/host/{h}/compliance")]
    return mix


async def client(port, mix, until, counts, rng):
    weights = [w for w, _ in mix]
    paths = [p for _, p in mix]
    while time.monotonic() < until:
        path = rng.choices(paths, weights)[0]
        status, _, _, err = await console_load.get(port, path, timeout=15)
        counts[status if status else err] += 1


async def bursts(port, mix, until, counts, rng, size=48, every=5.0):
    paths = [p for _, p in mix]
    while time.monotonic() < until:
        replies = await asyncio.gather(
            *[console_load.get(port, rng.choice(paths), timeout=15) for _ in range(size)])
        for status, _, _, err in replies:
            counts[status if status else err] += 1
        await asyncio.sleep(every)


async def sample(pid, until, peak):
    while time.monotonic() < until:
        peak[0] = max(peak[0], console_http.rss_kib(pid))
        peak[1] += 1
        await asyncio.sleep(0.2)


async def drive(port, pid, hosts, seconds, clients):
    counts = collections.Counter()
    until = time.monotonic() + seconds
    mix = targets(hosts)
    peak = [0, 0]
    tasks = [client(port, mix, until, counts, random.Random(i)) for i in range(clients)]
    tasks.append(bursts(port, mix, until, counts, random.Random(-1)))
    tasks.append(sample(pid, until, peak))
    await asyncio.wait_for(asyncio.gather(*tasks), seconds + 120)
    return counts, peak


def main():
    ap = console_http.program_arguments(__doc__)
    ap.add_argument("--minutes", type=float, default=5.0, help="of mixed load (at most 30)")
    ap.add_argument("--hosts", type=int, default=12, help="data directories in the fleet")
    ap.add_argument("--events", type=int, default=3000, help="judged requests per host log")
    ap.add_argument("--clients", type=int, default=8, help="one-request-at-a-time clients")
    args = ap.parse_args()
    seconds = max(10.0, min(args.minutes, 30.0) * 60)
    hosts = [f"host-{i:02d}" for i in range(max(1, min(args.hosts, 64)))]
    tools = console_http.programs(args)
    with tempfile.TemporaryDirectory(prefix="console-fleet-") as work:
        os.makedirs(os.path.join(work, "one"))
        data = console_load.make_data(tools, os.path.join(work, "one"), args.events, 120)
        fleet = os.path.join(work, "fleet")
        os.makedirs(fleet)
        for h in hosts:
            shutil.copytree(data, os.path.join(fleet, h), symlinks=True)
        log_bytes = sum(e.stat().st_size for e in os.scandir(data)
                        if e.name.startswith("events.log"))
        server = console_load.Server(tools.ctl, os.path.join(fleet, hosts[0]), work, "fleet",
                                     extra_args=("--fleet", fleet))
        try:
            print(f"fleet of {len(hosts)} hosts, each a log of {args.events} decisions "
                  f"({log_bytes / 1024:.0f} KiB); {args.clients} clients one request at a time "
                  f"and a burst of 48 every 5 s, for {seconds / 60:.1f} min; load average "
                  f"{console_http.load_average()} on {os.cpu_count()} processors", flush=True)
            base = console_http.rss_kib(server.proc.pid)
            cpu0 = console_http.cpu_seconds([server.proc.pid])
            t0 = time.monotonic()
            counts, peak = asyncio.run(drive(server.port, server.proc.pid, hosts, seconds,
                                             max(1, args.clients)))
            wall = time.monotonic() - t0
            cpu = console_http.cpu_seconds([server.proc.pid]) - cpu0
            server.assert_alive("the mixed load")
            hwm = console_http.rss_kib(server.proc.pid, "VmHWM")
            end = console_http.rss_kib(server.proc.pid)
            total = sum(counts.values())
            print(f"{total} requests in {wall:.0f} s ({total / wall:.0f}/s); answers "
                  + ", ".join(f"{k}: {n}" for k, n in sorted(counts.items(), key=str)))
            print(f"resident memory {base / 1024:.1f} MiB before, peak {peak[0] / 1024:.1f} MiB "
                  f"({peak[1]} samples), {end / 1024:.1f} MiB at the end; high-water (VmHWM) "
                  f"{hwm / 1024:.1f} MiB (limit {LIMIT_MIB} MiB)")
            print(f"CPU {cpu:.1f} s ({1e6 * cpu / max(1, total):.0f} us per request); load "
                  f"average {console_http.load_average()}")
            if hwm > LIMIT_MIB * 1024:
                print(f"FAILED: high-water {hwm / 1024:.1f} MiB above {LIMIT_MIB} MiB")
                return 1
        finally:
            server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
