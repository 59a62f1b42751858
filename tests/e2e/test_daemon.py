"""The node client of the real binary against the regtest node simulator:
the exact first requests, retries of connection failures with their
warnings, stop signals during back-off waits, refused credentials, the
start-up checks (version, pruning, sync) and the ZMQ wake-up.
"""

import base64
import datetime
import hashlib
import json
import os
import re
import signal
import sys
import time

import pytest

from conftest import isolated_args, metric, parse_metrics, port_of, scrape, wait_for_port
from test_electrum import Client, call

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools"))

from regtest_sim import Simulator  # noqa: E402

STARTED = r"INFO BlockchainInfo \{ chain: \"regtest\""


def set_arg(args, flag, value):
    i = args.index(flag)
    args[i + 1] = value


@pytest.fixture
def node(tmp_path):
    """A simulator whose cookie quarvex finds under --daemon-dir tmp/node."""
    sims = []

    def make(start=True, **kw):
        network_dir = tmp_path / "node" / "regtest"
        network_dir.mkdir(parents=True, exist_ok=True)
        # Blocks go to node/regtest/blocks, where the server's first import
        # reads them.
        sim = Simulator(str(network_dir), **kw)
        sim.mine(3)
        if start:
            sim.start()
        sims.append(sim)
        return sim

    yield make
    for s in sims:
        try:
            s.stop()
        except Exception:
            pass


def server_args(tmp_path, sim, *extra):
    args = isolated_args(tmp_path)
    set_arg(args, "--daemon-rpc-addr", sim.rpc_addr)
    return args + ["-vvv", *extra]


def expected_request(id_, method, cookie):
    body = '{"id":%d,"method":"%s","params":[]}' % (id_, method)
    auth = base64.b64encode(cookie.encode()).decode()
    return ("POST / HTTP/1.1\nAuthorization: Basic %s\nContent-Length: %d\n\n%s"
            % (auth, len(body), body))


def test_first_requests_are_byte_exact(tmp_path, node, quarvex):
    sim = node()
    q = quarvex(server_args(tmp_path, sim))
    q.wait_for_line(STARTED)
    wait_until(lambda: len(sim.requests()) >= 3)
    reqs = sim.requests()
    assert [r.raw.decode() for r in reqs[:3]] == [
        expected_request(1, "getnetworkinfo", sim.cookie),
        expected_request(2, "getblockchaininfo", sim.cookie),
        expected_request(3, "getblockchaininfo", sim.cookie),
    ]
    # The cookie never reaches the log.
    secret = sim.cookie.split(":", 1)[1]
    assert secret not in q.stderr_text()
    assert base64.b64encode(sim.cookie.encode()).decode() not in q.stderr_text()


@pytest.mark.parametrize("fault,warning", [
    (lambda s: s.warmup(2), r"WARN reconnecting to bitcoind: Error: Connection error: "
                            r"\{\"code\":-28,\"message\":"),
    (lambda s: s.close_mid_reply(1), r"WARN reconnecting to bitcoind: Error: Connection error: "),
    (lambda s: s.drop_connections(1), r"WARN reconnecting to bitcoind: Error: Connection error: "),
    (lambda s: s.stay_silent(1), r"WARN reconnecting to bitcoind: Error: Connection error: "
                                 r"failed to read status"),
], ids=["warmup", "cut-mid-reply", "dropped", "silent"])
def test_connection_failures_are_retried(tmp_path, node, quarvex, fault, warning):
    sim = node()
    fault(sim)
    q = quarvex(server_args(tmp_path, sim), env={"DAEMON_READ_TIMEOUT": "2"})
    q.wait_for_line(warning)
    q.wait_for_line(STARTED, timeout=30)
    # Every attempt took a new id, the retry a new connection.
    ids = [r.id for r in sim.requests()]
    assert ids == sorted(set(ids))


