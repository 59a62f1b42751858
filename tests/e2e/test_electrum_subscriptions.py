"""Electrum subscriptions of the real binary against the simulator: status
hashes computed here with hashlib, one notification per change and none
for an idle refresh, the header notification before the script-hash ones,
a broadcast's reply before its notification, the tip moving back to a
lower height, and a script that grows past the history limit while
subscribed. One server and one node for the module.
"""

import hashlib
import json
import os
import signal
import sys
import time

import pytest

from conftest import (TOOLS, QuarvexProcess, base_env, isolated_args, metric, parse_metrics,
                      port_of, scrape, wait_for_port)
from test_electrum import Client, call, gauges, wait_for_gauges

TXS_LIMIT = 3
PING = b'{"id":"p","method":"server.ping"}\n'
PING_REPLY = b'{"id":"p","jsonrpc":"2.0","result":null}\n'


class System:
    def __init__(self, sim, proc, port, mon):
        self.sim, self.proc, self.port, self.mon = sim, proc, port, mon
        self.scripts = 0

    def new_script(self):
        """A P2WPKH-shaped script nobody has used, and its Electrum script hash."""
        self.scripts += 1
        script = bytes([0x00, 0x14]) + hashlib.sha256(b"h13m-%d" % self.scripts).digest()[:20]
        return script, hashlib.sha256(script).digest()[::-1].hex()

    def refreshes(self):
        _, _, body = scrape(self.mon)
        return metric(parse_metrics(body), "electrum_rpc_count", method="periodic_update") or 0

    def iterate(self):
        """Starts a main-loop iteration at once (its refreshes follow)."""
        self.proc.signal(signal.SIGUSR1)

    def idle_refresh(self, clients):
        """Waits until every client has been through a refresh since now."""
        before = self.refreshes()
        self.iterate()
        deadline = time.monotonic() + 30
        while self.refreshes() < before + len(clients):
            assert time.monotonic() < deadline, "no refresh after a main-loop iteration"
            time.sleep(0.05)


@pytest.fixture(scope="module")
def system(tmp_path_factory, quarvex_bin):
    if TOOLS not in sys.path:
        sys.path.insert(0, TOOLS)
    from regtest_sim import Simulator

    tmp = tmp_path_factory.mktemp("subscriptions")
    datadir = tmp / "node" / "regtest"
    datadir.mkdir(parents=True)
    sim = Simulator(datadir=str(datadir)).start()
    sim.mine(101)
    home = tmp / "home"
    home.mkdir()
    args = isolated_args(tmp, node=sim) + ["-vv", "--electrum-txs-limit", str(TXS_LIMIT)]
    proc = QuarvexProcess(quarvex_bin, args, base_env(home), str(tmp))
    try:
        proc.wait_for_line(r"Electrum RPC server running on", timeout=120)
        mon = port_of(args, "--monitoring-addr")
        wait_for_port(mon)
        yield System(sim, proc, port_of(args, "--electrum-rpc-addr"), mon)
        proc.signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
        sim.stop()


def status(entries):
    """The status of [(txid display hex, height)], as a wallet computes it."""
    if not entries:
        return None
    return hashlib.sha256("".join(f"{t}:{h}:" for t, h in entries).encode()).hexdigest()


def notification(client):
    return json.loads(client.line())


def send_raw(sim, script, value=50_000):
    """A wallet payment to `script` that the node has not seen: (txid, hex)."""
    txid, raw = sim.miner.send([(value, script)], broadcast=False)
    return txid[::-1].hex(), raw.hex()


def header_hex(sim, height):
    return sim.raw_block(sim.block_hash(height))[:80].hex()


def test_status_follows_the_mempool_and_the_chain(system):
    sim = system.sim
    script, sh = system.new_script()
    c = Client(system.port)
    assert call(c, "blockchain.scripthash.subscribe", [sh.upper()])["result"] is None
    tip = call(c, "blockchain.headers.subscribe")["result"]
    assert tip == {"height": sim.height(), "hex": header_hex(sim, sim.height())}
    other = Client(system.port)  # a client that never asked for headers
    assert call(other, "blockchain.scripthash.subscribe", [sh])["result"] is None
    assert gauges(system.mon)[1] >= 2

    # A payment enters the mempool: one notification each, height 0.
    parent = sim.send_to([(script, 70_000)])
    system.iterate()
    want = status([(parent, 0)])
    for client in (c, other):
        assert notification(client) == {"jsonrpc": "2.0", "method": "blockchain.scripthash.subscribe",
                                        "params": [sh, want]}

    # A child of it pays the script again: -1 for a mempool parent.
    change = [coin for coin in sim.miner.coins.values() if coin.txid[::-1].hex() == parent]
    assert change
    child = sim.miner.send([(20_000, script)], coins=change)[0][::-1].hex()
    system.iterate()
    want = status([(parent, 0), (child, -1)])
    assert notification(c)["params"] == [sh, want]
    assert notification(other)["params"] == [sh, want]
    history = call(c, "blockchain.scripthash.get_history", [sh])["result"]
    assert [(e["tx_hash"], e["height"]) for e in history] == [(parent, 0), (child, -1)]
    assert all(isinstance(e["fee"], int) and e["fee"] > 0 for e in history)

    # Nothing changed: an idle refresh writes nothing.
    system.idle_refresh([c, other])
    c.send(PING)
    assert c.line() == PING_REPLY

    # Both confirm in one block: the header first, then the script.
    [block] = sim.mine(1)
    system.iterate()
    height = sim.height()
    assert notification(c) == {"jsonrpc": "2.0", "method": "blockchain.headers.subscribe",
                               "params": [{"height": height, "hex": header_hex(sim, height)}]}
    want = status([(parent, height), (child, height)])
    assert notification(c)["params"] == [sh, want]
    assert notification(other)["params"] == [sh, want]
    assert call(c, "blockchain.scripthash.subscribe", [sh])["result"] == want

    # Three blocks at once: only the newest header is announced.
    sim.mine(3)
    system.iterate()
    assert notification(c)["params"] == [{"height": height + 3, "hex": header_hex(sim, height + 3)}]
    other.send(PING)
    assert other.line() == PING_REPLY
    c.send(PING)
    assert c.line() == PING_REPLY

    # A new block at the same height (the old tip invalidated) is announced
    # too. Should an iteration fall between the two steps, the cut-back
    # tip is announced first.
    old = header_hex(sim, height + 3)
    sim.invalidate(sim.tip())
    sim.mine(1)
    new = header_hex(sim, height + 3)
    assert new != old
    system.iterate()
    while True:
        n = notification(c)
        assert n["method"] == "blockchain.headers.subscribe"
        if n["params"] == [{"height": height + 3, "hex": new}]:
            break

    c.close()
    other.close()
    wait_for_gauges(system.mon, 0, 0)


