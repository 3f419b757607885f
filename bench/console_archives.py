#!/usr/bin/python3
"""Benchmark: every console route beside a directory of many archive files, under concurrent load.

A host that syncs its data directory to a console controls how many files it holds. The run
makes one small data directory with the real programs (a sealed policy and a log of 30 records),
copies it into a fleet root as `--hosts` small hosts (20 by default) and one host "archives",
and gives "archives" the empty archive files `events.log.N` of each count in `--archives`
(60,000, 200,000 and 500,000 by default; the files are added, so each count costs only its new
files). The publisher key goes into an anchor directory passed with `--anchors`, so that
explanations of every host answer. For each count two fresh servers are asked in turn:

  data    `serve --data <root>/archives`: "/", "/healthz", "/api/status", "/api/compliance",
          "/api/events", "/api/events?limit=5", "/api/events?q=tool", "/api/baseline",
          "/api/draft-policy", "/api/explain?path=/usr/bin/tool-3", repeated to fill
          `--clients` requests sent at once;
  fleet   `serve --data <root>/host-00 --fleet <root>`: "/api/fleet", "/api/fleet/summary",
          "/api/fleet?state=attention" and the seven routes of host "archives" ("status",
          "compliance", "events", "events?q=tool", "baseline", "draft-policy",
          "explain?path=...") repeated to fill `--clients` requests at once, then the seven
          routes of every small host, taken by the same `--clients` connections as they free.

Each for `--rounds` rounds (the first on a cold server). A heavy route (compliance, baseline,
draft, explain, filtered events) answered 429 is asked again 5, 10 and 15 s after the first 429
of its round (the polls), until it answers 200. Every answer is counted by route and round, by
status and its word ("ok"/"pending" of a status body, "verified"/"pending" of compliance,
"learned" or the error of a baseline, the message of an error reply); a request the server
closed without a reply, reset, or left unanswered for `--wait` seconds is counted by what
happened to it. The run fails, naming each reason, on:
  - a request not answered completely within the 10 s exchange deadline (one second of margin,
    counted from the connect);
  - a status reply whose log integrity is neither "ok" nor "pending";
  - a status the route does not give: the page, health, status and unfiltered events only 200;
    the fleet list and summary 200, or 503 "fleet scan in progress; retry shortly" only to a
    request sent before any fleet request was answered with data; heavy routes 200 or 429
    ("server busy; retry shortly" or "search busy; retry shortly", always with Retry-After),
    the draft also 409 (learning refused, e.g. while the log is still being verified);
  - a heavy route without a 200 within its three polls after its first 429 of a round;
  - the server's peak resident memory (VmHWM) above 150 MiB, or a server that ended.
Prints a table per console, round and route (requests, slowest, failures, every status and how
many), the wall time and server CPU of each round, a table over all rounds, the memory, then the
failures. Loopback only; every request, poll and round is bounded in time. Files and servers are
removed on every exit, Ctrl-C included. Run it on two busy CPUs:

    taskset -c 0,1 bench/console.sh archives --busy 2
    bench/console.sh archives [--archives 60000,200000,500000] [--clients 40] [--rounds 3]
        [--consoles data,fleet] [--hosts 20] [--wait 30] [--busy N]
    bench/console_archives.py --ctl B --sign B --enforcer B [options as above]

A quick look at one size: `bench/console.sh archives --archives 60k --rounds 1`.
"""

import collections
import concurrent.futures
import dataclasses
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import console_load  # noqa: E402  (the data directory and the server under test)
import console_http  # noqa: E402  (CPU and memory readers, the program options)

HOST = "127.0.0.1"
LIMIT_MIB = 150  # the server's peak resident memory
DEADLINE_S = 10.0  # the server's exchange deadline, from accept to the last byte
MARGIN_S = 1.0  # the client counts from its connect, and the last bytes may be in flight
POLLS = 3  # asks of a heavy route after its first 429 of a round
POLL_EVERY_S = 5.0
BUSY_TEXTS = ("server busy; retry shortly", "search busy; retry shortly")
SCAN_TEXT = "fleet scan in progress; retry shortly"
BIG = "archives"  # the host holding the files

DATA_ROUTES = ["/", "/healthz", "/api/status", "/api/compliance", "/api/events",
               "/api/events?limit=5", "/api/events?q=tool", "/api/baseline",
               "/api/draft-policy", "/api/explain?path=/usr/bin/tool-3"]
FLEET_ROUTES = ["/api/fleet", "/api/fleet/summary", "/api/fleet?state=attention"]
HOST_VIEWS = ["status", "compliance", "events", "events?q=tool", "baseline", "draft-policy",
              "explain?path=/usr/bin/tool-3"]


