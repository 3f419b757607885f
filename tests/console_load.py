#!/usr/bin/python3
"""Load and abuse test of the web console with real clients, on loopback only.

Builds a data directory with the real programs (a sealed policy adopted by the daemon and a
request spool judged into the event log), starts `ostrem-ctl serve` on a free loopback port and
checks that the server holds:

  load         ab (apache2-utils) against "/healthz", "/" and "/api/status", below the
               connection cap: every request answered with 200;
  capacity     200 connections at once: those beyond 64 are closed without a reply, the server
               never crashes and answers again within seconds once they are gone;
  slow         a silent client and a dripping client get the 400 of the header deadline; a slow
               reader of a large body is cut by the response deadline and its socket closed;
  over-limit   a 64 KiB request line, 9 KiB of headers, invalid UTF-8 in a header and a POST with
               a 10 MiB body are each answered with their status, not lost to a reset;
  nesting      a log line of 262144 nested "[" served by "/api/status", "/api/events" and
               "/api/compliance" without a crash of the 256 KiB connection threads.

Every loop is bounded in count and time. The short form runs under CTest; `--long` is the
benchmark form (bench/console_load.sh): more requests, more rounds, the 64-slowloris siege.
Exits 0 when every check holds and prints one line per check.
"""

import argparse
import asyncio
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
NESTED = 262144  # "[" characters on the nested line
CONN_CAP = 64


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


# ---------------------------------------------------------------------------------------------
# The data directory, made by the real programs.


def run(argv, cwd, **kw):
    p = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=300, **kw)
    if p.returncode != 0:
        raise Failed(f"{' '.join(argv)} exited {p.returncode}:\n{p.stdout}{p.stderr}")
    return p


def make_data(tools, work, events, path_bytes, max_log_bytes=None):
    """A data directory whose log holds `events` judged requests with paths of about
    `path_bytes` bytes (a large "/api/events" body), under a sealed enforce policy; the log is
    rotated at `max_log_bytes` when given."""
    env = dict(os.environ, OSTREM_LOG="warn")
    run([tools.sign, "keygen", "--out", "keys"], work)
    os.makedirs(os.path.join(work, "data", "trust"), mode=0o700)
    os.chmod(os.path.join(work, "data"), 0o700)
    os.chmod(os.path.join(work, "data", "trust"), 0o700)
    os.makedirs(os.path.join(work, "inbox"), mode=0o700)
    shutil.copyfile(os.path.join(work, "keys", "signing.pub"),
                    os.path.join(work, "data", "trust", "signing.pub"))
    os.chmod(os.path.join(work, "data", "trust", "signing.pub"), 0o644)
    policy = {
        "schema": 1, "policy_id": "load", "version": 2, "issued_at": 1700000000,
        "mode": "enforce", "default_decision": "deny",
        "rules": [{"id": "tools", "action": "allow", "match": {"path": "/usr/bin/*"},
                   "surface": "exec"}],
    }
    with open(os.path.join(work, "policy.json"), "w") as f:
        json.dump(policy, f)
    run([tools.sign, "policy", "--key", "keys/signing.key", "--input", "policy.json",
         "--output", "inbox/policy.ozb"], work)
    run([tools.enforcer, "status", "--data", "data", "--inbox", "inbox"], work, env=env)
    with open(os.path.join(work, "inbox", "requests.jsonl"), "w") as f:
        for i in range(events):
            stem = f"/opt/app-{i:05d}/"
            path = stem + "d" * max(1, path_bytes - len(stem) - 4) + "/bin"
            if i % 3 == 0:
                path = f"/usr/bin/tool-{i}"
            f.write(json.dumps({"surface": "exec", "path": path}) + "\n")
    rotate = ["--max-log-bytes", str(max_log_bytes)] if max_log_bytes else []
    run([tools.enforcer, "run", "--data", "data", "--inbox", "inbox"] + rotate, work, env=env)
    return os.path.join(work, "data")


