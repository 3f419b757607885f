#!/usr/bin/python3
"""Changes played at random against the console, checked against a model of the hosts' files.

Makes template hosts with the real daemon (a sealed policy adopted by `ostrem-enforcer`, a log
written by it in segments of a few MiB, pruned under a base checkpoint, an active file of several
MiB), copies them into a fleet root and serves it with `ostrem-ctl serve --data <root>/h000
--fleet <root>`. Pollers ask every surface every half second: "/api/status" and
"/api/compliance" (the data directory), "/api/fleet", "/api/fleet/summary", and
"/api/host/{id}/status" and "/api/host/{id}/compliance" of the watched hosts. A driver seeded
with `--seed` (printed) applies changes to one or several hosts at once at random moments:
honest appends and rotations with pruning by the daemon, same-length edits of verified bytes of
the active file (alone, followed at once by an append or by a rotation, or made at once after
an append), a rotation followed by an edit of the sealed segment with its times put back, forged
bases (one that only a walk to the end finds, one found at the first record), a byte changed in
an archive with its times put back, the active file replaced by rename (changed or not), an
archive deleted, the newest records cut, the state file's high-water count raised or rewritten,
and restores of a host to its template; now and then a storm changes the base of many large
hosts at once (a long second pass of the fleet scan) and then other hosts while that pass runs.

The model runs `ostrem-ctl verify-log` on the host once right after each change: its verdict
tells whether the host's files verify, and the change's end time when they last changed. After
the run every answer is checked:
  1. no answer to a request sent more than 3 s after a host's files stopped verifying (and
     before they verified again) shows "ok" for it ("verified" in compliance), and no summary
     counts more hosts "ok" than can be;
  2. a host whose files verify reads "ok" in every answer to a request sent more than a bound
     after its last change (the data views: 15 s, 20 s in the long form; the fleet: twice the
     warm-up's full scan, plus the 2 s between scans and a margin of 10 s, at least 20 s or
     30 s), and the summary counts them;
  3. no 503 after a surface first answered with data.
Each violation is printed with the host, the change, the times and the answer, then the count;
any violation, a server that ended, or a change the driver could not make fails the run (a
daemon that refuses to append to a log it finds broken is no failure: the oracle judges).

The short form runs under CTest; `--long` is the benchmark form (`bench/console.sh model`):
10 minutes, 120 hosts of about 20 MB, the server pinned with two busy loops to CPUs 0 and 1.

    tests/console_model.py --ctl B --sign B --enforcer B [--seed N] [--long] [--minutes M]
        [--hosts N] [--busy N] [--cpus 0,1]
"""

import argparse
import asyncio
import bisect
import concurrent.futures
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_load  # noqa: E402  (the server under test and the raw GET)

GRACE = 3.0  # seconds a verdict reached before a change may still be shown
POLL = 0.5  # seconds between two requests of one surface
ARCHIVE = re.compile(r"^events\.log\.(\d{20})$")


class Failed(Exception):
    pass


def run(argv, cwd=None, check=True, timeout=300):
    p = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=timeout,
                       env=dict(os.environ, OSTREM_LOG="warn"))
    if check and p.returncode != 0:
        raise Failed(f"{' '.join(argv)} exited {p.returncode}:\n{p.stdout}{p.stderr}")
    return p


# ---------------------------------------------------------------------------------------------
# Hosts made by the daemon.


class Layout:
    """How a template's log is written: segment size, retention budget, record path length,
    and the fill of the active file it ends with (a fraction of the segment size)."""

    def __init__(self, name, segment, retain, path_bytes, fill):
        self.name, self.segment, self.retain = name, segment, retain
        self.path_bytes, self.fill = path_bytes, fill

    def options(self, segment=None):
        return ["--max-log-bytes", str(segment or self.segment), "--retain-bytes",
                str(self.retain)]


def request_lines(rng, n, path_bytes):
    out = []
    for _ in range(n):
        i = rng.randrange(1 << 30)
        if i % 3 == 0:
            path = f"/usr/bin/tool-{i}"
        else:
            stem = f"/opt/app-{i:010d}/"
            path = stem + "d" * max(1, path_bytes - len(stem) - 4) + "/bin"
        out.append(json.dumps({"surface": "exec", "path": path}))
    return "\n".join(out) + "\n"


def archives(data):
    """The archive files of a host, oldest first."""
    names = sorted(n for n in os.listdir(data) if ARCHIVE.match(n))
    return [os.path.join(data, n) for n in names]


