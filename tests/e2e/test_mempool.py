"""The mempool mirror of the real binary against the simulator: the first
synchronisation at start-up over the captured Core fixture, the churn of
new, replaced, evicted, confirmed and returned transactions, a tip moving
while a synchronisation runs, and nodes that fail mid-pass.

The mirror is observed through the debug line each pass logs ("mempool with
total N txs, M indexed locally, K to fetch"), the mempool gauges and the
simulator's request log. A pass that reports N total, N indexed and 0 to
fetch proves that the mirror held exactly the node's N transactions.
"""

import json
import os
import signal
import time

import pytest

from conftest import metric
from test_index import Server, node_dir

from regtest_sim import Simulator, fixture_dir

PASS = r"mempool with total (\d+) txs, (\d+) indexed locally, (\d+) to fetch"


class Mirror:
    """A server over `sim` whose main-loop iterations the test starts."""

    def __init__(self, quarvex, tmp_path, sim, extra=()):
        self.sim = sim
        self.s = Server(quarvex, tmp_path, sim, tmp_path / "db", extra=list(extra) + ["-vvvv"])
        self.proc = self.s.proc
        # Start-up is over once the main loop counts its first iteration.
        deadline = time.monotonic() + 120
        while not metric(self.s.samples(), "quarvex_main_loop_count"):
            if time.monotonic() > deadline or not self.alive():
                pytest.fail("start-up did not finish:\n" + self.proc.stderr_text()[-4000:])
            time.sleep(0.05)

    def iterate(self):
        """Starts one iteration; returns the (total, indexed, fetch) of its pass."""
        start = self.proc.line_count()
        os.kill(self.proc.pid, signal.SIGUSR1)
        m = self.proc.wait_for_line(PASS, timeout=60, start=start)
        return tuple(int(g) for g in m.groups()), start

    def wait_pass_end(self, start):
        self.proc.wait_for_line(r"mempool is synced|skipped failed mempool update", timeout=60,
                                start=start)

    def check_equal(self):
        """Two iterations: the first catches up, the second must find the
        mirror equal to the node's mempool."""
        self.iterate()
        n = len(self.sim.mempool())
        (total, indexed, fetch), _ = self.iterate()
        assert (total, indexed, fetch) == (n, n, 0), self.proc.stderr_text()[-3000:]
        return n

    def gauges(self):
        samples = self.s.samples()
        return {t: metric(samples, "mempool_count", type=t)
                for t in ("all_txs", "indexed_txs", "missing_txs", "txs")}

    def wait_gauge(self, type_, value, timeout=20):
        deadline = time.monotonic() + timeout
        while self.gauges()[type_] != value:
            if time.monotonic() > deadline:
                pytest.fail(f"mempool_count{{type={type_!r}}} is {self.gauges()[type_]}, not {value}")
            time.sleep(0.05)

    def alive(self):
        return self.proc.proc.poll() is None


def test_start_up_mirrors_the_fixture_mempool(quarvex, tmp_path):
    base = fixture_dir()
    if not os.path.isdir(base):
        pytest.skip("no Core fixture")
    with open(os.path.join(base, "manifest.json")) as f:
        manifest = json.load(f)
    sim = Simulator(datadir=str(node_dir(tmp_path)), fixture=base).start()
    try:
        m = Mirror(quarvex, tmp_path, sim, extra=["--blocks-dir", os.path.join(base, "blocks")])
        text = m.proc.stderr_text()
        assert "mempool with total 16 txs, 0 indexed locally, 16 to fetch" in text
        assert "fetched complete mempool snapshot" in text
        assert "indexing 16 new mempool transactions" in text
        want = {e["txid"] for e in manifest["mempool"]}
        fetched = {r.params[0] for r in sim.requests("getrawtransaction")}
        assert fetched == want
        assert manifest["replaced"][0]["txid"] not in fetched
        assert m.gauges() == {"all_txs": 16, "indexed_txs": 0, "missing_txs": 16, "txs": 16}
        samples = m.s.samples()
        assert metric(samples, "mempool_delta_sum", type="add") == 16
        assert metric(samples, "mempool_latency_count", part="update_backlog_stats") == 1
        # An unchanged node: the next pass fetches nothing.
        assert m.iterate()[0] == (16, 16, 0)
        m.wait_gauge("missing_txs", 0)
        assert len(sim.requests("getrawtransaction")) == 16
        m.s.stop()
    finally:
        sim.stop()


@pytest.fixture
def funded(make_node):
    sim = make_node()
    sim.mine(110)
    return sim


def raw_tx(sim, txid):
    return sim.node.mempool[bytes.fromhex(txid)[::-1]].raw


def test_churn_follows_the_node_after_each_iteration(quarvex, tmp_path, funded):
    sim = funded
    m = Mirror(quarvex, tmp_path, sim)
    assert m.iterate()[0] == (0, 0, 0)

    # New transactions: independent ones over confirmed coins and a chain.
    singles = [sim.add_tx() for _ in range(3)]
    parent = sim.add_tx()
    child = sim.add_tx(parent=parent)
    grandchild = sim.add_tx(parent=child)
    assert m.iterate()[0] == (6, 0, 6)
    m.wait_gauge("txs", 6)
    assert m.check_equal() == 6

    # A replacement: the old one goes, the new one comes.
    sim.replace_tx(singles[0])
    assert singles[0] not in sim.mempool()
    assert m.iterate()[0] == (6, 6, 1)
    assert m.check_equal() == 6

    # An eviction takes the descendants along.
    assert set(sim.evict(parent)) == {parent, child, grandchild}
    assert m.iterate()[0] == (3, 6, 0)
    assert m.check_equal() == 3

    # A block confirms part of the mempool.
    sim.mine(1, txs=[raw_tx(sim, singles[1])], include_mempool=False)
    assert len(sim.mempool()) == 2
    assert m.check_equal() == 2
    assert m.s.tip_height() == 111

    # A reorganisation returns the dropped block's transactions.
    sim.mine(1)
    assert sim.mempool() == []
    assert m.check_equal() == 0
    sim.reorg(1)
    assert len(sim.mempool()) == 2
    assert m.check_equal() == 2
    assert m.s.tip_height() == 113
    assert m.alive()
    m.s.stop()