def test_node_down_at_start_then_restarted_with_a_new_cookie(tmp_path, node, quarvex):
    sim = node(start=False)
    args = server_args(tmp_path, sim)
    set_arg(args, "--daemon-rpc-addr", "127.0.0.1:%d" % _reserved_port(sim))
    q = quarvex(args)
    q.wait_for_line(r"WARN failed to connect daemon at 127\.0\.0\.1:\d+: .* \(backoff 3 seconds\)")
    q.wait_for_line(r"WARN failed to connect daemon at .* \(backoff 3 seconds\)",
                    start=q.line_count())
    sim.start()
    # The node has more headers than blocks: start-up waits, and the node
    # restarts with a new cookie meanwhile.
    sim.headers_ahead(1000, ahead=1)
    q.wait_for_line(r"WARN waiting for bitcoind sync to finish: 3/4 blocks", timeout=30)
    old = sim.cookie
    sim.restart(new_cookie=True)
    assert sim.cookie != old
    sim.headers_ahead(0)
    # The restart closed the server's connection: the next request goes on a
    # new one with the new cookie.
    fresh = base64.b64encode(sim.cookie.encode()).decode()
    wait_until(lambda: any(fresh in r.raw.decode() for r in sim.requests()))
    assert q.proc.poll() is None


def wait_until(cond, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.05)
    pytest.fail("condition not met in time")


def test_node_restarted_mid_run_with_a_new_cookie(tmp_path, node, quarvex):
    sim = node()
    q = quarvex(server_args(tmp_path, sim))
    q.wait_for_line(STARTED)
    # The main loop asks for the best block every 5 seconds.
    wait_until(lambda: len(sim.requests("getbestblockhash")) >= 2)
    old = sim.cookie
    sim.restart(new_cookie=True)
    sim.warmup(2)
    assert sim.cookie != old
    mark = q.line_count()
    q.wait_for_line(r"WARN reconnecting to bitcoind: Error: Connection error: ", start=mark,
                    timeout=30)
    q.wait_for_line(r'WARN reconnecting to bitcoind: Error: Connection error: \{"code":-28,',
                    start=mark, timeout=30)
    fresh = base64.b64encode(sim.cookie.encode()).decode()
    wait_until(lambda: any(fresh in r.raw.decode() and r.status == 200
                           for r in sim.requests("getbestblockhash")))
    # A new block mined meanwhile is followed.
    new = sim.mine(1)[0]
    wait_until(lambda: any(new in r.raw.decode() for r in sim.requests("getblockheader")))
    assert q.proc.poll() is None


def _reserved_port(sim):
    # The simulator binds when it starts; pick its port now by starting and
    # stopping once, so quarvex can be pointed at it while it is down.
    sim.start()
    port = sim.port
    sim.stop()
    sim.server.port = port
    return port


def test_stop_signal_during_backoff_fails_the_start(tmp_path, node, quarvex):
    sim = node(start=False)
    args = server_args(tmp_path, sim)
    set_arg(args, "--daemon-rpc-addr", "127.0.0.1:%d" % _reserved_port(sim))
    q = quarvex(args)
    q.wait_for_line(r"failed to connect daemon at")
    q.signal(signal.SIGTERM)
    assert q.wait(timeout=20) == 1
    assert "server failed: Error: Iterrupted by signal 15" in q.stderr_text()


def test_wrong_password_fails_without_waiting(tmp_path, node, quarvex):
    sim = node(user="alice", password="right")
    args = server_args(tmp_path, sim, "--cookie", "alice:wrong")
    q = quarvex(args, env={"DAEMON_READ_TIMEOUT": "600"})
    # The node's 401 carries no body: the call fails at once, not after
    # the 600 s read time-out, and is not retried.
    assert q.wait(timeout=20) == 1
    text = q.stderr_text()
    assert re.search(r'server failed: Error: request failed "HTTP/1\.1 401 Unauthorized"', text), text
    assert "alice:wrong" not in text
    assert base64.b64encode(b"alice:wrong").decode() not in text
    assert len(sim.requests()) == 1


@pytest.mark.parametrize("setup,error", [
    (lambda s: s.set_version(159999, "/Satoshi:0.15.99/"),
     "server failed: Error: /Satoshi:0.15.99/ is not supported - please use bitcoind 0.16+"),
    (lambda s: s.set_pruned(True),
     "server failed: Error: pruned node is not supported (use '-prune=0' bitcoind flag)"),
], ids=["old-version", "pruned"])
def test_start_up_refuses_the_node(tmp_path, node, quarvex, setup, error):
    sim = node()
    setup(sim)
    q = quarvex(server_args(tmp_path, sim))
    assert q.wait(timeout=20) == 1
    assert error in q.stderr_text()