# ---------------------------------------------------------------------------------------------
# Routes: what each may answer.


def view_of(target):
    """The view a target asks for ("status", "compliance", "fleet", ...), host routes included."""
    path, _, query = target.partition("?")
    if path.startswith("/api/host/"):
        path = "/api/" + path.split("/", 4)[4]
    if path in ("/", "/healthz"):
        return path
    name = path[len("/api/"):]
    if name == "events" and query and any(not p.startswith("limit=") for p in query.split("&")):
        return "search"
    if name in ("fleet", "fleet/summary"):
        return "fleet"
    return name


HEAVY = {"compliance", "baseline", "draft-policy", "explain", "search"}


def group_of(target):
    """The table row of a target: the small hosts' routes share one row per view."""
    if target.startswith("/api/host/") and not target.startswith(f"/api/host/{BIG}/"):
        return "/api/host/{small}/" + target.split("/", 4)[4]
    return target


# ---------------------------------------------------------------------------------------------
# One request on a connection of its own, read to the end.


@dataclasses.dataclass
class Answer:
    target: str
    poll: bool
    sent: float  # monotonic, before the connect
    took: float
    status: int | None
    headers: dict
    body: bytes
    error: str | None  # None for a complete reply

    @property
    def view(self):
        return view_of(self.target)

    def in_time(self):
        return self.error is None and self.took <= DEADLINE_S + MARGIN_S

    def message(self):
        try:
            return str(json.loads(self.body)["error"])
        except (ValueError, KeyError, TypeError):
            return None

    def word(self):
        """What the body says beyond the status, for the tables and the checks."""
        if self.view not in ("status", "compliance", "baseline"):
            return None
        try:
            doc = json.loads(self.body)
            if self.view == "status":
                return doc["log"]["integrity"]
            if self.view == "compliance":
                return doc["posture"]["evidence_integrity"]
            if self.view == "baseline":
                return "learned" if doc["error"] is None else f"error: {cut(doc['error'])}"
        except (ValueError, KeyError, TypeError):
            return "unreadable body"
        return None

    def label(self):
        if self.error is not None:
            text = self.error
        else:
            text = str(self.status)
            word = self.word() if self.status == 200 else cut(self.message() or "")
            if word:
                text += " " + word
            if self.status in (429, 503) and "retry-after" not in self.headers:
                text += " without Retry-After"
            if not self.in_time():
                text = "late " + text
        return ("poll " if self.poll else "") + text


def cut(text, n=48):
    return text if len(text) <= n else text[:n - 1] + "…"


def split_reply(raw):
    if b"\r\n\r\n" not in raw:
        return None, {}, b""
    return console_load.split_reply(raw)


def ask(port, target, wait, poll=False):
    request = f"GET {target} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
    got = bytearray()
    error = None
    t0 = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout=wait) as s:
            s.sendall(request)
            while True:
                left = t0 + wait - time.monotonic()
                if left <= 0:
                    raise TimeoutError
                s.settimeout(left)
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
    except (TimeoutError, socket.timeout):
        error = f"no reply within {wait:g} s"
    except (ConnectionResetError, BrokenPipeError):
        error = "reset without a reply"
    except OSError as e:
        error = f"{type(e).__name__} without a reply"
    took = time.monotonic() - t0
    status, headers, body = split_reply(bytes(got))
    length = headers.get("content-length")
    complete = status is not None and (length is None or len(body) >= int(length))
    if complete:
        error = None  # a reset after the whole reply loses nothing
    elif got:
        error = "incomplete reply"
    elif error is None:
        error = "closed without a reply"
    return Answer(target, poll, t0, took, status, headers, body, error)


# ---------------------------------------------------------------------------------------------
# Judging the answers.


class Fleet:
    """When a fleet route first answered with data: a 503 to a request sent after it is a fault."""

    def __init__(self):
        self.lock = threading.Lock()
        self.first_data = None

    def saw(self, a):
        if a.view == "fleet" and a.status == 200 and a.error is None:
            with self.lock:
                end = a.sent + a.took
                if self.first_data is None or end < self.first_data:
                    self.first_data = end

    def after_data(self, a):
        with self.lock:
            return self.first_data is not None and a.sent > self.first_data


