"""The captured Core chain served over RPC gives the manifest's blocks and
transactions, from the real blk files."""

import json
import os

import pytest

from regtest_sim import fixture_dir, serve_fixture
from regtest_sim.client import RpcClient


@pytest.fixture(scope="module")
def served():
    sim = serve_fixture().start()
    client = RpcClient(sim.port, "fixture:fixturepass")
    yield sim, client
    client.close()
    sim.stop()


def manifest():
    return json.load(open(os.path.join(fixture_dir(), "manifest.json")))


def test_best_chain_blocks_and_txids_are_the_manifests(served):
    _, c = served
    m = manifest()
    assert c.call("getblockcount") == m["tip"]["height"]
    for b in m["blocks"]:
        assert c.call("getblockhash", b["height"]) == b["hash"]
        assert c.call("getblockheader", b["hash"], False) == b["header"]
        v = c.call("getblock", b["hash"], 1)
        assert (v["tx"], v["size"], v["strippedsize"], v["weight"], v["nTx"], v["time"],
                v["mediantime"]) == (b["txids"], b["size"], b["strippedsize"], b["weight"],
                                     b["nTx"], b["time"], b["mediantime"])


def test_raw_transactions_are_the_captured_ones(served):
    _, c = served
    for line in open(os.path.join(fixture_dir(), "txs.jsonl")):
        t = json.loads(line)
        if t["height"] == 0:
            continue
        assert c.call("getrawtransaction", t["txid"], False, t["block_hash"]) == t["hex"]


def test_stale_blocks_are_served_off_the_best_chain(served):
    _, c = served
    m = manifest()
    for s in m["stale_blocks"]:
        h = c.call("getblockheader", s["hash"])
        assert (h["height"], h["confirmations"], h["previousblockhash"]) == (s["height"], -1, s["prev"])
    tips = {(t["hash"], t["branchlen"], t["status"]) for t in c.call("getchaintips")}
    assert tips == {(t["hash"], t["branchlen"], t["status"]) for t in m["chain_tips"]}


def test_mining_on_the_fixture_extends_its_chain(tmp_path):
    sim = serve_fixture()
    tip = sim.tip()
    sim.mine(2)
    assert sim.height() == manifest()["tip"]["height"] + 2
    assert sim.methods.getblockheader([sim.block_hash(sim.height() - 1)])["previousblockhash"] == tip
    # the confirmed mempool is gone, its transactions in the first new block
    assert sim.mempool() == []
    assert len(sim.block_txids(sim.block_hash(sim.height() - 1))) == 1 + len(manifest()["mempool"])


def test_block_file_scan_finds_every_record_of_the_real_files():
    from regtest_sim import blkfiles
    key, records = blkfiles.scan_dir(os.path.join(fixture_dir(), "blocks"))
    m = manifest()
    assert key.hex() == m["xor_key"]
    want = [(f["name"], r["offset"], r["size"], r["hash"]) for f in m["blk_files"] for r in f["records"]]
    got = [(os.path.basename(r.path), r.offset - 8, r.size, r.hash[::-1].hex()) for r in records]
    assert got == want