def test_a_node_on_another_chain_stops_start_up_before_anything_is_written(tmp_path, make_node,
                                                                          quarvex):
    # A regtest node whose cookie sits where --network testnet looks for it.
    sim = make_node(datadir=str(tmp_path / "node" / "testnet3"))
    args = isolated_args(tmp_path, network="testnet", node=sim) + ["-v"]
    q = quarvex(args)
    assert q.wait(timeout=20) == 1
    assert ('server failed: Error: network mismatch: --network testnet expects the node\'s chain '
            '"test", but the node runs "regtest"; start with --network regtest for it'
            in q.stderr_text()), q.stderr_text()
    assert not (tmp_path / "db").exists()
    assert [r.method for r in sim.requests()] == ["getnetworkinfo", "getblockchaininfo"]


def test_start_up_waits_for_sync(tmp_path, node, quarvex):
    sim = node()
    sim.headers_ahead(2, ahead=2)
    q = quarvex(server_args(tmp_path, sim))
    q.wait_for_line(r"WARN waiting for bitcoind sync to finish: 3/5 blocks, "
                    r"verification progress: \d+\.\d{3}%")
    q.wait_for_line(STARTED, timeout=30)
    assert len(re.findall(r"waiting for bitcoind sync", q.stderr_text())) == 1
    # 160000 is recent enough.
    sim2 = node()
    sim2.set_version(160000)
    q2 = quarvex(server_args(tmp_path, sim2))
    q2.wait_for_line(STARTED)


def mine_until_zmq_arrives(sim, q):
    """Until the server's subscription is in place notifications are lost:
    mines until one arrives (the server logs at debug level)."""
    for _ in range(20):
        new = sim.mine(1)[0]
        try:
            q.wait_for_line(r"DEBUG New block from ZMQ: " + new, timeout=1)
            return
        except pytest.fail.Exception:
            continue
    pytest.fail("no ZMQ notification reached the server")


def test_zmq_block_notification_wakes_the_main_loop(tmp_path, node, quarvex):
    sim = node(zmq="tcp://127.0.0.1:0")
    args = server_args(tmp_path, sim, "-vvvv", "--zmq-addr", sim.zmq_addr)
    q = quarvex(args)
    q.wait_for_line(STARTED)
    mon = port_of(args, "--monitoring-addr")
    wait_for_port(mon)
    # The main loop runs once its iteration gauge exists.
    wait_until(lambda: metric(parse_metrics(scrape(mon)[2]), "quarvex_main_loop_count"))
    mine_until_zmq_arrives(sim, q)
    before = q.line_count()
    count_before = metric(parse_metrics(scrape(mon)[2]), "quarvex_main_loop_count")
    new = sim.mine(1)[0]
    q.wait_for_line(r"DEBUG New block from ZMQ: " + new, start=before)
    # The wake-up starts an iteration well before the 5-second wait ends.
    for _ in range(50):
        count = metric(parse_metrics(scrape(mon)[2]), "quarvex_main_loop_count")
        if count > count_before:
            break
        time.sleep(0.02)
    assert count > count_before


@pytest.mark.parametrize("name,value,starts", [
    ("DAEMON_READ_TIMEOUT", "", False),
    ("DAEMON_READ_TIMEOUT", "abc", False),
    ("DAEMON_READ_TIMEOUT", "0", False),
    ("DAEMON_WRITE_TIMEOUT", "-5", False),
    ("DAEMON_CONNECTION_TIMEOUT", "10s", False),
    ("DAEMON_READ_TIMEOUT", "+5", True),
])
def test_timeout_variables(tmp_path, node, quarvex, name, value, starts):
    sim = node()
    q = quarvex(server_args(tmp_path, sim), env={name: value})
    if starts:
        q.wait_for_line(STARTED)
        return
    assert q.wait(timeout=20) == 1
    assert name in q.stderr_text()


