#!/usr/bin/python3
"""Benchmark: a console's resident memory over logs of many small segments.

Makes a data directory whose log the enforcer rotated after every record (`--segments` small
segments, 1621 by default), then, on loopback and bounded in count and time:
- `ostrem-ctl serve --data`: `--views` distinct "/api/events?limit=N" views (N = 1, 2, ...), the
  server's resident memory after them, its high-water mark and the bytes of the bodies it keeps
  (limit 100 MiB resident);
- `ostrem-ctl serve --fleet` over `--hosts` copies of that directory: the fleet list until the
  scans are done, then each host's status view; the resident memory per host, next to the peak
  of `ostrem-ctl fleet --json` over the same root in the same run, and their ratio.

    bench/console.sh segments [--segments 1621] [--views 300] [--hosts 40]
    bench/console_segments.py --ctl B --sign B --enforcer B [--segments N] [--views N]
        [--hosts N]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import console_load  # noqa: E402
import console_http  # noqa: E402  (requests and memory readers)

LIMIT_MIB = 100  # resident, after the event views of one many-segment log
PER_HOST_MIB = 4  # resident per fleet host of such a log


def fleet_ready(port, hosts, seconds=300):
    """Asks for the fleet list until every host is there and settled (bounded in time)."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        status, body = console_http.get(port, "/api/fleet")
        if status == 200 and body.count(b'"host_id"') == hosts and b'"pending"' not in body:
            return True
        time.sleep(0.5)
    return False


def data_views(tools, data, work, views):
    server = console_load.Server(tools.ctl, data, work, "segments-data")
    try:
        base = console_http.rss_kib(server.proc.pid)
        kept = 0
        t0 = time.monotonic()
        for n in range(1, views + 1):
            status, body = console_http.get(server.port, f"/api/events?limit={n}")
            if status != 200:
                raise console_load.Failed(f"/api/events?limit={n}: status {status}")
            kept += len(body)
        wall = time.monotonic() - t0
        server.assert_alive("the event views")
        rss = console_http.rss_kib(server.proc.pid)
        hwm = console_http.rss_kib(server.proc.pid, "VmHWM")
    finally:
        server.stop()
    print(f"--data: {views} event views in {wall:.1f} s; resident {base / 1024:.1f} MiB before, "
          f"{rss / 1024:.1f} MiB after (high-water {hwm / 1024:.1f} MiB) for "
          f"{kept / 1048576:.1f} MiB of bodies (limit {LIMIT_MIB} MiB)")
    return hwm <= LIMIT_MIB * 1024


def fleet_peer_kib(tools, root):
    """The peak resident memory of `ostrem-ctl fleet --json` over `root`."""
    proc = subprocess.Popen([tools.ctl, "fleet", "--fleet", root, "--json"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    return usage.ru_maxrss


def fleet_views(tools, data, work, hosts):
    root = os.path.join(work, "fleet")
    os.makedirs(root)
    names = [f"host-{i:03d}" for i in range(hosts)]
    for h in names:
        shutil.copytree(data, os.path.join(root, h), symlinks=True)
    peer = fleet_peer_kib(tools, root)
    server = console_load.Server(tools.ctl, os.path.join(root, names[0]), work, "segments-fleet",
                                 extra_args=("--fleet", root))
    try:
        base = console_http.rss_kib(server.proc.pid)
        t0 = time.monotonic()
        if not fleet_ready(server.port, hosts):
            raise console_load.Failed("the fleet list did not settle within 300 s")
        for h in names:
            status, _ = console_http.get(server.port, f"/api/host/{h}/status")
            if status != 200:
                raise console_load.Failed(f"/api/host/{h}/status: status {status}")
        console_http.get(server.port, "/api/fleet/summary")
        wall = time.monotonic() - t0
        server.assert_alive("the fleet views")
        rss = console_http.rss_kib(server.proc.pid)
        hwm = console_http.rss_kib(server.proc.pid, "VmHWM")
    finally:
        server.stop()
    per_host = (hwm - base) / hosts
    print(f"--fleet: {hosts} hosts listed and each host's status in {wall:.1f} s; resident "
          f"{base / 1024:.1f} MiB before, {rss / 1024:.1f} MiB after, high-water "
          f"{hwm / 1024:.1f} MiB: {per_host / 1024:.2f} MiB per host (limit {PER_HOST_MIB}); "
          f"`ostrem-ctl fleet --json` peak {peer / 1024:.1f} MiB, ratio {hwm / max(1, peer):.2f}")
    return per_host <= PER_HOST_MIB * 1024


def main():
    ap = console_http.program_arguments(__doc__)
    ap.add_argument("--segments", type=int, default=1621, help="records, one per segment")
    ap.add_argument("--views", type=int, default=300, help="distinct event views (at most 1000)")
    ap.add_argument("--hosts", type=int, default=40, help="fleet hosts (at most 200)")
    args = ap.parse_args()
    tools = console_http.programs(args)
    with tempfile.TemporaryDirectory(prefix="console-segments-") as work:
        os.makedirs(os.path.join(work, "one"))
        data = console_load.make_data(tools, os.path.join(work, "one"),
                                      max(2, args.segments), 40, max_log_bytes=1)
        segments = sum(1 for e in os.scandir(data) if e.name.startswith("events.log")
                       and not e.name.endswith(".json"))
        print(f"a log of {segments} segments; load average {console_http.load_average()} on "
              f"{os.cpu_count()} processors", flush=True)
        ok = data_views(tools, data, work, max(1, min(args.views, 1000)))
        ok = fleet_views(tools, data, work, max(1, min(args.hosts, 200))) and ok
    if not ok:
        print("FAILED: above the limit")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
