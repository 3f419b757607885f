"""The CBOR forms of signed documents as python3-cbor2 writes them, for byte-exact comparison.

Reads one JSON object per line on standard input, each describing a document by its fields,
and prints the hexadecimal cbor2.dumps of that document per line.
"""
import json
import sys

import cbor2


def policy(d):
    rules = []
    for r in d["rules"]:
        m = r["match"]
        if m == "any":
            match = "any"
        elif "hash" in m:
            match = {"hash": bytes.fromhex(m["hash"])}
        else:
            match = dict(m)
        rules.append({"id": r["id"], "action": r["action"], "match": match,
                      "surface": r["surface"], "priority": r["priority"]})
    return {"schema": d["schema"], "policy_id": d["policy_id"], "version": d["version"],
            "issued_at": d["issued_at"], "not_after": d["not_after"], "mode": d["mode"],
            "default_decision": d["default_decision"], "rules": rules}


def package(d):
    out = {"schema": d["schema"], "package_id": d["package_id"], "version": d["version"],
           "agent_version": d["agent_version"],
           "platform": {"os": d["platform"]["os"], "arch": d["platform"]["arch"]},
           "artifact_sha256": list(bytes.fromhex(d["artifact_sha256"])),
           "artifact_bytes": d["artifact_bytes"],
           "min_installed_version": d["min_installed_version"]}
    for k in ("not_before", "not_after"):
        if d.get(k) is not None:
            out[k] = d[k]
    return out


def release(d):
    return {"schema": d["schema"], "sums": d["sums"], "version": d["version"],
            "issued_at": d["issued_at"]}


def envelope(d):
    return {"key_id": list(bytes.fromhex(d["key_id"])), "algo": d["algo"],
            "payload": bytes.fromhex(d["payload"]), "signature": bytes.fromhex(d["signature"])}


for line in sys.stdin:
    d = json.loads(line)
    make = {"policy": policy, "package": package, "release": release, "envelope": envelope}
    print(cbor2.dumps(make[d["type"]](d)).hex())
