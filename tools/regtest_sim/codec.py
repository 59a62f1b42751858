"""Byte-level helpers: hashing, compact sizes and a fast transaction scanner.

Blocks and transactions are built with python-bitcoinlib (an encoder written
independently of the server's). Reading raw blocks back uses the small scanner
here, which only finds transaction boundaries, txids and outputs: it is much
faster than a full decode, which matters for big generated chains.
"""

import hashlib
import struct

REGTEST_MAGIC = bytes.fromhex("fabfb5da")
REGTEST_BITS = 0x207FFFFF


def sha256d(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def hash_hex(h):
    """Display text of a 32-byte hash held in internal byte order."""
    return h[::-1].hex()


def hex_hash(s):
    return bytes.fromhex(s)[::-1]


def compact_size(n):
    if n < 0xFD:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


class DecodeError(ValueError):
    pass


def read_compact(b, p):
    if p >= len(b):
        raise DecodeError("truncated compact size")
    c = b[p]
    if c < 0xFD:
        return c, p + 1
    n = {0xFD: 2, 0xFE: 4, 0xFF: 8}[c]
    if p + 1 + n > len(b):
        raise DecodeError("truncated compact size")
    return int.from_bytes(b[p + 1:p + 1 + n], "little"), p + 1 + n


def bits_to_target(bits):
    exp = bits >> 24
    mant = bits & 0x7FFFFF
    if exp <= 3:
        return mant >> (8 * (3 - exp))
    return mant << (8 * (exp - 3))


def work_of(bits):
    t = bits_to_target(bits)
    return (1 << 256) // (t + 1)


def difficulty_of(bits):
    shift = (bits >> 24) & 0xFF
    diff = float(0x0000FFFF) / float(bits & 0x00FFFFFF)
    while shift < 29:
        diff *= 256.0
        shift += 1
    while shift > 29:
        diff /= 256.0
        shift -= 1
    return diff


class TxView:
    """Boundaries and identity of one serialized transaction."""

    __slots__ = ("start", "end", "txid", "wtxid", "base_size", "inputs", "outputs")

    @property
    def size(self):
        return self.end - self.start

    @property
    def weight(self):
        return self.base_size * 3 + self.size

    @property
    def vsize(self):
        return (self.weight + 3) // 4


def scan_tx(b, p):
    """Scan the transaction at b[p:]; returns (TxView, end offset).

    inputs: list of (prev txid bytes, vout, sequence); outputs: list of
    (value, script bytes).
    """
    start = p
    if p + 4 > len(b):
        raise DecodeError("truncated version")
    p += 4
    witness = False
    if p + 2 <= len(b) and b[p] == 0 and b[p + 1] == 1:
        witness = True
        p += 2
    nin, p = read_compact(b, p)
    if nin == 0:
        raise DecodeError("no inputs")
    body_start = start + 4 + (2 if witness else 0)
    inputs = []
    for _ in range(nin):
        if p + 36 > len(b):
            raise DecodeError("truncated input")
        prev = bytes(b[p:p + 32])
        vout = int.from_bytes(b[p + 32:p + 36], "little")
        p += 36
        sl, p = read_compact(b, p)
        p += sl
        if p + 4 > len(b):
            raise DecodeError("truncated input")
        seq = int.from_bytes(b[p:p + 4], "little")
        p += 4
        inputs.append((prev, vout, seq))
    nout, p = read_compact(b, p)
    outputs = []
    for _ in range(nout):
        if p + 8 > len(b):
            raise DecodeError("truncated output")
        value = int.from_bytes(b[p:p + 8], "little")
        p += 8
        sl, p = read_compact(b, p)
        if p + sl > len(b):
            raise DecodeError("truncated script")
        outputs.append((value, bytes(b[p:p + sl])))
        p += sl
    body_end = p
    if witness:
        for _ in range(nin):
            items, p = read_compact(b, p)
            for _ in range(items):
                il, p = read_compact(b, p)
                p += il
    if p + 4 > len(b):
        raise DecodeError("truncated lock time")
    p += 4
    v = TxView()
    v.start, v.end = start, p
    raw = b[start:p]
    if witness:
        stripped = bytes(b[start:start + 4]) + bytes(b[body_start:body_end]) + bytes(b[p - 4:p])
        v.txid = sha256d(stripped)
        v.wtxid = sha256d(raw)
        v.base_size = len(stripped)
    else:
        v.txid = sha256d(raw)
        v.wtxid = v.txid
        v.base_size = p - start
    v.inputs = inputs
    v.outputs = outputs
    return v, p


def scan_block(b):
    """Scan a serialized block: (header bytes, list of TxView)."""
    if len(b) < 81:
        raise DecodeError("truncated block")
    n, p = read_compact(b, 80)
    txs = []
    for _ in range(n):
        v, p = scan_tx(b, p)
        txs.append(v)
    if p != len(b):
        raise DecodeError("bytes left after block")
    return bytes(b[:80]), txs


def decode_tx(raw):
    """Scan one whole transaction; raises DecodeError unless it uses all bytes."""
    v, p = scan_tx(raw, 0)
    if p != len(raw):
        raise DecodeError("bytes left after transaction")
    return v


def merkle_root(hashes):
    if not hashes:
        return b"\0" * 32
    level = list(hashes)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [sha256d(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]