def fault(a, fleet):
    """The reason an answer fails the run, or None."""
    if a.error is not None:
        return "unanswered", f"{a.error} after {a.took:.1f} s"
    if not a.in_time():
        return "late", f"{a.status} after {a.took:.1f} s"
    view, status = a.view, a.status
    if status == 200:
        if view == "status" and a.word() not in ("ok", "pending"):
            return "status word", f"log integrity {a.word()!r}"
        return None
    if status == 429 and view in HEAVY:
        if a.message() not in BUSY_TEXTS or "retry-after" not in a.headers:
            return "429 form", f"{a.message()!r}, Retry-After {a.headers.get('retry-after')!r}"
        return None
    if status == 503 and view == "fleet":
        if a.message() != SCAN_TEXT or "retry-after" not in a.headers:
            return "503 form", f"{a.message()!r}, Retry-After {a.headers.get('retry-after')!r}"
        if fleet.after_data(a):
            return "503 after data", "sent after a fleet request was answered with data"
        return None
    if status == 409 and view == "draft-policy":
        return None
    return "unexpected status", f"{status} {a.message()!r}"


# ---------------------------------------------------------------------------------------------
# A round: the targets taken by `clients` connections, heavy routes polled after a 429.


class Round:
    def __init__(self, port, wait, stop, fleet):
        self.port, self.wait, self.stop, self.fleet = port, wait, stop, fleet
        self.lock = threading.Lock()
        self.answers = []
        self.failures = []  # (target, kind, detail)
        self.polled = set()

    def note(self, a):
        self.fleet.saw(a)
        with self.lock:
            self.answers.append(a)
        f = fault(a, self.fleet)
        if f:
            with self.lock:
                self.failures.append((a.target, *f))

    def take(self, target):
        if self.stop.is_set():
            return
        a = ask(self.port, target, self.wait)
        self.note(a)
        if a.status != 429 or a.error is not None or a.view not in HEAVY:
            return
        with self.lock:
            if target in self.polled:
                return
            self.polled.add(target)
        first = a.sent + a.took
        seen = []
        for i in range(1, POLLS + 1):
            if self.stop.wait(max(0.0, first + i * POLL_EVERY_S - time.monotonic())):
                return
            p = ask(self.port, target, self.wait, poll=True)
            self.note(p)
            if p.status == 200 and p.in_time():
                return
            seen.append(p.label().removeprefix("poll "))
        with self.lock:
            self.failures.append((target, "no 200 after 429",
                                  f"three polls {POLL_EVERY_S:g} s apart: " + ", ".join(seen)))


def run_round(port, targets, clients, wait, stop, fleet):
    r = Round(port, wait, stop, fleet)
    pool = concurrent.futures.ThreadPoolExecutor(max(1, clients))
    try:
        for f in [pool.submit(r.take, t) for t in targets]:
            f.result()
    except BaseException:
        # Ctrl-C: the polls stop waiting, and the requests in flight end with the server.
        stop.set()
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()
    return r


# ---------------------------------------------------------------------------------------------
# Tables.


def table(answers, failures, order, indent="  "):
    rows = collections.OrderedDict((g, [0, 0.0, 0, collections.Counter()]) for g in order)
    for a in answers:
        row = rows.setdefault(group_of(a.target), [0, 0.0, 0, collections.Counter()])
        row[0] += 0 if a.poll else 1
        row[1] = max(row[1], a.took)
        row[3][a.label()] += 1
    for target, _, _ in failures:
        rows.setdefault(group_of(target), [0, 0.0, 0, collections.Counter()])[2] += 1
    width = max(len(g) for g in rows)
    out = [f"{indent}{'route':<{width}} {'asked':>5} {'slowest':>8} {'failed':>6}  statuses "
           "(poll: an ask after a 429)"]
    for g, (asked, slowest, failed, counts) in rows.items():
        if not asked and not counts:
            continue
        statuses = ", ".join(f"{k}: {n}" for k, n in sorted(counts.items(), key=status_order))
        out.append(f"{indent}{g:<{width}} {asked:>5} {slowest:>7.2f}s {failed:>6}  {statuses}")
    return "\n".join(out)


def status_order(item):
    key = item[0]
    poll = key.startswith("poll ")
    head = key.removeprefix("poll ")
    return (poll, not head[:3].isdigit(), head)


def fault_summary(failures, indent="  "):
    """Failures grouped by route and kind, with a count and the first detail."""
    groups = collections.OrderedDict()
    for target, kind, detail in failures:
        g = groups.setdefault((group_of(target), kind), [0, detail])
        g[0] += 1
    return "\n".join(f"{indent}{route}: {kind} x{n} (e.g. {detail})"
                     for (route, kind), (n, detail) in groups.items())


# ---------------------------------------------------------------------------------------------
# The files, the servers, the busy loops.