def make_keys(tools, work):
    """A signing key and a sealed enforce policy shared by every template."""
    run([tools.sign, "keygen", "--out", "keys"], work)
    policy = {
        "schema": 1, "policy_id": "model", "version": 2, "issued_at": 1700000000,
        "mode": "enforce", "default_decision": "deny",
        "rules": [{"id": "tools", "action": "allow", "match": {"path": "/usr/bin/*"},
                   "surface": "exec"}],
    }
    with open(os.path.join(work, "policy.json"), "w") as f:
        json.dump(policy, f)
    run([tools.sign, "policy", "--key", "keys/signing.key", "--input", "policy.json",
         "--output", "policy.ozb"], work)
    return os.path.join(work, "keys", "signing.pub"), os.path.join(work, "policy.ozb")


def make_template(tools, work, layout, pub, bundle, seed):
    """A data directory whose log the daemon wrote in `layout`: archives, a pruned head under a
    base, an active file filled to `layout.fill` of a segment."""
    root = os.path.join(work, "template-" + layout.name)
    data, inbox = os.path.join(root, "data"), os.path.join(root, "inbox")
    os.makedirs(os.path.join(data, "trust"))
    os.makedirs(inbox)
    for d in (data, os.path.join(data, "trust"), inbox):
        os.chmod(d, 0o700)
    shutil.copyfile(pub, os.path.join(data, "trust", "signing.pub"))
    os.chmod(os.path.join(data, "trust", "signing.pub"), 0o644)
    shutil.copyfile(bundle, os.path.join(inbox, "policy.ozb"))
    run([tools.enforcer, "status", "--data", data, "--inbox", inbox])
    rng = random.Random(seed)
    record = layout.path_bytes + 400
    for _ in range(40):
        active = os.path.join(data, "events.log")
        size = os.path.getsize(active) if os.path.exists(active) else 0
        pruned = os.path.exists(os.path.join(data, "events.base.json"))
        if pruned and len(archives(data)) >= 2 and size >= layout.fill * layout.segment:
            return data
        # Enough for the retention budget and two more segments first, then the active file's
        # fill (less than a segment: no rotation).
        want = layout.fill * layout.segment - size if pruned else layout.retain + 2 * layout.segment
        if size:
            with open(active, "rb") as f:
                record = size / max(1, f.read().count(b"\n"))
        # The daemon takes a spool of at most 16 MiB.
        n = max(1, min(int(want / record) + 1, (12 << 20) // (layout.path_bytes + 60)))
        with open(os.path.join(inbox, "requests.jsonl"), "w") as f:
            f.write(request_lines(rng, n, layout.path_bytes))
        run([tools.enforcer, "run", "--data", data, "--inbox", inbox] + layout.options())
    raise Failed(f"template {layout.name}: no pruned log after 40 runs")


class Host:
    """One fleet host: its directory, its own inbox, its template and layout."""

    def __init__(self, hid, data, inbox, template, layout):
        self.id, self.data, self.inbox = hid, data, inbox
        self.template, self.layout = template, layout
        self.active = os.path.join(data, "events.log")
        self.base = os.path.join(data, "events.base.json")
        self.state = os.path.join(data, "state", "replay.json")


def copy_host(template, layout, root, inboxes, bundle, hid):
    data = os.path.join(root, hid)
    shutil.copytree(template, data, symlinks=True)
    inbox = os.path.join(inboxes, hid)
    os.makedirs(inbox, mode=0o700)
    shutil.copyfile(bundle, os.path.join(inbox, "policy.ozb"))
    return Host(hid, data, inbox, template, layout)


# ---------------------------------------------------------------------------------------------
# The changes. Each takes the host and a random source and returns a short note; a change the
# daemon refuses raises Failed.


def daemon(tools, h, rng, n=1, segment=None):
    with open(os.path.join(h.inbox, "requests.jsonl"), "w") as f:
        f.write(request_lines(rng, n, h.layout.path_bytes))
    return run([tools.enforcer, "run", "--data", h.data, "--inbox", h.inbox]
               + h.layout.options(segment), check=False)


def lines_of(path):
    """(offset, bytes) of every complete line of a file."""
    with open(path, "rb") as f:
        blob = f.read()
    out, at = [], 0
    while True:
        nl = blob.find(b"\n", at)
        if nl < 0:
            return out
        out.append((at, blob[at:nl + 1]))
        at = nl + 1


def edit_in_place(path, rng, first_fraction=1.0, keep_times=False):
    """Changes one letter of a record's event text in place, same length; the modification and
    access times are put back when `keep_times`. Returns the line number, or None."""
    lines = lines_of(path)
    if not lines:
        return None
    st = os.stat(path)
    for _ in range(50):
        k = rng.randrange(max(1, int(len(lines) * first_fraction)))
        at, line = lines[k]
        ev = line.find(b'"event":')
        if ev < 0:
            continue
        spots = [i for i in range(ev + 9, len(line) - 2) if 0x61 <= line[i] <= 0x79]
        if not spots:
            continue
        i = rng.choice(spots)
        with open(path, "r+b") as f:
            f.seek(at + i)
            f.write(bytes([line[i] + 1]))
            f.flush()
            os.fsync(f.fileno())
        if keep_times:
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        return k + 1
    return None


def ch_append(tools, h, rng):
    n = rng.randint(1, 12)
    p = daemon(tools, h, rng, n)
    return f"{n} records" + ("" if p.returncode == 0 else f" (daemon exit {p.returncode})")


def ch_rotate(tools, h, rng):
    p = daemon(tools, h, rng, 1, segment=1)
    return "sealed, pruned" + ("" if p.returncode == 0 else f" (daemon exit {p.returncode})")


def ch_edit(tools, h, rng):
    return f"line {edit_in_place(h.active, rng, 0.5)}"


def ch_edit_append(tools, h, rng):
    k = edit_in_place(h.active, rng, 0.5)
    p = daemon(tools, h, rng, rng.randint(1, 3))
    return f"line {k}, then appended" + ("" if p.returncode == 0 else f" (exit {p.returncode})")


def ch_append_edit(tools, h, rng):
    p = daemon(tools, h, rng, rng.randint(1, 3))
    k = edit_in_place(h.active, rng, 0.5)
    return f"appended, then line {k}" + ("" if p.returncode == 0 else f" (exit {p.returncode})")


def ch_edit_rotate(tools, h, rng):
    k = edit_in_place(h.active, rng, 0.5)
    p = daemon(tools, h, rng, 1, segment=1)
    return f"line {k}, then sealed" + ("" if p.returncode == 0 else f" (exit {p.returncode})")


def ch_rotate_flip(tools, h, rng):
    p = daemon(tools, h, rng, 1, segment=1)
    newest = archives(h.data)
    if not newest:
        return "no archive"
    k = edit_in_place(newest[-1], rng, 1.0, keep_times=True)
    return (f"sealed, then line {k} of {os.path.basename(newest[-1])} with times kept"
            + ("" if p.returncode == 0 else f" (exit {p.returncode})"))


def forge_base(h, field):
    if not os.path.exists(h.base):
        return "no base"
    with open(h.base) as f:
        doc = json.load(f)
    if field == "pruned_at":
        doc["pruned_at"] = int(doc["pruned_at"]) + 1
    else:
        head = doc["head"]
        doc["head"] = ("1" if head[0] != "1" else "2") + head[1:]
    tmp = h.base + ".forge"
    with open(tmp, "w") as f:
        json.dump(doc, f)
    os.rename(tmp, h.base)
    return f"{field} changed"


def ch_forge_long(tools, h, rng):
    return forge_base(h, "pruned_at")


def ch_forge_head(tools, h, rng):
    return forge_base(h, "head")


def ch_flip_archive(tools, h, rng):
    arcs = archives(h.data)
    if not arcs:
        return "no archive"
    a = rng.choice(arcs)
    k = edit_in_place(a, rng, 1.0, keep_times=True)
    return f"line {k} of {os.path.basename(a)}, times kept"


def replace_active(h, rng, edited):
    tmp = os.path.join(h.data, ".replace")
    shutil.copyfile(h.active, tmp)
    k = edit_in_place(tmp, rng, 0.5) if edited else None
    os.rename(tmp, h.active)
    return f"renamed over, line {k} changed" if edited else "renamed over, same bytes"


def ch_replace_edited(tools, h, rng):
    return replace_active(h, rng, True)


def ch_replace_same(tools, h, rng):
    return replace_active(h, rng, False)


def ch_delete_archive(tools, h, rng):
    arcs = archives(h.data)
    if not arcs:
        return "no archive"
    a = rng.choice(arcs)
    os.remove(a)
    return f"{os.path.basename(a)} removed"


def ch_cut(tools, h, rng):
    lines = lines_of(h.active)
    if not lines:
        return "empty active file"
    k = rng.randint(1, min(5, len(lines)))
    os.truncate(h.active, lines[len(lines) - k][0])
    return f"newest {k} records cut"


def write_state(h, change):
    with open(h.state) as f:
        doc = json.load(f)
    before = doc["log_hwm"]
    doc["log_hwm"] = change(before)
    tmp = h.state + ".tmp"
    with open(tmp, "w") as f:
        json.dump(doc, f, indent=2)
    os.rename(tmp, h.state)
    return f"log_hwm {before} -> {doc['log_hwm']}"


def ch_state_raise(tools, h, rng):
    return write_state(h, lambda n: n + 1000 + rng.randint(1, 100))


def ch_state_rewrite(tools, h, rng):
    return write_state(h, lambda n: n)


def ch_restore(tools, h, rng):
    for n in os.listdir(h.data):
        if n.startswith("events.") or n.startswith("."):
            os.remove(os.path.join(h.data, n))
    shutil.rmtree(os.path.join(h.data, "state"))
    for n in sorted(os.listdir(h.template)):
        src = os.path.join(h.template, n)
        if n == "state":
            shutil.copytree(src, os.path.join(h.data, n), symlinks=True)
        elif n.startswith("events."):
            shutil.copy2(src, os.path.join(h.data, n))
    return "files of the template copied back"


# (name, function, weight, wants a quiet host: one the console has had time to walk)
CHANGES = [
    ("append", ch_append, 20, False),
    ("rotate", ch_rotate, 7, False),
    ("edit-active", ch_edit, 5, True),
    ("edit-active+append", ch_edit_append, 9, True),
    ("append+edit-active", ch_append_edit, 7, True),
    ("edit-active+rotate", ch_edit_rotate, 7, True),
    ("rotate+edit-archive", ch_rotate_flip, 5, True),
    ("forge-base-end", ch_forge_long, 4, False),
    ("forge-base-head", ch_forge_head, 2, False),
    ("edit-archive", ch_flip_archive, 5, True),
    ("replace-active-edited", ch_replace_edited, 3, False),
    ("replace-active-same", ch_replace_same, 3, False),
    ("delete-archive", ch_delete_archive, 3, False),
    ("cut-newest", ch_cut, 4, False),
    ("state-raise", ch_state_raise, 3, False),
    ("state-rewrite", ch_state_rewrite, 2, False),
]
BY_NAME = {name: fn for name, fn, _, _ in CHANGES}
BY_NAME["restore"] = ch_restore


# ---------------------------------------------------------------------------------------------
# The model: every change with its times and the oracle's verdict after it.


class Change:
    __slots__ = ("host", "kind", "note", "start", "end", "good", "verdict")

    def __init__(self, host, kind, note, start, end, good, verdict):
        self.host, self.kind, self.note = host, kind, note
        self.start, self.end, self.good, self.verdict = start, end, good, verdict


class Model:
    def __init__(self, hosts, t0):
        self.t0 = t0
        # Per host, the changes in order; the first stands for the files as made (they verify).
        self.changes = {h: [Change(h, "initial", "as made", t0, t0, True, "ok")] for h in hosts}
        self.starts = {h: [t0] for h in hosts}
        self.lock = threading.Lock()

    def add(self, c):
        with self.lock:
            self.changes[c.host].append(c)
            self.starts[c.host].append(c.start)

    def last_before(self, host, t):
        """The last change of `host` that started at or before `t`."""
        i = bisect.bisect_right(self.starts[host], t) - 1
        return i, self.changes[host][max(0, i)]

    def bad_since(self, host, t_recv):
        """When the host's files stopped verifying, if they did not verify from then until
        `t_recv` (every change started by then left them failing); else None."""
        i, last = self.last_before(host, t_recv)
        if last.good:
            return None
        cs = self.changes[host]
        while i > 0 and not cs[i - 1].good:
            i -= 1
        return cs[i]

    def good_since(self, host, t_recv):
        """The last change before `t_recv` when it left the files verifying, else None."""
        _, last = self.last_before(host, t_recv)
        return last if last.good else None


def oracle(tools, h):
    p = run([tools.ctl, "verify-log", "--data", h.data, "--json"], check=False)
    try:
        verdict = json.loads(p.stdout)["integrity"]
    except (ValueError, KeyError):
        verdict = f"exit {p.returncode}: {p.stderr.strip()[:120]}"
    return verdict == "ok", verdict


# ---------------------------------------------------------------------------------------------
# The pollers.


def verdicts(kind, body):
    """What an answer says: {host: ok?} and, for the summary, (ok count, hosts)."""
    j = json.loads(body)
    if kind == "status":
        return j["log"]["integrity"] == "ok", j["log"]["integrity"]
    if kind == "compliance":
        v = j["posture"]["evidence_integrity"]
        return v == "verified", v
    if kind == "fleet":
        return {h["host_id"]: (h["integrity"] == "ok", h["integrity"]) for h in j}
    if kind == "summary":
        return j["integrity"].get("ok", 0), j["hosts"]
    raise ValueError(kind)


class Answer:
    __slots__ = ("path", "kind", "host", "sent", "recv", "status", "said")

    def __init__(self, path, kind, host, sent, recv, status, said):
        self.path, self.kind, self.host = path, kind, host
        self.sent, self.recv, self.status, self.said = sent, recv, status, said


async def poll(port, path, kind, host, stop, out, errors):
    while not stop.is_set():
        sent = time.monotonic()
        status, _, body, err = await console_load.get(port, path, timeout=30)
        recv = time.monotonic()
        said = None
        if status == 200:
            try:
                said = verdicts(kind, body)
            except (ValueError, KeyError, TypeError) as e:
                errors.append(f"{path}: unreadable answer ({e}): {body[:200]!r}")
                status = -1
        elif status is None:
            errors.append(f"{path}: no answer ({err})")
        out.append(Answer(path, kind, host, sent, recv, status, said))
        await asyncio.sleep(max(0.0, sent + POLL - time.monotonic()))


def pollers(port, data_host, watched, stop, out, errors):
    targets = [("/api/status", "status", data_host), ("/api/compliance", "compliance", data_host),
               ("/api/fleet", "fleet", None), ("/api/fleet/summary", "summary", None)]
    for h in watched:
        targets += [(f"/api/host/{h}/status", "status", h),
                    (f"/api/host/{h}/compliance", "compliance", h)]

    async def all_of():
        await asyncio.gather(*[poll(port, p, k, h, stop, out, errors) for p, k, h in targets])

    t = threading.Thread(target=lambda: asyncio.run(all_of()), daemon=True)
    t.start()
    return t


def fleet_ok(port, n, seconds):
    """Seconds until every host of the fleet reads "ok" (bounded), or None."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        status, _, body, _ = asyncio.run(console_load.get(port, "/api/fleet", timeout=30))
        if status == 200:
            said = verdicts("fleet", body)
            if len(said) == n and all(ok for ok, _ in said.values()):
                return time.monotonic() - t0
        time.sleep(POLL)
    return None


# ---------------------------------------------------------------------------------------------
# The checks.


def check(model, answers, hosts, bounds, t_end):
    """The violations of the three rules: (rule, host, change, delay, text) each, where the
    change is the one the rule is held from (None for a 503) and the delay the seconds from its
    end to the request."""
    out = []
    first_data = {}
    rel = lambda t: f"{t - model.t0:.1f}s"  # noqa: E731

    def bad_ok(a, host, verdict):
        c = model.bad_since(host, a.recv)
        if c is not None and a.sent > c.end + GRACE:
            late = model.changes[host][model.last_before(host, a.recv)[0]]
            out.append(("1-ok-when-failing", host, c, a.sent - c.end,
                        f"{a.path} sent {rel(a.sent)} answered {rel(a.recv)}: host {host} "
                        f"\"{verdict}\" {a.sent - c.end:.1f}s after {c.kind} ({c.note}) ended "
                        f"{rel(c.end)}; verify-log: {late.verdict}"
                        + ("" if late is c else f" (last change {late.kind} {rel(late.end)})")))

    def not_ok(a, host, verdict, bound):
        c = model.good_since(host, a.recv)
        if c is not None and a.sent > c.end + bound and a.recv < t_end:
            out.append(("2-not-ok-when-verifying", host, c, a.sent - c.end,
                        f"{a.path} sent {rel(a.sent)}: host {host} \"{verdict}\" "
                        f"{a.sent - c.end:.1f}s after its last change {c.kind} ({c.note}) "
                        f"ended {rel(c.end)} (bound {bound:.0f}s)"))

    for a in answers:
        if a.status == 200:
            first_data.setdefault(a.path, a.sent)
        elif a.status == 503 and a.path in first_data:
            out.append(("3-503-after-data", a.path, None, 0.0,
                        f"{a.path} sent {rel(a.sent)}: 503 after data at "
                        f"{rel(first_data[a.path])}"))
        if a.status != 200:
            continue
        if a.kind in ("status", "compliance"):
            ok, verdict = a.said
            if ok:
                bad_ok(a, a.host, verdict)
            else:
                not_ok(a, a.host, verdict, bounds["data"])
        elif a.kind == "fleet":
            for host, (ok, verdict) in a.said.items():
                if host not in model.changes:
                    continue
                if ok:
                    bad_ok(a, host, verdict)
                else:
                    not_ok(a, host, verdict, bounds["fleet"])
        else:
            ok_count, total = a.said
            failing = [(h, c) for h in hosts if (c := model.bad_since(h, a.recv)) is not None
                       and a.sent > c.end + GRACE]
            verifying = [(h, c) for h in hosts if (c := model.good_since(h, a.recv)) is not None
                         and a.sent > c.end + bounds["fleet"]]
            if ok_count > total - len(failing):
                c = max((c for _, c in failing), key=lambda c: c.end)
                names = ", ".join(h for h, _ in failing[:8]) + ("..." if len(failing) > 8 else "")
                out.append(("1-ok-when-failing", "summary", c, a.sent - c.end,
                            f"{a.path} sent {rel(a.sent)}: {ok_count} of {total} counted ok, "
                            f"but {len(failing)} hosts have failed to verify for more than "
                            f"{GRACE:.0f}s ({names}; the latest {c.kind} on {c.host} ended "
                            f"{rel(c.end)})"))
            if ok_count < len(verifying) and a.recv < t_end:
                c = max((c for _, c in verifying), key=lambda c: c.end)
                out.append(("2-not-ok-when-verifying", "summary", c, a.sent - c.end,
                            f"{a.path} sent {rel(a.sent)}: {ok_count} counted ok, but "
                            f"{len(verifying)} hosts verify and last changed more than "
                            f"{bounds['fleet']:.0f}s before"))
    return out


def trace(model, answers):
    """Every change and every answer in time order (`--trace`)."""
    events = [(c.end, f"CHANGE {c.host} {c.kind} ({c.note}) {c.start - model.t0:.2f}-"
               f"{c.end - model.t0:.2f}s: verify-log {c.verdict}")
              for cs in model.changes.values() for c in cs[1:]]
    for a in answers:
        said = a.said
        if a.kind == "fleet" and said:
            said = " ".join(f"{h}:{v}" for h, (_, v) in sorted(said.items()))
        events.append((a.sent, f"ANSWER {a.path} {a.sent - model.t0:.2f}-{a.recv - model.t0:.2f}s "
                               f"{a.status} {said}"))
    for _, line in sorted(events, key=lambda e: e[0]):
        print(line)


def report(violations):
    """Prints the violations grouped by incident (rule, host, change, route): the first answer of
    each, how many answers and the longest delay; then the count by rule and by kind of change."""
    incidents = {}
    for rule, host, c, delay, text in violations:
        key = (rule, host, id(c) if c is not None else None, text.split(" ")[0])
        inc = incidents.setdefault(key, [text, 0, 0.0, c])
        inc[1] += 1
        inc[2] = max(inc[2], delay)
    for n, ((rule, host, _, _), (text, count, delay, c)) in enumerate(incidents.items()):
        if n < 40:
            print(f"VIOLATION {rule}: {text} [{count} answers, up to {delay:.1f}s after]")
    if len(incidents) > 40:
        print(f"... and {len(incidents) - 40} more incidents; the longest of each kind:")
        worst = {}
        for (rule, host, _, _), inc in incidents.items():
            k = (rule, inc[3].kind if inc[3] is not None else "-")
            if k not in worst or inc[2] > worst[k][2]:
                worst[k] = inc
        for (rule, _), (text, count, delay, _) in sorted(worst.items()):
            print(f"VIOLATION {rule}: {text} [{count} answers, up to {delay:.1f}s after]")
    by_change = {}
    for (rule, host, _, _), (_, count, _, c) in incidents.items():
        k = (rule, c.kind if c is not None else "-")
        by_change[k] = [by_change.get(k, [0, 0])[0] + 1, by_change.get(k, [0, 0])[1] + count]
    if by_change:
        print("incidents (answers) by rule and change: " + ", ".join(
            f"{r} after {k}: {i} ({n})" for (r, k), (i, n) in sorted(by_change.items())))
    return len(incidents)


# ---------------------------------------------------------------------------------------------
# The driver.


class Driver:
    def __init__(self, tools, hosts, watched, model, rng, settings):
        self.tools, self.hosts, self.watched = tools, hosts, watched
        self.model, self.rng, self.s = model, rng, settings
        self.failures = []
        self.counts = {}
        self.pool = concurrent.futures.ThreadPoolExecutor(16)

    def apply(self, h, kind):
        fn = BY_NAME[kind]
        start = time.monotonic()
        try:
            note = fn(self.tools, h, random.Random(self.rng_seed(h, kind)))
        except (OSError, ValueError, KeyError, Failed, subprocess.TimeoutExpired) as e:
            note = f"change failed: {type(e).__name__}: {str(e)[:200]}"
            self.failures.append(f"{h.id} {kind}: {note}")
        end = time.monotonic()
        good, verdict = oracle(self.tools, h)
        self.model.add(Change(h.id, kind, note, start, end, good, verdict))
        self.counts[(kind, good)] = self.counts.get((kind, good), 0) + 1

    def rng_seed(self, h, kind):
        return f"{self.s.seed}:{h.id}:{kind}:{len(self.model.changes[h.id])}"

    def batch(self, pairs):
        list(self.pool.map(lambda p: self.apply(*p), pairs))

    def quiet(self, h, now):
        """Whether the host's files verify and have not changed for a while: the console has
        walked them, so an edit there changes verified bytes."""
        last = self.model.changes[h.id][-1]
        return last.good and now - last.end > 3.0

    def pick_kind(self, h, now):
        if not self.model.changes[h.id][-1].good and self.rng.random() < 0.5:
            return "restore"
        kinds = [(n, w * self.s.boost.get(n, 1)) for n, _, w, q in CHANGES
                 if not q or self.quiet(h, now)]
        return self.rng.choices([n for n, _ in kinds], [w for _, w in kinds])[0]

    def pick_hosts(self, k, exclude=()):
        pool = [h for h in self.hosts if h.id not in exclude]
        out = []
        while pool and len(out) < k:
            if self.rng.random() < self.s.watched_share:
                ws = [h for h in pool if h.id in self.watched]
                h = self.rng.choice(ws or pool)
            else:
                h = self.rng.choice(pool)
            pool.remove(h)
            out.append(h)
        return out

    def storm(self):
        """The bases of many large hosts changed so that only a walk to their end finds it,
        then, while the fleet's second pass walks them, other hosts changed."""
        large = [h for h in self.hosts if h.layout is self.s.layouts[0] and
                 os.path.exists(h.base) and h.id not in self.watched]
        n = min(len(large), max(1, int(len(self.hosts) * self.s.storm_share)))
        forged = self.rng.sample(large, n)
        self.batch([(h, "forge-base-end") for h in forged])
        time.sleep(self.rng.uniform(1.0, 5.0))
        others = self.pick_hosts(self.rng.randint(2, self.s.max_batch * 2),
                                 exclude={h.id for h in forged})
        now = time.monotonic()
        self.batch([(h, self.pick_kind(h, now)) for h in others])
        time.sleep(self.rng.uniform(2.0, 6.0))
        self.batch([(h, "restore") for h in forged])

    def drive(self, until):
        next_storm = time.monotonic() + self.rng.uniform(*self.s.storm_every)
        while time.monotonic() < until:
            now = time.monotonic()
            if self.s.storm_every[0] > 0 and now >= next_storm:
                self.storm()
                next_storm = time.monotonic() + self.rng.uniform(*self.s.storm_every)
                continue
            hosts = self.pick_hosts(self.rng.randint(1, self.s.max_batch))
            self.batch([(h, self.pick_kind(h, now)) for h in hosts])
            time.sleep(self.rng.uniform(*self.s.pause))
        self.pool.shutdown()


# ---------------------------------------------------------------------------------------------


def settings(args):
    s = argparse.Namespace()
    s.seed = args.seed
    if args.long:
        s.layouts = [Layout("large", 4 << 20, 16 << 20, 1500, 0.85),
                     Layout("medium", 2 << 20, 6 << 20, 900, 0.8)]
        s.hosts, s.minutes, s.watched, s.busy = 120, 10.0, 12, 2
        s.max_batch, s.pause, s.storm_every, s.storm_share = 4, (0.2, 2.5), (40.0, 80.0), 0.25
        s.data_bound, s.fleet_floor, s.tail, s.warmup = 20.0, 30.0, None, 600.0
    else:
        s.layouts = [Layout("small", 1 << 20, 3 << 20, 600, 0.8)]
        s.hosts, s.minutes, s.watched, s.busy = 6, 0.35, 3, 0
        s.max_batch, s.pause, s.storm_every, s.storm_share = 2, (0.3, 1.2), (0.0, 0.0), 0.0
        s.data_bound, s.fleet_floor, s.tail, s.warmup = 15.0, 20.0, 8.0, 120.0
    s.watched_share = 0.4
    # The short form plays the edits hidden by an append or a rotation more often.
    s.boost = {} if args.long else {"edit-active+append": 3, "append+edit-active": 4,
                                    "edit-active+rotate": 2, "rotate+edit-archive": 3}
    for k in ("hosts", "minutes", "busy", "watched"):
        if getattr(args, k) is not None:
            setattr(s, k, getattr(args, k))
    if args.storm is not None:
        s.storm_every = (args.storm * 0.5, args.storm * 1.5) if args.storm > 0 else (0.0, 0.0)
        s.storm_share = s.storm_share or 0.25
    s.cpus = args.cpus if args.cpus is not None else ("0,1" if args.long else None)
    return s


def busy_loops(n, cpus):
    prefix = ["taskset", "-c", cpus] if cpus else []
    return [subprocess.Popen(prefix + [sys.executable, "-c", "while True: pass"])
            for _ in range(n)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--ctl", "--sign", "--enforcer"):
        ap.add_argument(name, required=True)
    ap.add_argument("--seed", type=int, default=None, help="of the driver (default: random)")
    ap.add_argument("--long", action="store_true", help="the benchmark form")
    ap.add_argument("--minutes", type=float, default=None, help="of changes")
    ap.add_argument("--hosts", type=int, default=None, help="in the fleet")
    ap.add_argument("--watched", type=int, default=None, help="hosts polled by their own routes")
    ap.add_argument("--busy", type=int, default=None, help="busy loops beside the server")
    ap.add_argument("--cpus", default=None, help="CPUs of the server and busy loops (taskset)")
    ap.add_argument("--storm", type=float, default=None,
                    help="mean seconds between storms of forged large bases (0: none)")
    ap.add_argument("--keep", default=None, help="keep the work directory here")
    ap.add_argument("--trace", action="store_true", help="print every change and answer")
    args = ap.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)
    s = settings(args)
    tools = argparse.Namespace(ctl=os.path.abspath(args.ctl), sign=os.path.abspath(args.sign),
                               enforcer=os.path.abspath(args.enforcer))
    print(f"seed {s.seed}: {s.hosts} hosts, {s.minutes:g} min of changes, {s.watched} watched, "
          f"{s.busy} busy loops{' on CPUs ' + s.cpus if s.cpus else ''}", flush=True)
    work = args.keep or tempfile.mkdtemp(prefix="console-model-")
    os.makedirs(work, exist_ok=True)
    loops, server = [], None
    try:
        t = time.monotonic()
        pub, bundle = make_keys(tools, work)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            templates = list(pool.map(
                lambda li: make_template(tools, work, li[1], pub, bundle, s.seed + li[0]),
                enumerate(s.layouts)))
        root, inboxes = os.path.join(work, "fleet"), os.path.join(work, "inboxes")
        os.makedirs(root)
        os.makedirs(inboxes)
        ids = [f"h{i:03d}" for i in range(s.hosts)]
        hosts = [copy_host(templates[i % len(templates)], s.layouts[i % len(templates)], root,
                           inboxes, bundle, hid) for i, hid in enumerate(ids)]
        for tpl, lay in zip(templates, s.layouts):
            sizes = [os.path.getsize(os.path.join(tpl, n)) for n in os.listdir(tpl)
                     if n.startswith("events.log")]
            print(f"template {lay.name}: {len(sizes) - 1} archives and an active file of "
                  f"{os.path.getsize(os.path.join(tpl, 'events.log')) / 1048576:.1f} MiB, "
                  f"{sum(sizes) / 1048576:.1f} MiB in all, a base: "
                  f"{os.path.exists(os.path.join(tpl, 'events.base.json'))}", flush=True)
        print(f"hosts made in {time.monotonic() - t:.0f}s", flush=True)

        loops = busy_loops(s.busy, s.cpus)
        prefix = ("taskset", "-c", s.cpus) if s.cpus else ()
        server = console_load.Server(tools.ctl, hosts[0].data, work, "model",
                                     extra_args=("--fleet", root), prefix=prefix)
        warm = fleet_ok(server.port, len(hosts), s.warmup)
        if warm is None:
            raise Failed(f"the fleet did not read ok within {s.warmup:.0f}s")
        bounds = {"data": s.data_bound, "fleet": max(s.fleet_floor, 2.0 + 2 * warm + 10.0)}
        print(f"every host ok {warm:.1f}s after the first request; bounds: data views "
              f"{bounds['data']:.0f}s, fleet {bounds['fleet']:.0f}s", flush=True)

        t0 = time.monotonic()
        model = Model(ids, t0)
        rng = random.Random(s.seed)
        watched = [hosts[0].id] + [h.id for h in rng.sample(hosts[1:], min(len(hosts) - 1,
                                                                          s.watched - 1))]
        answers, errors, stop = [], [], threading.Event()
        poller = pollers(server.port, hosts[0].id, watched, stop, answers, errors)
        time.sleep(2 * POLL)
        driver = Driver(tools, hosts, set(watched), model, rng, s)
        driver.drive(time.monotonic() + s.minutes * 60)
        t_changes = time.monotonic()
        # The last changes get their bounds to settle while the pollers go on.
        time.sleep(s.tail if s.tail is not None else bounds["fleet"] + 5)
        stop.set()
        poller.join(60)
        t_end = time.monotonic()
        server.assert_alive("the changes")

        by_kind = {}
        for (kind, good), n in driver.counts.items():
            by_kind.setdefault(kind, [0, 0])[0 if good else 1] += n
        print(f"{sum(driver.counts.values())} changes in {t_changes - t0:.0f}s (verifying / "
              "failing after): "
              + ", ".join(f"{k} {g}/{b}" for k, (g, b) in sorted(by_kind.items())))
        statuses = {}
        for a in answers:
            statuses[a.status] = statuses.get(a.status, 0) + 1
        print(f"{len(answers)} answers: " + ", ".join(f"{k}: {n}" for k, n in
                                                      sorted(statuses.items(), key=str)))
        if errors:
            print(f"{len(errors)} requests without a usable answer, e.g. {errors[0]}")
        if args.trace:
            trace(model, answers)
        violations = check(model, answers, ids, bounds, t_end)
        incidents = report(violations)
        kinds = {}
        for v in violations:
            kinds[v[0]] = kinds.get(v[0], 0) + 1
        for f in driver.failures[:10]:
            print(f"CHANGE FAILED: {f}")
        print(f"seed {s.seed}: {len(violations)} violations in {incidents} incidents"
              + (f" ({', '.join(f'{k}: {n}' for k, n in sorted(kinds.items()))})" if kinds else ""))
        return 1 if violations or driver.failures else 0
    except Failed as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        for p in loops:
            p.kill()
            p.wait()
        if server is not None:
            server.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
