"""Making transactions and blocks with python-bitcoinlib.

Scripts of every kind the server classifies are made from deterministic fake
keys; inputs carry unlocking data of realistic sizes (signatures are never
valid: the server checks none). Blocks get a BIP 34 coinbase with a witness
commitment, a correct merkle root and regtest proof of work.
"""

import hashlib
import random
import struct

from bitcoin.core import (CBlock, CBlockHeader, CMutableTransaction, CMutableTxIn,
                          CMutableTxOut, COutPoint, CTxInWitness, CTxWitness)
from bitcoin.core.script import CScript, CScriptWitness

from .codec import REGTEST_BITS, bits_to_target, merkle_root, sha256d

KINDS = ("p2pk", "p2pkh", "p2sh", "p2wpkh", "p2wsh", "p2tr", "multisig",
         "op_return", "op_return_empty", "nonstandard", "anchor")
SPENDABLE = ("p2pk", "p2pkh", "p2sh", "p2wpkh", "p2wsh", "p2tr", "multisig",
             "nonstandard", "anchor")
DEFAULT_VERSION = 0x30000000


def hash160(b):
    return hashlib.new("ripemd160", hashlib.sha256(b).digest()).digest()


def push(data):
    n = len(data)
    if n < 0x4C:
        return bytes([n]) + data
    if n <= 0xFF:
        return b"\x4c" + bytes([n]) + data
    return b"\x4d" + struct.pack("<H", n) + data


def script_num(n):
    """Minimal script push of a number, as the node writes the BIP 34 height."""
    if n == 0:
        return b"\x00"
    if 1 <= n <= 16:
        return bytes([0x50 + n])
    out = bytearray()
    v = n
    while v:
        out.append(v & 0xFF)
        v >>= 8
    if out[-1] & 0x80:
        out.append(0)
    return push(bytes(out))


class Key:
    """A fake key pair: enough to make every script kind and its unlocking data."""

    __slots__ = ("pub", "xonly", "seed")

    def __init__(self, seed_bytes):
        d = hashlib.sha256(b"key" + seed_bytes).digest()
        self.seed = seed_bytes
        self.pub = bytes([2 + (d[0] & 1)]) + d
        self.xonly = d


def witness_script(key):
    return push(key.pub) + b"\xac"


def make_script(kind, key, rng=None):
    if kind == "p2pk":
        return push(key.pub) + b"\xac"
    if kind == "p2pkh":
        return b"\x76\xa9\x14" + hash160(key.pub) + b"\x88\xac"
    if kind == "p2sh":
        redeem = b"\x00\x14" + hash160(key.pub)
        return b"\xa9\x14" + hash160(redeem) + b"\x87"
    if kind == "p2wpkh":
        return b"\x00\x14" + hash160(key.pub)
    if kind == "p2wsh":
        return b"\x00\x20" + hashlib.sha256(witness_script(key)).digest()
    if kind == "p2tr":
        return b"\x51\x20" + key.xonly
    if kind == "multisig":
        other = hashlib.sha256(b"other" + key.pub).digest()
        return b"\x51" + push(key.pub) + push(b"\x03" + other) + b"\x52\xae"
    if kind == "op_return":
        return b"\x6a" + push(hashlib.sha256(b"data" + key.pub).digest()[:20])
    if kind == "op_return_empty":
        return b"\x6a"
    if kind == "nonstandard":
        return b"\x51\x75" + push(key.pub[:4]) + b"\x75\x51"
    if kind == "anchor":
        return bytes.fromhex("51024e73")
    raise ValueError("unknown script kind %r" % kind)


def fake_sig(seed):
    d = hashlib.sha256(b"sig" + seed).digest() + hashlib.sha256(b"sig2" + seed).digest()
    return b"\x30\x44\x02\x20" + d[:32] + b"\x02\x20" + d[32:64] + b"\x01"


def unlock(kind, key):
    """(scriptSig bytes, witness stack) spending an output of the given kind."""
    sig = fake_sig(key.seed)
    if kind == "p2pk":
        return push(sig), []
    if kind == "p2pkh":
        return push(sig) + push(key.pub), []
    if kind == "p2sh":
        return push(b"\x00\x14" + hash160(key.pub)), [sig, key.pub]
    if kind == "p2wpkh":
        return b"", [sig, key.pub]
    if kind == "p2wsh":
        return b"", [sig, witness_script(key)]
    if kind == "p2tr":
        return b"", [sig[4:36] + sig[38:70]]
    if kind == "multisig":
        return b"\x00" + push(sig), []
    return b"", []


