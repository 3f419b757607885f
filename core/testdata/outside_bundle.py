"""A sealed policy bundle made without any of our code: the payload and the envelope are
written with python3-cbor2, the signature by the openssl command line.

  outside_bundle.py message DIR   writes DIR/payload.cbor and DIR/message.bin (to be signed)
  outside_bundle.py envelope DIR  reads DIR/pub.der and DIR/sig.bin, writes DIR/pub.raw and
                                  DIR/bundle.ozb
  outside_bundle.py flips DIR     prints, for every bit of DIR/bundle.ozb in order, what
                                  acceptance must answer when that one bit is flipped
"""
import hashlib
import io
import sys

import cbor2
from cbor2 import decoder as cbor2_decoder

TAG = b"ostrem:policy:v1"

POLICY = {
    "schema": 1,
    "policy_id": "outside",
    "version": 7,
    "issued_at": 1700000000,
    "not_after": None,
    "mode": "audit",
    "default_decision": "deny",
    "rules": [
        {"id": "hash-rule", "action": "allow", "match": {"hash": bytes(range(32))},
         "surface": "exec", "priority": 5},
        {"id": "publisher-rule", "action": "allow", "match": {"publisher": "Example Corp"},
         "surface": "both", "priority": 0},
        {"id": "path-rule", "action": "deny", "match": {"path": "/tmp/*"},
         "surface": "write", "priority": -1},
        {"id": "any-rule", "action": "deny", "match": "any", "surface": "exec", "priority": 0},
    ],
}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Big:
    """A byte string after tag 2 or 3: a bignum where an integer is read, else the bytes."""

    def __init__(self, raw, negative):
        self.raw, self.negative = raw, negative

    def value(self):
        n = int.from_bytes(self.raw, "big")
        return -1 - n if self.negative else n


def skip_tag(decoder, subtype):
    """Reads a tag as the value it stands in front of, as the envelope reader does."""
    tagnum = decoder._decode_length(subtype)
    value = decoder._decode(unshared=True)
    if tagnum in (2, 3) and isinstance(value, bytes):
        return Big(value, tagnum == 3)
    return value


# The pure-Python decoder, with tags (major type 6) read as above.
cbor2_decoder.major_decoders[6] = skip_tag


def as_int(v):
    if isinstance(v, Big):
        return v.value()
    if type(v) is int:
        return v
    return None


def byte_list(v):
    """Bytes from a byte string or an array of integers 0..255, else None."""
    if isinstance(v, Big):
        return v.raw
    if isinstance(v, bytes):
        return v
    if isinstance(v, list):
        ints = [as_int(x) for x in v]
        if all(x is not None and 0 <= x <= 255 for x in ints):
            return bytes(ints)
    return None


def classify(data, key_id, payload, signature):
    """What acceptance answers for an envelope, checking in its order."""
    try:
        obj = cbor2_decoder.CBORDecoder(io.BytesIO(data)).decode()
    except Exception:
        return "Malformed"
    if not isinstance(obj, dict):
        return "Malformed"
    fields = {}
    for k, v in obj.items():
        if isinstance(k, bytes):
            try:
                k = k.decode("utf-8")
            except UnicodeDecodeError:
                return "Malformed"
        if not isinstance(k, str) or k in fields:
            return "Malformed"
        fields[k] = v
    if set(fields) != {"key_id", "algo", "payload", "signature"}:
        return "Malformed"
    kid = fields["key_id"]
    if isinstance(kid, (bytes, Big)):
        kid = byte_list(kid)
        kid = kid[:8] if len(kid) >= 8 else None
    else:
        kid = byte_list(kid)
        if kid is not None and len(kid) != 8:
            kid = None
    algo = as_int(fields["algo"])
    pay = byte_list(fields["payload"])
    sig = byte_list(fields["signature"])
    if kid is None or algo is None or not 0 <= algo <= 255 or pay is None or sig is None:
        return "Malformed"
    if algo != 1:
        return "UnsupportedAlgo"
    if kid != key_id:
        return "UnknownKey"
    if len(sig) != 64 or pay != payload or sig != signature:
        return "BadSignature"
    return "Accepted"


def main():
    mode, d = sys.argv[1], sys.argv[2]
    if mode == "message":
        payload = cbor2.dumps(POLICY)
        write(d + "/payload.cbor", payload)
        write(d + "/message.bin", bytes([len(TAG)]) + TAG + payload)
    elif mode == "envelope":
        pub = read(d + "/pub.der")[-32:]
        write(d + "/pub.raw", pub)
        env = {"key_id": list(hashlib.sha256(pub).digest()[:8]), "algo": 1,
               "payload": read(d + "/payload.cbor"), "signature": read(d + "/sig.bin")}
        write(d + "/bundle.ozb", cbor2.dumps(env))
    elif mode == "flips":
        bundle = read(d + "/bundle.ozb")
        key_id = hashlib.sha256(read(d + "/pub.raw")).digest()[:8]
        payload, signature = read(d + "/payload.cbor"), read(d + "/sig.bin")
        for i in range(len(bundle) * 8):
            b = bytearray(bundle)
            b[i // 8] ^= 1 << (i % 8)
            print(classify(bytes(b), key_id, payload, signature))


main()