def make_files(tools, work, hosts):
    """A fleet root of `hosts` small copies of one data directory and the copy "archives",
    and an anchor directory holding the key that sealed their policy."""
    os.makedirs(os.path.join(work, "template"))
    data = console_load.make_data(tools, os.path.join(work, "template"), 30, 40)
    anchors = os.path.join(work, "anchors")
    os.makedirs(anchors, mode=0o700)
    shutil.copyfile(os.path.join(work, "template", "keys", "signing.pub"),
                    os.path.join(anchors, "signing.pub"))
    root = os.path.join(work, "fleet")
    os.makedirs(root)
    small = [f"host-{i:02d}" for i in range(hosts)]
    for h in small + [BIG]:
        shutil.copytree(data, os.path.join(root, h), symlinks=True)
    return root, anchors, small


def add_archives(directory, count):
    """Empty archive files `events.log.1` to `events.log.{count}` (20 digits), only the missing
    ones; returns how many there are."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        have = sum(1 for n in os.listdir(fd) if n.startswith("events.log."))
        for n in range(have + 1, count + 1):
            os.close(os.open(f"events.log.{n:020d}", os.O_CREAT | os.O_WRONLY | os.O_CLOEXEC,
                             0o644, dir_fd=fd))
    finally:
        os.close(fd)
    return max(have, count)


SERVERS = []  # every server started, stopped again on any exit


def start_server(ctl, data, work, name, extra):
    # The server ends with this script even when the script is killed outright.
    prefix = ("setpriv", "--pdeathsig", "KILL") if shutil.which("setpriv") else ()
    server = console_load.Server(ctl, data, work, name, extra_args=extra, prefix=prefix)
    SERVERS.append(server)
    return server


def busy_loops(n):
    """`n` shell busy loops, each pinned to one of this process's CPUs in turn."""
    cpus = sorted(os.sched_getaffinity(0))
    return [subprocess.Popen(["taskset", "-c", str(cpus[i % len(cpus)]), "sh", "-c",
                              "while :; do :; done"], start_new_session=True)
            for i in range(n)]


def end(procs):
    for p in procs:
        if p.poll() is None:
            p.kill()
    for p in procs:
        p.wait()


# ---------------------------------------------------------------------------------------------
# One console: fresh server, rounds, memory.


def run_console(tools, work, kind, count, root, anchors, small, args):
    """Returns the failures as (target, kind, detail)."""
    clients = max(1, args.clients)
    if kind == "data":
        first = DATA_ROUTES
        rest = []
        data, extra = os.path.join(root, BIG), ("--anchors", anchors)
    else:
        first = FLEET_ROUTES + [f"/api/host/{BIG}/{v}" for v in HOST_VIEWS]
        rest = [f"/api/host/{h}/{v}" for h in small for v in HOST_VIEWS]
        data, extra = os.path.join(root, small[0]), ("--fleet", root, "--anchors", anchors)
    wave = [first[i % len(first)] for i in range(max(clients, len(first)))]
    targets = wave + rest
    order = list(dict.fromkeys(group_of(t) for t in targets))
    print(f"\n== {count} archive files, {kind} console (serve --data "
          f"{os.path.relpath(data, root) if kind == 'data' else small[0]}"
          f"{' --fleet, ' + str(len(small)) + ' small hosts and ' + BIG if kind == 'fleet' else ''}"
          f" --anchors): {len(wave)} requests at once"
          f"{f', then {len(rest)} more on the same {clients} connections' if rest else ''}; "
          f"load average {console_http.load_average()}, {len(os.sched_getaffinity(0))} CPUs "
          "usable", flush=True)
    stop = threading.Event()
    fleet = Fleet()
    failures, everything = [], []
    server = start_server(tools.ctl, data, work, f"{kind}-{count}", extra)
    sampler = console_http.RssSampler(server.proc.pid, every=0.05)
    sampler.start()
    try:
        base = console_http.rss_kib(server.proc.pid)
        started = time.monotonic()
        for n in range(1, max(1, args.rounds) + 1):
            cpu0 = console_http.cpu_seconds([server.proc.pid])
            t0 = time.monotonic()
            r = run_round(server.port, targets, clients, args.wait, stop, fleet)
            wall = time.monotonic() - t0
            cpu = console_http.cpu_seconds([server.proc.pid]) - cpu0
            answered = sum(1 for a in r.answers if not a.poll and a.in_time())
            asked = sum(1 for a in r.answers if not a.poll)
            polls = len(r.answers) - asked
            print(f"round {n}{' (cold)' if n == 1 else ''}: {answered} of {asked} answered "
                  f"within the deadline, {polls} polls, {len(r.failures)} failures, in "
                  f"{wall:.1f} s; server CPU {cpu:.1f} s", flush=True)
            print(table(r.answers, r.failures, order), flush=True)
            failures += r.failures
            everything += r.answers
            if not server.alive():
                failures.append(("(server)", "server ended",
                                 f"status {server.proc.returncode}: "
                                 f"{server.stderr()[-300:].strip()!r}"))
                break
        hwm = console_http.rss_kib(server.proc.pid, "VmHWM")
        rss = console_http.rss_kib(server.proc.pid)
    finally:
        sampler.done.set()
        sampler.join()
        server.stop()
    if kind == "fleet":
        print("the fleet answered no request with data" if fleet.first_data is None else
              f"the fleet first answered with data {fleet.first_data - started:.1f} s after the "
              "first request", flush=True)
    if args.rounds > 1:
        print("all rounds:")
        print(table(everything, failures, order), flush=True)
    print(f"resident {base / 1024:.1f} MiB at start, {rss / 1024:.1f} MiB at the end, peak "
          f"{max(sampler.peak, hwm) / 1024:.1f} MiB (high-water {hwm / 1024:.1f} MiB, "
          f"{sampler.samples} samples; limit {LIMIT_MIB} MiB)", flush=True)
    if hwm > LIMIT_MIB * 1024:
        failures.append(("(server)", "memory", f"high-water {hwm / 1024:.1f} MiB"))
    if failures:
        print(f"{len(failures)} failures:\n{fault_summary(failures)}", flush=True)
    return failures


