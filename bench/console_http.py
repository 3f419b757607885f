#!/usr/bin/python3
"""Benchmark: the web console's fixed answers next to nginx serving the same bytes.

In one run, on loopback only and bounded in time: `wrk` (one connection per request, like the
console) against "/healthz", "/" and a cached "/api/status" of `ostrem-ctl serve`, and against
Debian's nginx-light serving the very bytes the console answered, with keep-alive off. Prints
requests per second and the 50th and 99th percentile latencies of both, with the console's
figure as a ratio to nginx's; checks that no median sits near the 40 ms of a delayed
acknowledgement (also with one client asking one request at a time); then holds 200 concurrent clients on the console and reports its peak resident
memory.

    bench/console_http.sh            (builds the release programs, then runs this)
    bench/console_http.py --ctl B --sign B --enforcer B [--seconds 5] [--connections 32]
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import console_load  # noqa: E402  (the data directory and the server under test)

ROUTES = [
    ("/healthz", "healthz", "text/plain; charset=utf-8"),
    ("/", "index.html", "text/html; charset=utf-8"),
    ("/api/status", "api/status", "application/json; charset=utf-8"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx-light in the foreground on a free loopback port, serving `files` (path -> bytes,
    content type) with keep-alive off and no access log."""

    def __init__(self, work, files):
        self.dir = os.path.join(work, "nginx")
        root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(root, "api"))
        os.makedirs(os.path.join(self.dir, "tmp"))
        locations = []
        for route, name, ctype, body in files:
            with open(os.path.join(root, name), "wb") as f:
                f.write(body)
            locations.append(
                f"    location = {route} {{ types {{ }} default_type \"{ctype}\"; "
                f"try_files /{name} =404; }}\n")
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        tmp = os.path.join(self.dir, "tmp")
        with open(conf, "w") as f:
            f.write(
                "daemon off;\nmaster_process on;\nworker_processes auto;\n"
                + ("user root;\n" if os.geteuid() == 0 else "")
                + f"pid {self.dir}/nginx.pid;\nerror_log {self.dir}/error.log warn;\n"
                "events { worker_connections 1024; }\n"
                "http {\n  access_log off;\n  keepalive_timeout 0;\n  etag on;\n"
                f"  client_body_temp_path {tmp}/body;\n  proxy_temp_path {tmp}/proxy;\n"
                f"  fastcgi_temp_path {tmp}/fastcgi;\n  uwsgi_temp_path {tmp}/uwsgi;\n"
                f"  scgi_temp_path {tmp}/scgi;\n"
                f"  server {{\n    listen 127.0.0.1:{self.port};\n    root {root};\n"
                + "".join(locations) + "  }\n}\n")
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=1):
                    return
            except urllib.error.HTTPError:
                return  # answering
            except OSError:
                if self.proc.poll() is not None:
                    raise SystemExit(f"nginx ended: {self.proc.stderr.read().decode()}")
                time.sleep(0.05)
        self.stop()
        raise SystemExit("nginx did not answer within 10 s")

    def pids(self):
        out = [self.proc.pid]
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                out += [int(p) for p in f.read().split()]
        except OSError:
            pass
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def wrk(url, seconds, connections, threads=4):
    """Requests per second, p50 and p99 in ms, socket errors and non-2xx of one wrk run."""
    p = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                        "--timeout", "10s", "--latency", "-H", "Connection: close", url],
                       capture_output=True, text=True, timeout=seconds + 60)
    out = p.stdout
    if p.returncode != 0:
        raise SystemExit(f"wrk failed: {out}{p.stderr}")

    def pct(n):
        m = re.search(rf"^\s+{n}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        return float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")

    rps = float(re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M).group(1))
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "rps": rps, "p50": pct(50), "p99": pct(99),
        "errors": sum(int(g) for g in errors.groups()) if errors else 0,
        "non2xx": int(non2xx.group(1)) if non2xx else 0,
        "requests": int(re.search(r"(\d+) requests in", out).group(1)),
    }


