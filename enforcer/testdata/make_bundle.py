#!/usr/bin/python3
"""Seals a policy or agent-update bundle outside our own code (PyNaCl + cbor2), for the
reconciliation tests: the daemon must accept what an independent implementation of the
envelope format writes.

usage: make_bundle.py policy|update SEED_HEX VERSION OUT [--mode M] [--not-after T]
                                                         [--os OS] [--arch ARCH]
Prints the signer's public key in hex.
"""
import argparse
import hashlib

import cbor2
import nacl.signing

TAGS = {"policy": b"ostrem:policy:v1", "update": b"ostrem:update:v1"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=sorted(TAGS))
    ap.add_argument("seed")
    ap.add_argument("version", type=int)
    ap.add_argument("out")
    ap.add_argument("--mode", default="observe")
    ap.add_argument("--not-after", type=int)
    ap.add_argument("--os", default="macos")
    ap.add_argument("--arch", default="x86_64")
    args = ap.parse_args()

    if args.kind == "policy":
        doc = {
            "schema": 1,
            "policy_id": "py-policy",
            "version": args.version,
            "issued_at": 1700000000,
            "not_after": args.not_after,
            "mode": args.mode,
            "default_decision": "deny",
            "rules": [
                {
                    "id": "allow-bin",
                    "action": "allow",
                    "match": {"path": "/usr/bin/*"},
                    "surface": "exec",
                    "priority": 0,
                }
            ],
        }
    else:
        doc = {
            "schema": 1,
            "package_id": "ostrem-agent",
            "version": args.version,
            "agent_version": "9.9.9",
            "platform": {"os": args.os, "arch": args.arch},
            "artifact_sha256": list(hashlib.sha256(b"artifact").digest()),
            "artifact_bytes": 8,
            "min_installed_version": 0,
        }
    payload = cbor2.dumps(doc)
    key = nacl.signing.SigningKey(bytes.fromhex(args.seed))
    tag = TAGS[args.kind]
    signature = key.sign(bytes([len(tag)]) + tag + payload).signature
    public = bytes(key.verify_key)
    envelope = {
        "key_id": list(hashlib.sha256(public).digest()[:8]),
        "algo": 1,
        "payload": payload,
        "signature": signature,
    }
    with open(args.out, "wb") as f:
        f.write(cbor2.dumps(envelope))
    print(public.hex())


if __name__ == "__main__":
    main()
