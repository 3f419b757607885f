#!/usr/bin/python3
"""Benchmark: the web console's CPU and memory with open pages polling it.

Simulates `--pages` open console pages (default 20) for `--seconds` (default 60), each doing
what the page does every 5 s: "/api/status" and "/api/events" together, then
"/api/compliance". The pages open at staggered instants within the first period. The same
pollers ask, in the same run, Debian's nginx-light serving the bytes of the console's first
answers (the peer: the least any server could spend on this traffic). Prints the server's CPU
time (user + system) and share of one core, its resident memory (peak of samples and the
kernel's high-water mark), the requests answered by status, and the ratios to nginx.
Loopback only; every loop is bounded in count and time.

    bench/console_pollers.sh          (builds the release programs, then runs this)
    bench/console_pollers.py --ctl B --sign B --enforcer B [--pages 20] [--seconds 60]
"""

import argparse
import asyncio
import collections
import os
import shutil
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import console_load  # noqa: E402
import console_http  # noqa: E402  (nginx and the memory readers)

PERIOD = 5.0
ROUND = [("/api/status", "/api/events"), ("/api/compliance",)]


async def page(port, offset, seconds, counts, latencies):
    """One open page: every PERIOD, status and events together, then compliance."""
    await asyncio.sleep(offset)
    t0 = time.monotonic()
    rounds = int(seconds // PERIOD)
    for i in range(rounds):
        for step in ROUND:
            started = time.monotonic()
            replies = await asyncio.gather(
                *[console_load.get(port, path, timeout=12) for path in step])
            for path, (status, _, _, err) in zip(step, replies):
                counts[(path, status if status else err)] += 1
            latencies.append(time.monotonic() - started)
        next_at = t0 + (i + 1) * PERIOD
        await asyncio.sleep(max(0.0, next_at - time.monotonic()))


class Sampler:
    def __init__(self, pids_fn):
        self.pids_fn, self.peak, self.samples = pids_fn, 0, 0

    async def run(self, until):
        while time.monotonic() < until:
            self.peak = max(self.peak, sum(console_http.rss_kib(p) for p in self.pids_fn()))
            self.samples += 1
            await asyncio.sleep(0.2)


async def drive(servers, pages, seconds):
    """Runs the pages against every server at once; per server: counts, latencies, peak RSS."""
    out = {}
    tasks = []
    until = time.monotonic() + seconds + PERIOD + 15
    for name, port, pids_fn in servers:
        counts, latencies = collections.Counter(), []
        sampler = Sampler(pids_fn)
        out[name] = (counts, latencies, sampler)
        for i in range(pages):
            tasks.append(page(port, PERIOD * i / pages, seconds, counts, latencies))
    samplers = [asyncio.ensure_future(s.run(until)) for _, _, s in out.values()]
    await asyncio.wait_for(asyncio.gather(*tasks), seconds + PERIOD + 60)
    for s in samplers:
        s.cancel()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--sign", required=True)
    ap.add_argument("--enforcer", required=True)
    ap.add_argument("--pages", type=int, default=20)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--events", type=int, default=5000, help="judged requests in the log")
    args = ap.parse_args()
    pages = max(1, min(args.pages, 64))
    seconds = max(PERIOD, min(args.seconds, 600))
    if shutil.which("nginx") is None:
        raise SystemExit("nginx is missing: run tools/setup")
    tools = argparse.Namespace(ctl=os.path.abspath(args.ctl), sign=os.path.abspath(args.sign),
                               enforcer=os.path.abspath(args.enforcer))
    with tempfile.TemporaryDirectory(prefix="console-pollers-") as work:
        os.makedirs(os.path.join(work, "host"))
        data = console_load.make_data(tools, os.path.join(work, "host"), args.events, 120)
        log_bytes = sum(e.stat().st_size for e in os.scandir(data)
                        if e.name.startswith("events.log"))
        server = console_load.Server(tools.ctl, data, work, "console")
        nginx = None
        try:
            files = []
            for route, name, ctype in (("/api/status", "api/status", console_http.ROUTES[2][2]),
                                       ("/api/events", "api/events", console_http.ROUTES[2][2]),
                                       ("/api/compliance", "api/compliance",
                                        console_http.ROUTES[2][2])):
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{server.port}{route}",
                                                timeout=15) as r:
                        body = r.read()
                except urllib.error.HTTPError as e:
                    body = e.read()
                files.append((route, name, ctype, body))
            nginx = console_http.Nginx(work, files, "auto")
            print(f"{pages} pages polling every {PERIOD:.0f} s for {seconds:.0f} s "
                  f"(status+events, then compliance); log of {args.events} decisions, "
                  f"{log_bytes / 1024:.0f} KiB; bodies "
                  + ", ".join(f"{r} {len(b)} B" for r, _, _, b in files))
            cpu0 = {"console": console_http.cpu_seconds([server.proc.pid]),
                    "nginx": console_http.cpu_seconds(nginx.pids())}
            hwm0 = console_http.rss_kib(server.proc.pid, "VmHWM")
            t0 = time.monotonic()
            out = asyncio.run(drive([
                ("console", server.port, lambda: [server.proc.pid]),
                ("nginx", nginx.port, nginx.pids),
            ], pages, seconds))
            wall = time.monotonic() - t0
            cpu = {"console": console_http.cpu_seconds([server.proc.pid]) - cpu0["console"],
                   "nginx": console_http.cpu_seconds(nginx.pids()) - cpu0["nginx"]}
            server.assert_alive("the pollers")
            for name in ("console", "nginx"):
                counts, latencies, sampler = out[name]
                latencies.sort()
                p50 = latencies[len(latencies) // 2] * 1000 if latencies else float("nan")
                p99 = latencies[int(len(latencies) * 0.99)] * 1000 if latencies else float("nan")
                print(f"{name:<8} CPU {cpu[name]:.2f} s over {wall:.0f} s "
                      f"({100 * cpu[name] / wall:.2f} % of one core); resident memory peak "
                      f"{sampler.peak / 1024:.1f} MiB ({sampler.samples} samples); page step "
                      f"latency p50 {p50:.1f} ms p99 {p99:.1f} ms; answers "
                      + ", ".join(f"{p} {s}: {n}" for (p, s), n in sorted(
                          counts.items(), key=lambda kv: str(kv[0]))))
            print(f"console high-water {console_http.rss_kib(server.proc.pid, 'VmHWM') / 1024:.1f}"
                  f" MiB (before the pollers {hwm0 / 1024:.1f} MiB)")
            ratio = cpu["console"] / cpu["nginx"] if cpu["nginx"] > 0 else float("inf")
            print(f"ratio console/nginx: CPU {ratio:.1f}, peak memory "
                  f"{out['console'][2].peak / max(1, out['nginx'][2].peak):.2f}")
        finally:
            server.stop()
            if nginx:
                nginx.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