class Coin:
    """A spendable output the builder knows how to unlock."""

    __slots__ = ("txid", "vout", "value", "kind", "key", "script", "height", "coinbase")

    def __init__(self, txid, vout, value, kind, key, script, height, coinbase=False):
        self.txid, self.vout, self.value = txid, vout, value
        self.kind, self.key, self.script = kind, key, script
        self.height, self.coinbase = height, coinbase


def build_tx(inputs, outputs, version=2, locktime=0, sequence=0xFFFFFFFD):
    """Serialize a transaction.

    inputs: list of (txid bytes, vout, scriptSig bytes, witness stack list)
    or Coin; outputs: list of (value, script bytes).
    Returns the raw bytes.
    """
    vin, wit = [], []
    for i in inputs:
        if isinstance(i, Coin):
            ss, stack = unlock(i.kind, i.key) if i.key is not None else (b"", [])
            i = (i.txid, i.vout, ss, stack)
        txid, vout, ss, stack = i
        vin.append(CMutableTxIn(COutPoint(txid, vout), CScript(ss), sequence))
        wit.append(CTxInWitness(CScriptWitness(stack)))
    vout = [CMutableTxOut(v, CScript(s)) for v, s in outputs]
    has_wit = any(len(w.scriptWitness.stack) for w in wit)
    tx = CMutableTransaction(vin, vout, locktime, version,
                             CTxWitness(wit) if has_wit else None)
    return tx.serialize()


def coinbase_tx(height, payout_script, value, wtxids, extra=b""):
    """The coinbase as the node's miner makes it: BIP 34 height, a witness
    commitment over the other transactions' wtxids, lock time height - 1."""
    script_sig = script_num(height) + (extra if extra else b"\x00")
    commitment_root = merkle_root([b"\0" * 32] + list(wtxids))
    commitment = sha256d(commitment_root + b"\0" * 32)
    outs = [(value, payout_script),
            (0, b"\x6a\x24\xaa\x21\xa9\xed" + commitment)]
    return build_tx([(b"\0" * 32, 0xFFFFFFFF, script_sig, [b"\0" * 32])], outs,
                    version=2, locktime=max(height - 1, 0), sequence=0xFFFFFFFE)


def assemble_block(prev_hash, height, time, payout_script, value, txs,
                   version=DEFAULT_VERSION, bits=REGTEST_BITS, extra=b""):
    """Build and grind a block; txs: list of (raw, txid, wtxid) after the coinbase."""
    cb = coinbase_tx(height, payout_script, value, [w for _, _, w in txs], extra)
    cb_txid = CMutableTransaction.deserialize(cb).GetTxid()
    root = merkle_root([cb_txid] + [t for _, t, _ in txs])
    target = bits_to_target(bits)
    nonce = 0
    while True:
        header = CBlockHeader(version, prev_hash, root, time, bits, nonce).serialize()
        if int.from_bytes(sha256d(header), "little") <= target:
            break
        nonce += 1
    from .codec import compact_size
    return header + compact_size(len(txs) + 1) + cb + b"".join(r for r, _, _ in txs)


def check_block(raw):
    """Decode a block with python-bitcoinlib; returns the CBlock (raises on damage)."""
    return CBlock.deserialize(raw)


class KeyChain:
    """Deterministic keys; `reuse` is the chance of paying an earlier script again."""

    def __init__(self, seed="regtest-sim", reuse=0.0):
        self.rng = random.Random(seed)
        self.seed = seed
        self.counter = 0
        self.reuse = reuse
        self.used = []

    def new_key(self):
        self.counter += 1
        return Key(("%s/%d" % (self.seed, self.counter)).encode())

    def pick(self, kind):
        if self.used and self.reuse > 0 and self.rng.random() < self.reuse:
            cands = [u for u in self.used if u[0] == kind] or self.used
            return self.rng.choice(cands)
        key = self.new_key()
        entry = (kind, key, make_script(kind, key))
        self.used.append(entry)
        return entry
