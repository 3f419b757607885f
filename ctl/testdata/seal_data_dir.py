"""Builds a data directory's sealed files without any of our code: CBOR from python3-cbor2,
Ed25519 signatures from python3-nacl.

  seal_data_dir.py DIR CASE   writes DIR/trust/*.pub (and *.caps) and DIR/state/policy.ozb

CASE is one of: verified, bad_signature, unknown_key, out_of_scope, out_of_bounds, corrupt,
expired, update_x86_64, update_riscv64, console_extra_key. Keys come from fixed seeds, so the
same case gives the same files.
"""
import hashlib
import os
import sys

import cbor2
import nacl.signing

POLICY_TAG = b"ostrem:policy:v1"
UPDATE_TAG = b"ostrem:update:v1"


def key(seed_byte):
    return nacl.signing.SigningKey(bytes([seed_byte]) * 32)


def policy(mode="enforce", not_after=None, path="/Applications/A.app/Contents/MacOS/A"):
    return {
        "schema": 1,
        "policy_id": "fixture",
        "version": 4,
        "issued_at": 1700000000,
        "not_after": not_after,
        "mode": mode,
        "default_decision": "deny",
        "rules": [
            {"id": "app", "action": "allow", "match": {"path": path}, "surface": "exec",
             "priority": 0},
            {"id": "any", "action": "deny", "match": "any", "surface": "write", "priority": 0},
        ],
    }


def update(arch):
    return {
        "schema": 1, "package_id": "agent", "version": 2, "agent_version": "0.0.3",
        "platform": {"os": "macos", "arch": arch}, "artifact_sha256": list(bytes(32)),
        "artifact_bytes": 1, "min_installed_version": 0,
    }


def seal(signing_key, doc, tag):
    payload = cbor2.dumps(doc)
    pub = bytes(signing_key.verify_key)
    sig = signing_key.sign(bytes([len(tag)]) + tag + payload).signature
    return cbor2.dumps({"key_id": list(hashlib.sha256(pub).digest()[:8]), "algo": 1,
                        "payload": payload, "signature": sig})


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def main():
    d, case = sys.argv[1], sys.argv[2]
    a, b = key(1), key(2)
    os.makedirs(d + "/state", exist_ok=True)
    os.makedirs(d + "/trust", exist_ok=True)
    os.chmod(d + "/trust", 0o755)
    write(d + "/trust/a.pub", bytes(a.verify_key))
    doc, signer = policy(), a
    if case == "unknown_key":
        signer = b
    elif case == "out_of_scope":
        write(d + "/trust/a.caps", b'{"kinds":["update"]}')
    elif case == "out_of_bounds":
        doc = policy(path="/" + "a*" * 17)
    elif case == "observe":
        doc = policy(mode="observe")
    elif case == "windows":
        doc = policy(path="C:\\Tools\\a.exe")
    elif case == "expired":
        doc = policy(not_after=1700000001)
    elif case == "console_extra_key":
        write(d + "/trust/b.pub", bytes(b.verify_key))
    bundle = seal(signer, doc, POLICY_TAG)
    if case == "bad_signature":
        bundle = bundle[:-1] + bytes([bundle[-1] ^ 1])
    elif case == "corrupt":
        bundle = b"\xa1\x01"
    write(d + "/state/policy.ozb", bundle)
    if case.startswith("update_"):
        write(d + "/state/update.ozb", seal(a, update(case[len("update_"):]), UPDATE_TAG))


main()