def test_tip_moving_during_a_pass_is_finished_later(quarvex, tmp_path, funded):
    sim = funded
    # At start-up the index follows at once and the pass is tried again.
    sim.add_tx()
    sim.mine_during("getrawtransaction", 1)
    m = Mirror(quarvex, tmp_path, sim)
    text = m.proc.stderr_text()
    assert text.count("chain tip moved while updating mempool") == 1
    assert "skipped failed mempool update" not in text
    assert m.s.tip_height() == 111
    assert m.gauges()["txs"] == 1

    # In the main loop the pass is cut short and finished by a later one.
    sim.add_tx()
    sim.mine_during("getrawtransaction", 1)
    (total, indexed, fetch), start = m.iterate()
    assert (total, indexed, fetch) == (2, 1, 1)
    m.proc.wait_for_line(r"WARN chain tip moved while updating mempool", start=start)
    m.proc.wait_for_line(r"WARN skipped failed mempool update, trying again in 5 seconds",
                         start=start)
    assert m.check_equal() == 2
    assert m.s.tip_height() == 112
    m.s.stop()


def test_node_failures_mid_pass_are_caught_up(quarvex, tmp_path, funded):
    sim = funded
    m = Mirror(quarvex, tmp_path, sim)
    height = m.s.tip_height()

    # Listed, then gone when fetched: it and its descendant are left out.
    parent = sim.add_tx()
    sim.add_tx(parent=parent)
    sim.add_tx()
    sim.vanish_on_fetch(parent)
    _, start = m.iterate()
    m.proc.wait_for_line(r"WARN could not to fetch \d replaced/evicted mempool transactions: \[.*"
                         + parent, start=start)
    assert m.check_equal() == 1

    # Malformed replies: the listing, then one transaction.
    sim.malformed_reply("getrawmempool", 1, result={"txids": []})
    start = m.proc.line_count()
    os.kill(m.proc.pid, signal.SIGUSR1)
    m.proc.wait_for_line(r"WARN mempool update failed: failed to update mempool from daemon: "
                         r"invalid getrawmempool reply: expected an array of transaction ids",
                         start=start)
    m.proc.wait_for_line(r"WARN skipped failed mempool update", start=start)
    new = sim.add_tx()
    sim.malformed_reply("getrawtransaction", 1, result="not hex")
    (total, indexed, fetch), start = m.iterate()
    assert (total, indexed, fetch) == (2, 1, 1)
    m.proc.wait_for_line(r"WARN mempool update failed: non-hex tx", start=start)
    assert m.check_equal() == 2
    assert new in sim.mempool()

    # A connection dropped in the middle of a fetch is retried.
    sim.add_tx()
    sim.on_call("getrawtransaction", lambda params: sim.close_mid_reply(1) or True)
    _, start = m.iterate()
    m.proc.wait_for_line(r"WARN reconnecting to bitcoind", start=start)
    m.wait_pass_end(start)
    assert m.check_equal() == 3

    # Nothing indexed changed and the server still runs.
    assert m.s.tip_height() == height
    assert m.alive()
    m.s.stop()


@pytest.mark.parametrize("method,result,error", [
    ("getrawmempool", {"txids": []},
     "Error: failed to update mempool from daemon\nCaused by: invalid getrawmempool reply\n"
     "Caused by: expected an array of transaction ids, got {\"txids\":[]}"),
    ("getrawtransaction", "not hex", "Error: non-hex tx"),
])
def test_a_failed_first_synchronisation_fails_start_up(quarvex, tmp_path, funded, method, result,
                                                       error):
    # The main loop logs a failed pass and tries again (the test above);
    # at start-up the same failure ends the process before it serves.
    sim = funded
    sim.add_tx()
    sim.malformed_reply(method, 1, result=result)
    s = Server(quarvex, tmp_path, sim, tmp_path / "db")
    assert s.proc.wait(timeout=120) == 1, s.proc.stderr_text()[-3000:]
    text = s.proc.stderr_text()
    assert "ERROR server failed: " + error + "\n" in text, text[-3000:]
    assert "mempool update failed" not in text
    assert "skipped failed mempool update" not in text


def test_stop_signal_during_a_pass_still_stops_the_server(quarvex, tmp_path, funded):
    sim = funded
    m = Mirror(quarvex, tmp_path, sim)
    # The node goes away while answering the next listing: its retries back
    # off, and a SIGTERM taken by that wait ends the server (status 1).
    sim.on_call("getrawmempool", lambda params: sim.refuse_connections(True) or True)
    start = m.proc.line_count()
    os.kill(m.proc.pid, signal.SIGUSR1)
    m.proc.wait_for_line(r"WARN reconnecting to bitcoind|WARN failed to connect daemon", start=start)
    m.proc.signal(signal.SIGTERM)
    assert m.proc.wait(timeout=30) == 1
    assert ("ERROR server failed: Error: failed to update mempool from daemon\n"
            "Caused by: Iterrupted by signal 15") in m.proc.stderr_text()
    assert "mempool update failed" not in m.proc.stderr_text()