# ---------------------------------------------------------------------------------------------
# The server under test.


class Server:
    """`ctl serve` on a free loopback port; `prefix` runs it through another program (for
    example `prlimit`)."""

    def __init__(self, ctl, data, work, name, extra_args=(), prefix=()):
        self.err_path = os.path.join(work, f"{name}.err")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(
            [*prefix, ctl, "serve", "--data", data, "--addr", f"{HOST}:0", *extra_args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)
        self.port = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.proc.poll() is None:
            with open(self.err_path, "rb") as f:
                m = re.search(rb"console  http://127\.0\.0\.1:(\d+) ", f.read())
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.05)
        if self.port is None:
            self.stop()
            raise Failed(f"the console printed no address: {self.stderr()}")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alive(self):
        return self.proc.poll() is None

    def threads(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.err.close()

    def assert_alive(self, after):
        if not self.alive():
            raise Failed(f"the server ended (status {self.proc.returncode}) after {after}:\n"
                         f"{self.stderr()[-4000:]}")


async def exchange(port, raw, timeout=15.0, send_all=True):
    """Sends `raw` and reads until the server closes. Returns (bytes, error): error is None on
    a clean end, else the exception's name (a reset, a time-out)."""
    got = bytearray()
    writer = None
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 5)
        writer.write(raw)

        async def read_all():
            while True:
                chunk = await reader.read(65536)
                if not chunk:
                    return
                got.extend(chunk)

        await asyncio.wait_for(read_all(), timeout)
        return bytes(got), None
    except (ConnectionError, OSError, asyncio.TimeoutError) as e:
        return bytes(got), type(e).__name__
    finally:
        if writer is not None:
            writer.transport.abort()