def test_the_tip_moving_back_to_a_lower_height_is_announced(system):
    sim = system.sim
    c = Client(system.port)
    height = sim.height()
    assert call(c, "blockchain.headers.subscribe")["result"]["height"] == height
    # The node's best chain loses its tip: the header a block lower is the
    # newest now, and the one above is gone.
    sim.invalidate(sim.tip())
    assert sim.height() == height - 1
    system.iterate()
    assert notification(c) == {"jsonrpc": "2.0", "method": "blockchain.headers.subscribe",
                               "params": [{"height": height - 1, "hex": header_hex(sim, height - 1)}]}
    assert call(c, "blockchain.block.header", [height])["error"] == "missing header"
    assert call(c, "blockchain.headers.subscribe")["result"]["height"] == height - 1
    # A block at the old height again, announced as any new tip.
    sim.mine(1)
    system.iterate()
    assert notification(c)["params"] == [{"height": height, "hex": header_hex(sim, height)}]
    c.close()
    wait_for_gauges(system.mon, 0, 0)


def test_a_broadcast_is_answered_before_its_notification(system):
    sim = system.sim
    script, sh = system.new_script()
    c = Client(system.port)
    assert call(c, "blockchain.scripthash.subscribe", [sh])["result"] is None
    txid, raw = send_raw(sim, script)
    c.send(json.dumps({"id": 9, "method": "blockchain.transaction.broadcast", "params": [raw]}).encode()
           + b"\n")
    # The reply, then at once (no main-loop iteration needed) the status.
    assert json.loads(c.line()) == {"id": 9, "jsonrpc": "2.0", "result": txid}
    assert notification(c)["params"] == [sh, status([(txid, 0)])]
    assert txid in sim.mempool()
    # A refusal by the node is an error reply; the connection serves on.
    reply = call(c, "blockchain.transaction.broadcast", ["00"])
    assert reply["error"].startswith("sendrawtransaction RPC error ")
    c.send(PING)
    assert c.line() == PING_REPLY
    c.close()
    wait_for_gauges(system.mon, 0, 0)


def test_a_script_that_grows_past_the_limit_closes_the_connection(system):
    sim = system.sim
    script, sh = system.new_script()
    for _ in range(TXS_LIMIT):
        sim.send_to([(script, 30_000)])
    probe = Client(system.port)
    deadline = time.monotonic() + 30
    while len(call(probe, "blockchain.scripthash.get_history", [sh]).get("result") or []) < TXS_LIMIT:
        assert time.monotonic() < deadline, "the payments never reached the mirror"
        system.iterate()
        time.sleep(0.1)
    c = Client(system.port)
    assert isinstance(call(c, "blockchain.scripthash.subscribe", [sh])["result"], str)
    wait_for_gauges(system.mon, 2, 1)

    # One entry more: the subscription is refused, and the subscribed
    # connection is closed at its next refresh, with nothing written.
    sim.send_to([(script, 30_000)])
    deadline = time.monotonic() + 30
    while "error" not in call(probe, "blockchain.scripthash.get_history", [sh]):
        assert time.monotonic() < deadline, "the payment never reached the mirror"
        system.iterate()
        time.sleep(0.1)
    assert call(probe, "blockchain.scripthash.subscribe", [sh])["error"] == "Too many history entries"
    system.iterate()
    assert c.rest() == b""
    system.proc.wait_for_line(r"connection handling failed: Error: failed to update subscriptions")
    wait_for_gauges(system.mon, 1, 0)
    probe.close()
    wait_for_gauges(system.mon, 0, 0)
    # The server serves on.
    d = Client(system.port)
    d.send(PING)
    assert d.line() == PING_REPLY
    d.close()
