#!/usr/bin/python3
"""Benchmark: the web console's fixed answers next to nginx serving the same bytes.

In one run, on loopback only and bounded in time: `wrk` (one connection per request, like the
console) against "/healthz", "/" and a cached "/api/status" of `ostrem-ctl serve`, and against
Debian's nginx-light serving the very bytes the console answered, with keep-alive off and one
worker by default. Prints requests per second, the 50th and 99th percentile latencies and the
server CPU time (user + system) per request of both, with the console's figure as a ratio to
nginx's; then one client asking one request at a time, the two servers in turns, and the ratio
of the medians; checks that no median sits near the 40 ms of a delayed acknowledgement; then
holds 200 concurrent clients on the console and reports its peak resident memory. The load
average is printed at the start and the end: the figures of a loaded machine are not those of a
quiet one.

    bench/console.sh http
    bench/console_http.py --ctl B --sign B --enforcer B [--seconds 5] [--connections 32]
        [--nginx-workers 1]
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

    def __init__(self, work, files, workers=1):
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
                f"daemon off;\nmaster_process on;\nworker_processes {workers};\n"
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
        """The master and its workers."""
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


def cpu_seconds(pids):
    """User plus system CPU time of the processes, in seconds."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / tick


def get(port, path, timeout=30):
    """Status and body of one GET on loopback (None for a request that got no answer)."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers={"Host": "localhost"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError:
        return None, b""


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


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


def program_arguments(doc):
    """A parser that takes the three programs under test (`--ctl`, `--sign`, `--enforcer`)."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    for name in ("--ctl", "--sign", "--enforcer"):
        ap.add_argument(name, required=True)
    return ap


def programs(args):
    return argparse.Namespace(ctl=os.path.abspath(args.ctl), sign=os.path.abspath(args.sign),
                              enforcer=os.path.abspath(args.enforcer))


def main():
    ap = program_arguments(__doc__)
    ap.add_argument("--seconds", type=int, default=5, help="each wrk run (at most 60)")
    ap.add_argument("--connections", type=int, default=32, help="below the console's 64")
    ap.add_argument("--nginx-workers", type=int, default=1)
    ap.add_argument("--serial", type=int, default=200,
                    help="requests of the one-at-a-time client, per server")
    args = ap.parse_args()
    seconds = max(1, min(args.seconds, 60))
    for tool in ("wrk", "nginx"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing: run tools/setup")
    tools = programs(args)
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
            nginx = Nginx(work, files, max(1, args.nginx_workers))
            print(f"load average {load_average()} on {os.cpu_count()} processors")
            print(f"console pid {server.proc.pid} port {server.port}; nginx "
                  f"({max(1, args.nginx_workers)} worker(s), keep-alive off) port {nginx.port}; "
                  f"wrk -t 4 -c {args.connections} -d {seconds}s, Connection: close")
            print(f"{'route':<12} {'bytes':>6} {'console rps':>12} {'nginx rps':>10} {'ratio':>6}"
                  f" {'p50 ms c/n':>14} {'ratio':>6} {'p99 ms c/n':>14} {'ratio':>6}"
                  f" {'CPU us/req c/n':>16} {'ratio':>6}  errors c/n")
            slow_median = []
            for route, _, _, body in files:
                cpu0 = cpu_seconds([server.proc.pid])
                c = wrk(f"http://127.0.0.1:{server.port}{route}", seconds, args.connections)
                c_cpu = (cpu_seconds([server.proc.pid]) - cpu0) / max(1, c["requests"]) * 1e6
                cpu0 = cpu_seconds(nginx.pids())
                n = wrk(f"http://127.0.0.1:{nginx.port}{route}", seconds, args.connections)
                n_cpu = (cpu_seconds(nginx.pids()) - cpu0) / max(1, n["requests"]) * 1e6
                print(f"{route:<12} {len(body):>6} {c['rps']:>12.0f} {n['rps']:>10.0f} "
                      f"{c['rps'] / n['rps']:>6.2f} {c['p50']:>6.2f}/{n['p50']:<7.2f} "
                      f"{c['p50'] / n['p50']:>6.2f} {c['p99']:>6.2f}/{n['p99']:<7.2f} "
                      f"{c['p99'] / n['p99']:>6.2f} {c_cpu:>7.1f}/{n_cpu:<8.1f} "
                      f"{c_cpu / n_cpu if n_cpu else float('inf'):>6.2f}  "
                      f"{c['errors'] + c['non2xx']}/{n['errors'] + n['non2xx']}")
                if 35 <= c["p50"] <= 45:
                    slow_median.append(route)
            server.assert_alive("wrk")
            # One client, one request at a time, the two servers in turns so that both see the
            # same load: a reply held back by a delayed acknowledgement shows as a median of
            # about 40 ms here.
            def one_request(port):
                t = time.monotonic()
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=10) as r:
                    r.read()
                return (time.monotonic() - t) * 1000

            count = max(10, args.serial)
            serial, serial_n = [], []
            for _ in range(count):
                serial.append(one_request(server.port))
                serial_n.append(one_request(nginx.port))
            serial.sort()
            serial_n.sort()
            mid, p99 = count // 2, min(count - 1, int(count * 0.99))
            print(f"one client, {count} requests one after another on /healthz, in turns: p50 "
                  f"{serial[mid]:.2f}/{serial_n[mid]:.2f} ms (ratio "
                  f"{serial[mid] / serial_n[mid]:.2f}), p99 {serial[p99]:.2f}/"
                  f"{serial_n[p99]:.2f} ms (ratio {serial[p99] / serial_n[p99]:.2f})")
            if 35 <= serial[mid] <= 45:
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
            print(f"load average {load_average()}")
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