def request(path, method="GET", host=HOST, extra=b""):
    return (f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n".encode() + extra + b"\r\n")


def split_reply(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines and lines[0].startswith("HTTP/1.1 ") else None
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body


async def get(port, path, timeout=15.0):
    raw, err = await exchange(port, request(path), timeout)
    status, headers, body = split_reply(raw)
    return status, headers, body, err


async def healthy_within(port, seconds):
    """Seconds until "/healthz" answers "ok", or None when it did not within `seconds`."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        status, _, body, _ = await get(port, "/healthz", timeout=2)
        if status == 200 and body == b"ok":
            return time.monotonic() - t0
        await asyncio.sleep(0.1)
    return None


async def idle_counts(server, seconds=1.5):
    """The fewest threads and descriptors the server held over `seconds` (a background log walk
    may be ending)."""
    threads, fds = server.threads(), server.fds()
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        await asyncio.sleep(0.05)
        threads, fds = min(threads, server.threads()), min(fds, server.fds())
    return threads, fds


async def settle(server, baseline_threads, baseline_fds, seconds=20):
    """Waits until the server's threads and descriptors are back to their baseline."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        if server.threads() <= baseline_threads and server.fds() <= baseline_fds:
            return True
        await asyncio.sleep(0.1)
    return False


# ---------------------------------------------------------------------------------------------
# The checks.


def check_ab(server, path, n, c):
    url = f"http://{HOST}:{server.port}{path}"
    p = subprocess.run(["ab", "-q", "-r", "-s", "10", "-n", str(n), "-c", str(c), url],
                       capture_output=True, text=True, timeout=300)
    out = p.stdout
    complete = re.search(r"^Complete requests:\s+(\d+)", out, re.M)
    failed = re.search(r"^Failed requests:\s+(\d+)", out, re.M)
    non2xx = re.search(r"^Non-2xx responses:\s+(\d+)", out, re.M)
    rps = re.search(r"^Requests per second:\s+([\d.]+)", out, re.M)
    check(p.returncode == 0 and complete and failed,
          f"ab {path} failed ({p.returncode}):\n{out}{p.stderr}")
    check(int(complete.group(1)) == n, f"ab {path}: {complete.group(1)} of {n} completed")
    # A body that changed length between requests is ab's "Length" failure: "/api/status" is
    # cached and "/healthz" and "/" are fixed, so none is expected.
    check(int(failed.group(1)) == 0,
          f"ab {path}: {failed.group(1)} failed requests of {n} at {c} concurrent:\n"
          + "\n".join(line for line in out.splitlines() if re.match(
              r"(Failed|   \(Connect|Requests per|Time taken|Complete)", line)))
    check(non2xx is None, f"ab {path}: non-2xx responses\n{out}")
    server.assert_alive(f"ab {path}")
    return float(rps.group(1))


async def check_capacity(server, total=200, bound=30.0):
    """`total` connections at once, silent: at most 64 are served (held, or answered with the
    400 of the header deadline), the others are closed without a byte of reply; the server
    answers again within seconds once they close. The count is taken once the server has closed
    all but 64 of them (or after `bound` seconds, when it never does)."""
    t0 = time.monotonic()
    conns = await asyncio.gather(
        *[asyncio.wait_for(asyncio.open_connection(HOST, server.port), 10) for _ in range(total)],
        return_exceptions=True)
    opened = [c for c in conns if not isinstance(c, BaseException)]

    async def first_bytes(reader):
        try:
            return await reader.read(12)
        except ConnectionError:
            return b""

    tasks = [asyncio.ensure_future(first_bytes(r)) for r, _ in opened]

    def closed_silently():
        return sum(1 for t in tasks if t.done() and not t.result())

    while closed_silently() < len(tasks) - CONN_CAP and time.monotonic() - t0 < bound:
        await asyncio.sleep(0.02)
    closed = [t for t in tasks if t.done()]
    replied = [t.result() for t in closed if t.result()]
    held = len(tasks) - len(closed)
    # While the cap is reached, a new client is closed without a reply too (unless the header
    # deadline has begun to free the held ones on a slow machine).
    status_during, _, _, _ = await get(server.port, "/healthz", timeout=3)
    capped = not replied and time.monotonic() - t0 < 2.5
    for t in tasks:
        t.cancel()
    for _, w in opened:
        w.transport.abort()
    server.assert_alive("200 concurrent connections")
    check(all(r.startswith(b"HTTP/1.1 400") for r in replied),
          f"a connection beyond the cap got a reply: {replied[:3]}")
    check(held + len(replied) <= CONN_CAP,
          f"{held} connections held and {len(replied)} answered, more than {CONN_CAP}")
    check(len(opened) - held - len(replied) >= total - CONN_CAP,
          f"only {len(opened) - held - len(replied)} of {len(opened)} closed without a reply; "
          f"want at least {total - CONN_CAP}")
    check(status_during is None or not capped,
          f"a request at the cap was answered with {status_during}")
    back = await healthy_within(server.port, 10)
    check(back is not None, "the server did not answer within 10 s after the 200 connections")
    return held, back


async def check_slow_clients(server, big_path, big_len):
    """A silent client, a dripping client and a slow reader, at the same time."""

    async def silent():
        t0 = time.monotonic()
        raw, err = await exchange(server.port, b"", timeout=20)
        return time.monotonic() - t0, split_reply(raw)[0], err

    async def dripping():
        t0 = time.monotonic()
        reader, writer = await asyncio.open_connection(HOST, server.port)
        got = bytearray()
        payload = request("/healthz")
        try:
            for i in range(len(payload)):  # bounded: the deadline cuts it long before the end
                writer.write(payload[i:i + 1])
                try:
                    chunk = await asyncio.wait_for(reader.read(65536), 1.0)
                except asyncio.TimeoutError:
                    continue
                if not chunk:
                    break
                got.extend(chunk)
                # The reply has begun: read the rest until the server closes.
                while (chunk := await asyncio.wait_for(reader.read(65536), 10)):
                    got.extend(chunk)
                break
        except (ConnectionError, OSError, asyncio.TimeoutError):
            pass
        finally:
            writer.transport.abort()
        return time.monotonic() - t0, split_reply(bytes(got))[0]

    base, base_fds = await idle_counts(server)

    async def slow_reader():
        """Reads 512 bytes every 50 ms of a body larger than the socket buffers. Returns when the
        server was done with it: its descriptors back to the idle count, the socket closed (the
        10 s response deadline, plus at most one 3 s send time-out) and no thread more than at
        rest; the bytes read and how the reading ended. The kernel may go on delivering what the
        server had already queued after it closed the socket."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        loop = asyncio.get_running_loop()
        await loop.sock_connect(s, (HOST, server.port))
        t0 = time.monotonic()
        await loop.sock_sendall(s, request(big_path))
        got, gone, end = 0, None, "still reading after 25 s"
        try:
            while time.monotonic() - t0 < 25:  # bounded
                await asyncio.sleep(0.05)
                if (time.monotonic() - t0 > 1 and server.threads() <= base
                        and server.fds() <= base_fds):
                    gone = time.monotonic() - t0
                    end = "stopped reading once the server had closed the socket"
                    break
                try:
                    chunk = await asyncio.wait_for(loop.sock_recv(s, 512), 0.5)
                except asyncio.TimeoutError:
                    continue
                if not chunk:
                    end = "end of stream"
                    break
                got += len(chunk)
        except (ConnectionError, OSError) as e:
            end = type(e).__name__
        finally:
            s.close()
        return gone, got, end

    async def no_reader():
        return 0.0, 0, "no large body"

    results = await asyncio.gather(silent(), dripping(), slow_reader() if big_path else no_reader())
    (t_silent, st_silent, err_silent), (t_drip, st_drip), (t_slow, got_slow, end_slow) = results
    server.assert_alive("the slow clients")
    check(st_silent == 400 and err_silent is None,
          f"silent client: status {st_silent} ({err_silent}) after {t_silent:.1f} s")
    check(2.5 <= t_silent <= 10, f"silent client answered after {t_silent:.1f} s, want ~3 s")
    check(st_drip == 400, f"dripping client: status {st_drip} after {t_drip:.1f} s")
    check(t_drip <= 12, f"dripping client cut after {t_drip:.1f} s, want the 3 s deadline")
    if big_path:
        check(got_slow < big_len, f"slow reader got the whole body ({got_slow} bytes)")
        check(t_slow is not None and t_slow <= 20,
              f"the server still held the slow reader at {t_slow} s ({end_slow})")
    return t_silent, t_drip, (t_slow, got_slow, end_slow)


OVER_LIMIT = [
    ("64 KiB request line",
     b"GET /" + b"a" * 65536 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
    ("9 KiB of headers",
     request("/healthz", extra=b"X-Pad: " + b"a" * (9 * 1024) + b"\r\n"), 400),
    ("invalid UTF-8 in a header",
     request("/healthz", extra=b"X-Name: caf\xc3\x28\xff\r\n"), 400),
    ("POST with a 10 MiB body",
     request("/healthz", method="POST", extra=b"Content-Type: application/octet-stream\r\n"
             b"Content-Length: 10485760\r\n") + b"\0" * (10 * 1024 * 1024), 405),
]


async def check_over_limit(server):
    out = []
    for name, raw, want in OVER_LIMIT:
        got, err = await exchange(server.port, raw, timeout=15)
        status, headers, body = split_reply(got)
        check(status == want,
              f"{name}: status {status}, want {want} (end: {err or 'clean'}, "
              f"{len(got)} bytes read)")
        check(json.loads(body) == {"error": "bad request" if want == 400 else
                                   "method not allowed"}, f"{name}: body {body[:200]!r}")
        if want == 405:
            check(headers.get("allow") == "GET, HEAD, OPTIONS", f"{name}: Allow {headers}")
        server.assert_alive(name)
        out.append((name, status))
    return out


# The statuses of the views over a log whose last line is 262144 nested "[" (the line breaks
# the chain: the views report it rather than fail).
NESTED_ROUTES = [
    ("/api/status", {200}),
    ("/api/events", {200}),
    ("/api/compliance", {200}),
]


async def check_nested(server):
    out = []
    for path, want in NESTED_ROUTES:
        for _ in range(2):  # the second answer may come from a cache or a finished walk
            status, headers, body, err = await get(server.port, path, timeout=30)
            server.assert_alive(f"GET {path} over the nested line")
            check(status in want and err is None,
                  f"{path} over the nested line: status {status} ({err}), want {sorted(want)}")
            check(headers.get("content-type") == "application/json; charset=utf-8",
                  f"{path}: content type {headers.get('content-type')}")
            json.loads(body)
            check(int(headers.get("content-length", -1)) == len(body), f"{path}: length")
        out.append((path, status, body))
    back = await healthy_within(server.port, 5)
    check(back is not None, "the server stopped answering after the nested line")
    return out


async def siege(server, seconds):
    """64 slowloris sockets held for `seconds` while a legitimate client asks "/healthz" every
    200 ms: requests fail only while the 64 are live, and the server recovers."""
    conns = []
    for _ in range(CONN_CAP):
        conns.append(await asyncio.open_connection(HOST, server.port))
        conns[-1][1].write(b"GET /healthz HTTP/1.1\r\n")
    ok = failed = 0
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        status, _, _, _ = await get(server.port, "/healthz", timeout=2)
        if status == 200:
            ok += 1
        else:
            failed += 1
        # Keep the slow sockets live: a byte each, until the header deadline cuts them.
        for _, w in conns:
            if not w.is_closing():
                w.write(b"X")
        await asyncio.sleep(0.2)
    for _, w in conns:
        w.transport.abort()
    back = await healthy_within(server.port, 10)
    server.assert_alive("the slowloris siege")
    check(back is not None, "no recovery after the slowloris siege")
    return ok, failed, back


# ---------------------------------------------------------------------------------------------


class Results(list):
    """The lines of the checks that held, printed as they come."""

    t0 = time.monotonic()

    failures = []

    def append(self, line):
        print(f"ok  {time.monotonic() - self.t0:6.1f} s  {line}", flush=True)
        super().append(line)

    def fail(self, what):
        print(f"FAILED {time.monotonic() - self.t0:6.1f} s  {what}", flush=True)
        self.failures.append(what)


async def main_async(args, tools, work):
    long_form = args.long
    # A small host for the load, capacity and limit checks, and a large log (about 6 MB of
    # "/api/events?limit=1000") for the slow reader.
    dirs = {}
    # The listing reads at most 512 KiB of each log segment: the large log is cut into segments
    # of 256 KiB so that a thousand decisions are all read.
    for name, events, path_bytes, segment in (("small", 40, 60, None),
                                              ("large", 1000, 6000, 256 * 1024)):
        os.makedirs(os.path.join(work, name))
        dirs[name] = make_data(tools, os.path.join(work, name), events, path_bytes, segment)
    # A copy of the small one whose log ends in lines of nested "[" (the chain no longer
    # verifies): 262144 deep, and 100000 deep, well within any line cap of the readers.
    nested_data = os.path.join(work, "nested-data")
    shutil.copytree(dirs["small"], nested_data, symlinks=True)
    with open(os.path.join(nested_data, "events.log"), "ab") as f:
        f.write(b"[" * 100000 + b"\n" + b"[" * NESTED + b"\n")

    servers = []
    results = Results()
    try:
        server = Server(tools.ctl, dirs["small"], work, "small")
        servers.append(server)
        status, headers, body, err = await get(server.port, "/api/status")
        check(status == 200, f"/api/status: {status} {body[:300]!r} {err}")
        for path in ("/healthz", "/"):
            st, _, _, _ = await get(server.port, path)
            check(st == 200, f"{path}: {st}")
        threads0, fds0 = server.threads(), server.fds()
        results.append(f"baseline: {threads0} threads, {fds0} descriptors")

        n, c = (20000, 32) if long_form else (400, 16)
        for path in ("/healthz", "/", "/api/status"):
            try:
                rps = check_ab(server, path, n, c)
            except Failed as e:
                # The run goes on to the other checks; the failure still fails it at the end.
                results.fail(str(e))
                continue
            results.append(f"ab -n {n} -c {c} {path}: every request 200 ({rps:.0f} requests/s)")
        check(await settle(server, threads0, fds0), "threads or descriptors left after ab")

        for round_ in range(5 if long_form else 1):
            held, back = await check_capacity(server)
            results.append(f"200 connections (round {round_ + 1}): {held} held, the rest closed "
                           f"without a reply; answering again after {back:.2f} s")
        check(await settle(server, threads0, fds0),
              f"threads or descriptors left after the 200 connections: "
              f"{server.threads()}/{threads0} threads, {server.fds()}/{fds0} fds")

        for name, st in await check_over_limit(server):
            results.append(f"{name}: answered {st}")

        if long_form:
            ok, failed, back = await siege(server, 8)
            results.append(f"64 slowloris sockets: {ok} requests answered, {failed} refused, "
                           f"recovered after {back:.2f} s")
        check(await settle(server, threads0, fds0, 25),
              f"threads or descriptors left: {server.threads()}/{threads0} threads, "
              f"{server.fds()}/{fds0} fds")
        server.assert_alive("the whole run")

        large = Server(tools.ctl, dirs["large"], work, "large")
        servers.append(large)
        big_path = "/api/events?limit=1000"
        st, _, big, _ = await get(large.port, big_path, timeout=30)
        if st != 200:
            results.append(f"note: {big_path} answered {st}; no slow reader of a large body")
            big = b""
        threads1, fds1 = large.threads(), large.fds()
        if big_path and len(big) < (1 << 20):
            # A body that fits the socket buffers cannot hold a slow reader.
            results.append(f"note: {big_path} gave only {len(big)} bytes; no slow reader")
            big_path = None
        t_silent, t_drip, (t_slow, got_slow, end_slow) = await check_slow_clients(
            large, big_path, len(big))
        results.append(f"silent client: 400 after {t_silent:.2f} s; dripping client: 400 after "
                       f"{t_drip:.2f} s")
        if big_path:
            results.append(f"slow reader of {big_path} ({len(big)} bytes): the server closed it "
                           f"after {t_slow:.2f} s; {got_slow} bytes read ({end_slow})")
        check(await settle(large, threads1, fds1, 25),
              f"threads or descriptors left after the slow clients: "
              f"{large.threads()}/{threads1} threads, {large.fds()}/{fds1} fds")
        results.append("after the slow clients: threads and descriptors back to the baseline")

        nested = Server(tools.ctl, nested_data, work, "nested")
        servers.append(nested)
        for path, st, body in await check_nested(nested):
            results.append(f"nested lines: {path} answered {st} ({len(body)} bytes"
                           + (f", {body[:160].decode('utf-8', 'replace')}...)"
                              if path == "/api/events" else ")"))
        nested.assert_alive("the nested line")
    finally:
        for s in servers:
            s.stop()
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--sign", required=True)
    ap.add_argument("--enforcer", required=True)
    ap.add_argument("--long", action="store_true", help="the benchmark form")
    args = ap.parse_args()
    if shutil.which("ab") is None:
        print("console_load: ab is missing (Debian apache2-utils): run tools/setup",
              file=sys.stderr)
        return 1
    tools = argparse.Namespace(ctl=os.path.abspath(args.ctl), sign=os.path.abspath(args.sign),
                               enforcer=os.path.abspath(args.enforcer))
    t0 = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="console-load-") as work:
        try:
            results = asyncio.run(asyncio.wait_for(main_async(args, tools, work), 600))
        except Failed as e:
            print(f"FAILED: {e}")
            return 1
    if results.failures:
        print(f"console_load: {len(results.failures)} check(s) failed")
        return 1
    print(f"console_load: every check held in {time.monotonic() - t0:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
