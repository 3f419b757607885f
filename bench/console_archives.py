#!/usr/bin/python3
"""Benchmark: a console beside a directory of many archive files, under concurrent requests.

A host that syncs its data directory to a console controls how many files it holds. Makes a
data directory with a small log, adds `--archives` empty archive files (60,000 by default),
starts `ostrem-ctl serve --data` on it and sends `--clients` requests at once (40 by default),
half "/api/status", half "/api/events?limit=5", for `--rounds` rounds (the first on a cold
server). Reports for each round the requests answered, the wall time and the server's CPU, then
the server's peak resident memory (VmHWM); fails unless every request is answered with 200 and
the peak stays under 150 MiB.

    bench/console.sh archives [--archives 60000] [--clients 40] [--rounds 3]
    bench/console_archives.py --ctl B --sign B --enforcer B [--archives N] [--clients N]
        [--rounds N]
"""

import concurrent.futures
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import console_load  # noqa: E402
import console_http  # noqa: E402  (requests and memory readers)

LIMIT_MIB = 150  # the server's peak resident memory


def main():
    ap = console_http.program_arguments(__doc__)
    ap.add_argument("--archives", type=int, default=60000, help="empty archive files")
    ap.add_argument("--clients", type=int, default=40, help="requests sent at once")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of requests")
    args = ap.parse_args()
    tools = console_http.programs(args)
    ok = True
    with tempfile.TemporaryDirectory(prefix="console-archives-") as work:
        data = console_load.make_data(tools, work, 30, 40)
        for n in range(1, args.archives + 1):
            os.close(os.open(os.path.join(data, f"events.log.{n:020d}"),
                             os.O_CREAT | os.O_WRONLY, 0o644))
        print(f"{args.archives} archive files beside a log of 30 records; {args.clients} "
              f"requests at once; load average {console_http.load_average()} on "
              f"{os.cpu_count()} processors", flush=True)
        server = console_load.Server(tools.ctl, data, work, "archives")
        try:
            base = console_http.rss_kib(server.proc.pid)
            paths = ["/api/status" if i % 2 else "/api/events?limit=5"
                     for i in range(args.clients)]
            for r in range(1, max(1, args.rounds) + 1):
                cpu0 = console_http.cpu_seconds([server.proc.pid])
                t0 = time.monotonic()
                with concurrent.futures.ThreadPoolExecutor(args.clients) as pool:
                    replies = list(pool.map(
                        lambda p: console_http.get(server.port, p, timeout=120), paths))
                wall = time.monotonic() - t0
                cpu = console_http.cpu_seconds([server.proc.pid]) - cpu0
                answered = sum(1 for status, _ in replies if status == 200)
                print(f"round {r}{' (cold)' if r == 1 else ''}: {answered} of {len(paths)} "
                      f"answered 200 in {wall:.2f} s; server CPU {cpu:.2f} s", flush=True)
                ok = ok and answered == len(paths)
            server.assert_alive("the requests")
            rss = console_http.rss_kib(server.proc.pid)
            hwm = console_http.rss_kib(server.proc.pid, "VmHWM")
        finally:
            server.stop()
        print(f"resident {base / 1024:.1f} MiB before, {rss / 1024:.1f} MiB after, high-water "
              f"{hwm / 1024:.1f} MiB (limit {LIMIT_MIB} MiB)")
        ok = ok and hwm <= LIMIT_MIB * 1024
    if not ok:
        print("FAILED: a request unanswered or above the limit")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
