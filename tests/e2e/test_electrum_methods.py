"""The Electrum methods of the real binary over the captured regtest chain
and its mempool, served by the simulator: headers and checkpoint proofs,
transactions and merkle proofs folded to their roots with hashlib (roots
computed by the simulator's own codec),
balances, histories and unspent outputs against the oracle, and error
replies that leave the connection open. One server for the module.
"""

import hashlib
import json
import os
import signal
import sys

import pytest

from conftest import QuarvexProcess, base_env, isolated_args, port_of, start_fixture_node, wait_for_port
from test_electrum import Client, call

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools"))

from regtest_sim import fixture_dir  # noqa: E402
from regtest_sim.codec import merkle_root as root_of, sha256d  # noqa: E402


def load(name):
    with open(os.path.join(fixture_dir(), name)) as f:
        return json.load(f)


@pytest.fixture(scope="module")
def oracle():
    manifest, expected = load("manifest.json"), load("expected.json")
    with open(os.path.join(fixture_dir(), "txs.jsonl")) as f:
        txs = [json.loads(line) for line in f if line.strip()]
    return manifest, expected, txs


@pytest.fixture(scope="module")
def client(tmp_path_factory, quarvex_bin):
    tmp = tmp_path_factory.mktemp("methods")
    sim, home = start_fixture_node(tmp)
    args = isolated_args(tmp, node=sim) + [
        "--cookie", sim.credentials(), "--blocks-dir", os.path.join(fixture_dir(), "blocks"),
        "--index-unspendables", "-vv"]
    proc = QuarvexProcess(quarvex_bin, args, base_env(home), str(tmp))
    try:
        # The Electrum server starts once the mirror holds the node's mempool.
        proc.wait_for_line(r"Electrum RPC server running on", timeout=120)
        wait_for_port(port_of(args, "--monitoring-addr"))
        c = Client(port_of(args, "--electrum-rpc-addr"))
        yield c
        c.close()
        proc.signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
        sim.stop()


def result(c, method, params=None):
    reply = call(c, method, params)
    assert "result" in reply, reply
    return reply["result"]


def fold(leaf_hex, branch, index):
    """A leaf (display hex) folded up its branch (display hex)."""
    h = bytes.fromhex(leaf_hex)[::-1]
    for sibling in branch:
        s = bytes.fromhex(sibling)[::-1]
        h = sha256d(h + s) if index % 2 == 0 else sha256d(s + h)
        index //= 2
    return h


def test_headers_and_checkpoint_proofs(client, oracle):
    manifest, expected, _ = oracle
    blocks = manifest["blocks"]
    tip = expected["tip"]["height"]
    assert result(client, "blockchain.headers.subscribe") == {"height": tip, "hex": blocks[tip]["header"]}
    assert result(client, "blockchain.block.headers", [0, 5000]) == {
        "count": tip + 1, "hex": "".join(b["header"] for b in blocks), "max": 2016}
    hashes = [bytes.fromhex(b["hash"])[::-1] for b in blocks]
    for h, cp in [(0, 1), (5, 100), (tip, tip), (150, tip)]:
        proof = result(client, "blockchain.block.header", [h, cp])
        assert proof["header"] == blocks[h]["header"]
        root = root_of(hashes[:cp + 1])
        assert bytes.fromhex(proof["root"])[::-1] == root
        assert fold(blocks[h]["hash"], proof["branch"], h) == root
    window = result(client, "blockchain.block.headers", [tip - 3, 2, tip])
    assert window["count"] == 2
    assert fold(blocks[tip - 2]["hash"], window["branch"], tip - 2) == root_of(hashes)


def test_transactions_and_merkle_proofs(client, oracle):
    manifest, _, txs = oracle
    blocks = manifest["blocks"]
    for tx in txs[1:]:  # the genesis coinbase is in no index
        assert result(client, "blockchain.transaction.get", [tx["txid"]]) == tx["hex"]
        proof = result(client, "blockchain.transaction.get_merkle", [tx["txid"], tx["height"]])
        assert proof["block_height"] == tx["height"] and proof["pos"] == tx["position"]
        merkle_root = bytes.fromhex(blocks[tx["height"]]["header"])[36:68]
        assert fold(tx["txid"], proof["merkle"], tx["position"]) == merkle_root, tx["txid"]
    for tx in manifest["mempool"]:
        assert result(client, "blockchain.transaction.get", [tx["txid"]]) == tx["hex"]
    last = txs[-1]
    assert result(client, "blockchain.transaction.id_from_pos", [last["height"], last["position"], True])[
        "tx_hash"] == last["txid"]


def test_scripts_against_the_oracle(client, oracle):
    manifest, expected, _ = oracle
    fees = {tx["txid"]: tx["fee"] for tx in manifest["mempool"]}
    for script, entry in expected["scripts"].items():
        sh = entry["scripthash_reversed"]
        assert result(client, "blockchain.scripthash.get_balance", [sh]) == entry["balance"], script
        history = result(client, "blockchain.scripthash.get_history", [sh])
        want = entry["history_with_mempool"]
        confirmed = [w for w in want if "position" in w]
        assert history[:len(confirmed)] == [{"height": w["height"], "tx_hash": w["txid"]} for w in confirmed]
        assert sorted(history[len(confirmed):], key=lambda e: e["tx_hash"]) == [
            {"fee": fees[w["txid"]], "height": w["height"], "tx_hash": w["txid"]}
            for w in want[len(confirmed):]]
        text = "".join(f"{e['tx_hash']}:{e['height']}:" for e in history)
        assert result(client, "blockchain.scripthash.subscribe", [sh]) == (
            hashlib.sha256(text.encode()).hexdigest() if history else None)
        utxos = result(client, "blockchain.scripthash.listunspent", [sh])
        assert {(u["tx_hash"], u["tx_pos"], u["height"], u["value"]) for u in utxos} == {
            (u["txid"], u["vout"], u["height"], u["value"]) for u in entry["utxos_with_mempool"]}, script


def test_error_replies_keep_the_connection_open(client, oracle):
    _, expected, _ = oracle
    tip = expected["tip"]["height"]
    cases = [
        ("blockchain.block.header", [tip + 1], "missing header"),
        ("blockchain.block.header", [1, None], "non-integer cp_height"),
        ("blockchain.block.headers", [tip - 3, 10, tip], f"cp_height #{tip} < height #{tip + 6}"),
        ("blockchain.transaction.get", ["00" * 32], "missing transaction"),
        ("blockchain.transaction.get", ["zz"], "bad tx_hash"),
        ("blockchain.transaction.get_merkle", ["00" * 32, 1], "tx not found or is unconfirmed"),
        ("blockchain.transaction.id_from_pos", [1, 1], "No tx in position #1 in block #1"),
        ("blockchain.scripthash.get_history", [5], "bad script_hash"),
        ("blockchain.transaction.broadcast", [], "missing tx"),
        ("blockchain.estimatefee", [-1], "non-integer blocks_count"),
    ]
    for method, params, text in cases:
        assert call(client, method, params, id=method) == {"error": text, "id": method, "jsonrpc": "2.0"}
    # The captured node's relay fee of 0.1 sat/vB in BTC per kilobyte; on
    # regtest every estimate is that relay fee.
    assert result(client, "blockchain.relayfee") == 0.000001
    assert result(client, "blockchain.estimatefee", [6]) == 0.000001
    histogram = result(client, "mempool.get_fee_histogram")
    rates = [r for r, _ in histogram]
    assert rates == sorted(rates, reverse=True) and len(set(rates)) == len(rates)
    assert result(client, "server.ping") is None
