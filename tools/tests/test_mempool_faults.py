"""Faults for mempool synchronisation tests: malformed replies, a tip that
moves during a call, and a transaction that vanishes between the listing
and its fetch."""

import pytest

from regtest_sim import Simulator
from regtest_sim.client import RpcClient


@pytest.fixture
def sim(tmp_path):
    s = Simulator(str(tmp_path))
    s.mine(101)
    s.start()
    yield s
    s.stop()


def test_malformed_replies_last_their_count(sim):
    c = RpcClient(sim.port, sim.credentials())
    sim.malformed_reply("getrawmempool", 1, result={"not": "a list"})
    assert c.call("getrawmempool", False) == {"not": "a list"}
    assert c.call("getrawmempool", False) == []
    sim.malformed_reply("getblockcount", 1, body="{not json\n")
    r = c.call_raw("getblockcount")
    assert r.status == 200 and r.body == b"{not json\n"
    assert c.call("getblockcount") == 101


def test_tip_moves_during_a_call_and_the_call_still_answers(sim):
    c = RpcClient(sim.port, sim.credentials())
    txid = sim.add_tx()
    tip = sim.tip()
    sim.mine_during("getrawtransaction", 1)
    assert c.call("getrawtransaction", txid, False)
    assert sim.height() == 102 and sim.tip() != tip
    # The mempool was left out of the block; the next call mines nothing.
    assert sim.mempool() == [txid]
    c.call("getrawtransaction", txid, False)
    assert sim.height() == 102


def test_vanish_on_fetch_evicts_with_descendants_before_answering(sim):
    c = RpcClient(sim.port, sim.credentials())
    parent = sim.add_tx()
    child = sim.add_tx(parent=parent)
    other = sim.add_tx()
    sim.vanish_on_fetch(parent)
    assert set(c.call("getrawmempool", False)) == {parent, child, other}
    # Other ids do not trigger it.
    assert c.call("getrawtransaction", other, False)
    r = c.call_raw("getrawtransaction", parent, False)
    assert r.json()["error"]["code"] == -5
    assert sim.mempool() == [other]
