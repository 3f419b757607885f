"""Recomputes an event log's hash chain independently of the C++ code.

Usage: check_chain.py ACTIVE_PATH
Checks every retained line: its bytes equal Python's compact JSON of the parsed record, its
event bytes equal the compact JSON of the parsed event, seq counts up by one, prev links to the
previous hash, and hash = SHA-256(prev || seq as 8 bytes little-endian || event bytes).
Prints the number of records checked; exits non-zero on the first fault.
"""
import hashlib
import json
import os
import re
import sys


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def main():
    active = sys.argv[1]
    directory, name = os.path.split(active)
    stem = name.rsplit(".", 1)[0] if "." in name else name
    base_file = os.path.join(directory, stem + ".base.json")
    head = hashlib.sha256(b"ostrem event log: genesis v1").digest()
    seq = 0
    if os.path.exists(base_file):
        with open(base_file, "rb") as f:
            base = json.loads(f.read())
        assert list(base) == ["seq", "head", "pruned_at"], base
        head, seq = bytes.fromhex(base["head"]), base["seq"]
    pattern = re.compile(re.escape(name) + r"\.([0-9]+)$")
    archives = sorted((int(m.group(1)), e) for e in os.listdir(directory or ".")
                      if (m := pattern.match(e)))
    files = [os.path.join(directory, e) for n, e in archives if n > seq] + [active]
    checked = 0
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        for raw in data.split(b"\n")[:-1]:
            record = json.loads(raw)
            assert list(record) == ["seq", "prev", "hash", "event"], record
            line = compact(record).encode("utf-8")
            assert raw == line, (raw, line)
            event = compact(record["event"]).encode("utf-8")
            assert raw.endswith(b',"event":' + event + b"}")
            assert record["seq"] == seq, (path, record["seq"], seq)
            assert bytes.fromhex(record["prev"]) == head, (path, seq)
            digest = hashlib.sha256(head + seq.to_bytes(8, "little") + event).digest()
            assert record["hash"] == digest.hex(), (path, seq)
            head, seq = digest, seq + 1
            checked += 1
    print(checked, head.hex())


main()