def test_stop_signal_during_a_mid_run_backoff(tmp_path, node, quarvex):
    sim = node()
    q = quarvex(server_args(tmp_path, sim))
    q.wait_for_line(STARTED)
    wait_until(lambda: len(sim.requests("getbestblockhash")) >= 1)
    # The first iteration's mempool pass has had its answer (its line is
    # logged after the listing), so the next node call is a tip check.
    wait_until(lambda: q.stderr_text().count("mempool with total 0 txs") >= 2)
    mark = q.line_count()
    sim.refuse_connections(True)
    # The main loop's next tip check meets the dead node and backs off.
    q.wait_for_line(r"WARN reconnecting to bitcoind: |WARN failed to connect daemon at",
                    start=mark, timeout=30)
    q.signal(signal.SIGTERM)
    assert q.wait(timeout=20) == 1
    assert "server failed: Error: Iterrupted by signal 15" in q.stderr_text()


# The node closes connections idle for a second, as Bitcoin Core does after
# its -rpcservertimeout (30 s by default). Every connection the server keeps
# goes stale between two blocks, and none of that may delay a block.
IDLE = 1


def test_a_block_after_an_idle_spell_reaches_a_wallet_at_once(tmp_path, node, quarvex):
    sim = node(zmq="tcp://127.0.0.1:0", idle_timeout=IDLE)
    args = server_args(tmp_path, sim, "-vvvv", "--zmq-addr", sim.zmq_addr)
    q = quarvex(args)
    q.wait_for_line(r"Electrum RPC server running on", timeout=60)
    mine_until_zmq_arrives(sim, q)
    script = bytes([0x00, 0x14]) + hashlib.sha256(b"idle-wallet").digest()[:20]
    scripthash = hashlib.sha256(script).digest()[::-1].hex()
    wallet = Client(port_of(args, "--electrum-rpc-addr"))
    wait_until(lambda: "result" in call(wallet, "blockchain.block.header", [sim.height()]))
    assert call(wallet, "blockchain.headers.subscribe")["result"]["height"] == sim.height()
    assert call(wallet, "blockchain.scripthash.subscribe", [scripthash])["result"] is None
    # Long enough for the node to close the connections of the last block's
    # update, the request pool's among them.
    closes = sim.idle_closes()
    time.sleep(2.5 * IDLE)
    assert sim.idle_closes() > closes

    published = []
    publish = sim.zmq.publish

    def timed_publish(block_hash):
        published.append(time.monotonic())
        publish(block_hash)

    sim.zmq.publish = timed_publish
    new = sim.mine(1, payout=script)[0]
    header = json.loads(wallet.line())
    status = json.loads(wallet.line())
    arrived = time.monotonic()
    assert header["method"] == "blockchain.headers.subscribe"
    assert header["params"][0]["height"] == sim.height()
    assert status["method"] == "blockchain.scripthash.subscribe"
    assert status["params"][0] == scripthash and status["params"][1] is not None
    # Generous beside the few milliseconds it takes; a stale connection
    # costs a 3-second pause.
    assert arrived - published[0] < 0.2
    q.wait_for_line(r"DEBUG New block from ZMQ: " + new)
    assert "reconnecting to bitcoind" not in q.stderr_text()
    assert "failed to connect daemon" not in q.stderr_text()


def log_time(line):
    """The --timestamp of a log line, in seconds."""
    return datetime.datetime.fromisoformat(line.split(" - ", 1)[0]).timestamp()


def test_a_node_that_is_down_still_meets_the_warning_and_the_pause(tmp_path, node, quarvex):
    sim = node(idle_timeout=IDLE)
    q = quarvex(server_args(tmp_path, sim, "--timestamp"))
    q.wait_for_line(STARTED)
    wait_until(lambda: q.stderr_text().count("mempool with total 0 txs") >= 2)
    mark = q.line_count()
    sim.refuse_connections(True)
    # The next tip check finds its connection closed and the node gone: the
    # warning, then the pause, then the connect loop.
    warned = q.wait_for_line(r"WARN reconnecting to bitcoind: Error: Connection error: failed to "
                             r"connect daemon at " + re.escape(sim.rpc_addr), start=mark,
                             timeout=30)
    retried = q.wait_for_line(r"WARN failed to connect daemon at " + re.escape(sim.rpc_addr)
                              + r": .* \(backoff 3 seconds\)", start=mark, timeout=30)
    assert log_time(retried.string) - log_time(warned.string) >= 2.9
    sim.refuse_connections(False)
    new = sim.mine(1)[0]
    wait_until(lambda: any(new in r.raw.decode() for r in sim.requests("getblockheader")))
    assert q.proc.poll() is None
