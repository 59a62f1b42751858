#!/usr/bin/python3
"""Writes bitcoinlib_vectors.json: addresses and transactions produced by
Debian's python3-bitcoinlib, an implementation independent of ours.

Run: /usr/bin/python3 gen_bitcoinlib_vectors.py > bitcoinlib_vectors.json
The output is deterministic (fixed seed)."""
import json
import random

import bitcoin
from bitcoin.core import (COutPoint, CMutableTransaction, CMutableTxIn, CMutableTxOut,
                          CTxInWitness, CTxWitness, CScriptWitness, b2lx, b2x)
from bitcoin.core.script import CScript
from bitcoin.wallet import CBitcoinAddress

rng = random.Random(20261221)


def rand(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


addresses = []
for net in ("mainnet", "testnet", "regtest"):
    bitcoin.SelectParams(net)
    for _ in range(8):
        for script in (
            CScript(b"\x76\xa9\x14" + rand(20) + b"\x88\xac"),
            CScript(b"\xa9\x14" + rand(20) + b"\x87"),
            CScript(b"\x00\x14" + rand(20)),
            CScript(b"\x00\x20" + rand(32)),
        ):
            addr = CBitcoinAddress.from_scriptPubKey(script)
            addresses.append({"network": net, "script": b2x(script), "address": str(addr)})

txs = []
for i in range(24):
    tx = CMutableTransaction()
    tx.nVersion = rng.choice([1, 2])
    tx.nLockTime = rng.choice([0, rng.getrandbits(32)])
    n_in = rng.randint(1, 4)
    segwit = i % 2 == 1
    witnesses = []
    for _ in range(n_in):
        tx.vin.append(CMutableTxIn(COutPoint(rand(32), rng.randint(0, 300)),
                                   CScript(rand(rng.choice([0, 1, 72, 107, 300]))),
                                   rng.choice([0xffffffff, 0xfffffffd, 0])))
        items = [rand(rng.choice([0, 1, 33, 72, 260])) for _ in range(rng.randint(0, 3))]
        witnesses.append(CTxInWitness(CScriptWitness(items)))
    for _ in range(rng.randint(1, 260 if i == 7 else 5)):
        tx.vout.append(CMutableTxOut(rng.randint(0, 21 * 10**14),
                                     CScript(rand(rng.choice([0, 22, 25, 34, 80])))))
    if segwit and any(len(w.scriptWitness.stack) for w in witnesses):
        tx.wit = CTxWitness(witnesses)
    t = tx
    txs.append({
        "hex": b2x(t.serialize()),
        "txid": b2lx(t.GetTxid()),
        "wtxid": b2lx(t.GetHash()),
        "stripped_hex": b2x(t.serialize(params={"include_witness": False})),
    })

print(json.dumps({"addresses": addresses, "transactions": txs}, indent=1))