def rss_kib(pid, field="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class RssSampler(threading.Thread):
    def __init__(self, pid, every=0.02):
        super().__init__(daemon=True)
        self.pid, self.every, self.peak, self.samples = pid, every, 0, 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            self.samples += 1
            time.sleep(self.every)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--sign", required=True)
    ap.add_argument("--enforcer", required=True)
    ap.add_argument("--seconds", type=int, default=5, help="each wrk run (at most 60)")
    ap.add_argument("--connections", type=int, default=32, help="below the console's 64")
    args = ap.parse_args()
    seconds = max(1, min(args.seconds, 60))
    for tool in ("wrk", "nginx"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing: run tools/setup")
    tools = argparse.Namespace(ctl=os.path.abspath(args.ctl), sign=os.path.abspath(args.sign),
                               enforcer=os.path.abspath(args.enforcer))
    with tempfile.TemporaryDirectory(prefix="console-bench-") as work:
        os.makedirs(os.path.join(work, "host"))
        data = console_load.make_data(tools, os.path.join(work, "host"), 200, 80)
        server = console_load.Server(tools.ctl, data, work, "console")
        nginx = None
        try:
            files = []
            for route, name, ctype in ROUTES:
                with urllib.request.urlopen(f"http://127.0.0.1:{server.port}{route}",
                                            timeout=10) as r:
                    files.append((route, name, ctype, r.read()))
            nginx = Nginx(work, files)
            print(f"console pid {server.proc.pid} port {server.port}; nginx "
                  f"(workers: auto, keep-alive off) port {nginx.port}; "
                  f"wrk -t 4 -c {args.connections} -d {seconds}s, Connection: close")
            print(f"{'route':<12} {'bytes':>6} {'console rps':>12} {'nginx rps':>10} {'ratio':>6}"
                  f" {'p50 ms c/n':>14} {'ratio':>6} {'p99 ms c/n':>14} {'ratio':>6}  errors c/n")
            slow_median = []
            for route, _, _, body in files:
                c = wrk(f"http://127.0.0.1:{server.port}{route}", seconds, args.connections)
                n = wrk(f"http://127.0.0.1:{nginx.port}{route}", seconds, args.connections)
                print(f"{route:<12} {len(body):>6} {c['rps']:>12.0f} {n['rps']:>10.0f} "
                      f"{c['rps'] / n['rps']:>6.2f} {c['p50']:>6.2f}/{n['p50']:<7.2f} "
                      f"{c['p50'] / n['p50']:>6.2f} {c['p99']:>6.2f}/{n['p99']:<7.2f} "
                      f"{c['p99'] / n['p99']:>6.2f}  {c['errors'] + c['non2xx']}/"
                      f"{n['errors'] + n['non2xx']}")
                if 35 <= c["p50"] <= 45:
                    slow_median.append(route)
            server.assert_alive("wrk")
            # One client, one request at a time: a reply held back by a delayed acknowledgement
            # shows as a median of about 40 ms here.
            def one_at_a_time(port):
                times = []
                for _ in range(100):
                    t = time.monotonic()
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz",
                                                timeout=10) as r:
                        r.read()
                    times.append((time.monotonic() - t) * 1000)
                return sorted(times)

            serial, serial_n = one_at_a_time(server.port), one_at_a_time(nginx.port)
            print(f"one client, 100 requests one after another on /healthz: p50 "
                  f"{serial[50]:.2f}/{serial_n[50]:.2f} ms (ratio {serial[50] / serial_n[50]:.2f})"
                  f", p99 {serial[98]:.2f}/{serial_n[98]:.2f} ms")
            if 35 <= serial[50] <= 45:
                slow_median.append("/healthz (one client)")

            base = rss_kib(server.proc.pid)
            sampler = RssSampler(server.proc.pid)
            sampler.start()
            held = wrk(f"http://127.0.0.1:{server.port}/api/status", seconds, 200)
            sampler.done.set()
            sampler.join()
            server.assert_alive("200 concurrent clients")
            time.sleep(4)  # the connections beyond the deadline are gone
            after = rss_kib(server.proc.pid)
            print(f"200 concurrent clients on /api/status for {seconds} s: {held['rps']:.0f} "
                  f"requests/s answered, {held['errors']} closed beyond the cap; resident memory "
                  f"{base / 1024:.1f} MiB before, peak {sampler.peak / 1024:.1f} MiB "
                  f"({sampler.samples} samples), {after / 1024:.1f} MiB after; high-water "
                  f"{rss_kib(server.proc.pid, 'VmHWM') / 1024:.1f} MiB; nginx "
                  f"{sum(rss_kib(p) for p in nginx.pids()) / 1024:.1f} MiB "
                  f"({len(nginx.pids())} processes)")
            if slow_median:
                print(f"FAILED: median near the 40 ms of a delayed acknowledgement on "
                      f"{', '.join(slow_median)}")
                return 1
            print("no median near 40 ms")
        finally:
            server.stop()
            if nginx:
                nginx.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