def sizes(text):
    out = []
    for c in text.split(","):
        c = c.strip().lower()
        if c:
            out.append(int(c[:-1]) * 1000 if c.endswith("k") else int(c))
    return sorted(set(out))


def main():
    ap = console_http.program_arguments(__doc__)
    ap.add_argument("--archives", default="60000,200000,500000",
                    help="empty archive files, one run per count (comma-separated, 60k allowed)")
    ap.add_argument("--clients", type=int, default=40,
                    help="requests sent at once, and connections of a round (below 64)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of requests per server")
    ap.add_argument("--consoles", default="data,fleet", help="data, fleet or both")
    ap.add_argument("--hosts", type=int, default=20, help="small hosts beside the large one")
    ap.add_argument("--wait", type=float, default=30.0,
                    help="seconds a client waits for a reply before it gives up (>= 11)")
    ap.add_argument("--busy", type=int, default=0,
                    help="busy loops started beside the server, one per usable CPU in turn")
    args = ap.parse_args()
    args.wait = max(DEADLINE_S + MARGIN_S, args.wait)
    kinds = [k for k in ("data", "fleet") if k in args.consoles.split(",")]
    if not kinds:
        ap.error("--consoles: want data, fleet or data,fleet")
    tools = console_http.programs(args)
    counts = sizes(args.archives)

    def terminate(signum, frame):
        raise KeyboardInterrupt

    # Ctrl-C even where the shell started this in the background (SIGINT ignored there).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGHUP, terminate)
    work = tempfile.mkdtemp(prefix="console-archives-")
    loops = []
    failures = []
    status = 0
    try:
        root, anchors, small = make_files(tools, work, max(1, args.hosts))
        loops = busy_loops(max(0, args.busy))
        print(f"{len(small)} small hosts and {BIG!r} beside a log of 30 records each; "
              f"{len(loops)} busy loops; {os.cpu_count()} processors, CPUs "
              f"{','.join(map(str, sorted(os.sched_getaffinity(0))))} usable", flush=True)
        for count in counts:
            t = time.monotonic()
            add_archives(os.path.join(root, BIG), count)
            print(f"\n{count} archive files in {BIG!r} ({time.monotonic() - t:.1f} s to add "
                  "them)", flush=True)
            for kind in kinds:
                failures += [(count, kind, *f) for f in
                             run_console(tools, work, kind, count, root, anchors, small, args)]
    except KeyboardInterrupt:
        print("\ninterrupted", flush=True)
        status = 130
    except console_load.Failed as e:
        print(f"FAILED: {e}", flush=True)
        status = 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for s in SERVERS:
            s.stop()
        end(loops)
        print(f"removing {work}", flush=True)
        shutil.rmtree(work, ignore_errors=True)
    if status:
        return status
    if failures:
        print(f"\nFAILED: {len(failures)} failures:")
        per = collections.Counter((c, k, kind) for c, k, _, kind, _ in failures)
        for (c, k, kind), n in per.items():
            print(f"  {c} files, {k} console: {kind} x{n}")
        return 1
    print("\nevery request answered within its deadline with a status its route gives; memory "
          f"below {LIMIT_MIB} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
