"""Payments, packages and fee estimates through the node surface."""

import pytest
from bitcoin.core import CBlock

from regtest_sim import Simulator
from regtest_sim.address import address_to_script
from regtest_sim.client import RpcClient

ADDRESSES = [
    "bcrt1qr5fvh93jg6wm5648n604gsfru0vhay0y6csfu9",                       # P2WPKH
    "bcrt1py34dlrvpn2j2q533n6qj8fmppcek96k5atsz5y70q8heat265s7qqwzu9r",   # P2TR
    "2N6p88atb23uR22XUqn8NZdEqDKXtRteX9U",                                # P2SH
    "mwnVi1S2U6kMWwi5E1f7eSJ3zyGtrS6Gfj",                                 # P2PKH
]


@pytest.fixture
def sim():
    s = Simulator(user="u", password="p")
    s.mine(101)
    s.start()
    yield s
    s.stop()


def test_payments_to_addresses_confirm_with_the_addresses_scripts(sim):
    txid = sim.send_to([(a, 10_000 + i) for i, a in enumerate(ADDRESSES)])
    assert sim.mempool() == [txid]
    block = sim.mine(1)[0]
    tx = [t for t in CBlock.deserialize(sim.raw_block(block)).vtx if t.GetTxid()[::-1].hex() == txid][0]
    paid = [(bytes(o.scriptPubKey), o.nValue) for o in tx.vout[:4]]
    assert paid == [(address_to_script(a), 10_000 + i) for i, a in enumerate(ADDRESSES)]
    (h,) = sim.mine_to_address(1, ADDRESSES[0])
    cb = CBlock.deserialize(sim.raw_block(h)).vtx[0]
    assert bytes(cb.vout[0].scriptPubKey) == address_to_script(ADDRESSES[0])


def test_submitpackage_takes_a_child_with_its_parent_and_refuses_other_shapes(sim):
    c = RpcClient(sim.port, "u:p")
    parent = sim.make_tx(n_outputs=1)
    # the child spends the parent's output: build it through the mempool then take it out
    pid = c.call("sendrawtransaction", parent)
    child_id = sim.add_tx(parent=pid)
    child = c.call("getrawtransaction", child_id, False)
    sim.evict(pid)
    assert sim.mempool() == []
    r = c.call("submitpackage", [parent, child])
    assert r["package_msg"] == "success"
    assert sorted(v["txid"] for v in r["tx-results"].values()) == sorted([pid, child_id])
    assert sorted(sim.mempool()) == sorted([pid, child_id])
    other = sim.make_tx()
    r = c.call_raw("submitpackage", [other, parent])
    assert r.json()["error"]["code"] == -25


def test_submitpackage_refuses_a_package_with_a_duplicate_unevaluated(sim):
    c = RpcClient(sim.port, "u:p")
    parent = sim.make_tx(n_outputs=1)
    pid = c.call("sendrawtransaction", parent)
    child = c.call("getrawtransaction", sim.add_tx(parent=pid), False)
    sim.evict(pid)
    r = c.call("submitpackage", [parent, parent, child])
    assert r == {"package_msg": "package-contains-duplicates", "tx-results": {},
                 "replaced-transactions": []}
    assert sim.mempool() == []


@pytest.mark.parametrize("estimates,target,want", [
    ({2: 995, 49: 991}, 1, {"feerate": "0.00000995", "blocks": 2}),
    ({2: 995, 49: 991}, 144, {"feerate": "0.00000991", "blocks": 49}),
    ({6: 5000}, 3, {"feerate": "0.00005000", "blocks": 3}),
    ({}, 6, {"errors": ["Insufficient data or no feerate found"], "blocks": 0}),
])
def test_fee_estimates_follow_the_set_table(sim, estimates, target, want):
    sim.set_fee_estimates(estimates)
    got = RpcClient(sim.port, "u:p").call("estimatesmartfee", target, "ECONOMICAL")
    assert {k: (str(v) if k == "feerate" else v) for k, v in got.items()} == want
