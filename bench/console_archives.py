#!/usr/bin/python3
"""Benchmark: a console beside a directory of many archive files, under concurrent requests.

A host that syncs its data directory to a console controls how many files it holds. For each
count in `--archives` (60,000 and 200,000 by default) makes a data directory with a small log
and that many empty archive files, starts `ostrem-ctl serve --data` on it and sends `--clients`
requests at once (40 by default), a third each "/api/status", "/api/events?limit=5" and the
page's own "/api/events" (150 events, so every archive is looked at), for `--rounds` rounds (the
first on a cold server). Each request waits at most the server's response deadline
(10 s) and a second more. Reports for each round the requests answered, the status replies
"ok" and "pending" (the log's walk not done yet: a request opens at most a fixed number of
files inline and the rest is walked in the background), the wall time and the server's CPU,
then the server's peak resident memory (VmHWM); fails unless every request is answered with 200
within its deadline, every status reply is "ok" or "pending", and the peak stays under 150 MiB.
Run it on two busy CPUs too, e.g.:

    for i in 1 2 3; do taskset -c 0,1 sh -c 'while :; do :; done' & done
    taskset -c 0,1 bench/console.sh archives; kill %1 %2 %3

    bench/console.sh archives [--archives 60000,200000] [--clients 40] [--rounds 3]
    bench/console_archives.py --ctl B --sign B --enforcer B [--archives N[,N...]]
        [--clients N] [--rounds N]
"""

import concurrent.futures
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import console_load  # noqa: E402
import console_http  # noqa: E402  (requests and memory readers)

LIMIT_MIB = 150  # the server's peak resident memory
DEADLINE_S = 10  # the server's response deadline, from accept to the last byte


def integrity(body):
    try:
        return json.loads(body)["log"]["integrity"]
    except (ValueError, KeyError, TypeError):
        return None


def run(tools, archives, clients, rounds):
    ok = True
    with tempfile.TemporaryDirectory(prefix="console-archives-") as work:
        data = console_load.make_data(tools, work, 30, 40)
        for n in range(1, archives + 1):
            os.close(os.open(os.path.join(data, f"events.log.{n:020d}"),
                             os.O_CREAT | os.O_WRONLY, 0o644))
        print(f"{archives} archive files beside a log of 30 records; {clients} requests at "
              f"once; load average {console_http.load_average()} on {os.cpu_count()} "
              f"processors ({len(os.sched_getaffinity(0))} usable)", flush=True)
        server = console_load.Server(tools.ctl, data, work, "archives")
        try:
            base = console_http.rss_kib(server.proc.pid)
            routes = ["/api/status", "/api/events?limit=5", "/api/events"]
            paths = [routes[i % len(routes)] for i in range(clients)]

            def ask(path):
                t0 = time.monotonic()
                status, body = console_http.get(server.port, path, timeout=DEADLINE_S + 1)
                return path, status, body, time.monotonic() - t0

            for r in range(1, max(1, rounds) + 1):
                cpu0 = console_http.cpu_seconds([server.proc.pid])
                t0 = time.monotonic()
                with concurrent.futures.ThreadPoolExecutor(clients) as pool:
                    replies = list(pool.map(ask, paths))
                wall = time.monotonic() - t0
                cpu = console_http.cpu_seconds([server.proc.pid]) - cpu0
                answered = sum(1 for _, status, _, took in replies
                               if status == 200 and took <= DEADLINE_S + 1)
                words = [integrity(body) for path, status, body, _ in replies
                         if path == "/api/status" and status == 200]
                honest = all(w in ("ok", "pending") for w in words)
                slowest = max(took for _, _, _, took in replies)
                print(f"round {r}{' (cold)' if r == 1 else ''}: {answered} of {len(paths)} "
                      f"answered 200 within the deadline (slowest {slowest:.2f} s; status "
                      f"{words.count('ok')} ok, {words.count('pending')} pending"
                      f"{'' if honest else ', others: ' + repr(set(words))}) in {wall:.2f} s; "
                      f"server CPU {cpu:.2f} s", flush=True)
                ok = ok and answered == len(paths) and honest
            server.assert_alive("the requests")
            rss = console_http.rss_kib(server.proc.pid)
            hwm = console_http.rss_kib(server.proc.pid, "VmHWM")
        finally:
            server.stop()
        print(f"resident {base / 1024:.1f} MiB before, {rss / 1024:.1f} MiB after, high-water "
              f"{hwm / 1024:.1f} MiB (limit {LIMIT_MIB} MiB)", flush=True)
        return ok and hwm <= LIMIT_MIB * 1024


def main():
    ap = console_http.program_arguments(__doc__)
    ap.add_argument("--archives", default="60000,200000",
                    help="empty archive files, one run per count (comma-separated)")
    ap.add_argument("--clients", type=int, default=40, help="requests sent at once")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of requests")
    args = ap.parse_args()
    tools = console_http.programs(args)
    ok = True
    for count in (int(c) for c in args.archives.split(",") if c.strip()):
        ok = run(tools, count, args.clients, args.rounds) and ok
    if not ok:
        print("FAILED: a request unanswered within its deadline, a status neither ok nor "
              "pending, or above the limit")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
