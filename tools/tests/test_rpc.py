"""The node surface: HTTP framing, credentials, mempool rules, faults, ZMQ,
the control port and the command line."""

import base64
import hashlib
import json
import os
import signal
import socket
import subprocess
import time

import pytest
import zmq

from regtest_sim import Simulator
from regtest_sim.address import address_to_script
from regtest_sim.builder import build_tx
from regtest_sim.codec import decode_tx, scan_block
from regtest_sim.client import RpcClient
from regtest_sim.control import RemoteSimulator

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def sim(tmp_path):
    s = Simulator(str(tmp_path), zmq="tcp://127.0.0.1:0")
    s.mine(101)
    s.start()
    yield s
    s.stop()


def client(s):
    return RpcClient(s.port, s.credentials())


def test_requests_with_lf_or_crlf_share_one_kept_alive_connection(sim):
    c = client(sim)
    auth = base64.b64encode(sim.cookie.encode()).decode()
    body = b'{"id":1,"method":"getblockcount","params":[]}'
    lf = ("POST / HTTP/1.1\nAuthorization: Basic %s\nContent-Length: %d\n\n" % (auth, len(body))).encode() + body
    crlf = lf.split(b"\n\n")[0].replace(b"\n", b"\r\n") + b"\r\n\r\n" + body
    for req in (lf, crlf, lf):
        r = c.send_raw(req)
        assert r.status_line == "HTTP/1.1 200 OK"
        assert r.body == b'{"result":101,"error":null,"id":1}\n'
        assert r.headers["Content-Length"] == str(len(r.body))
        assert list(r.headers) == ["Content-Type", "Date", "Content-Length"]
    assert len({rec.peer for rec in sim.requests()}) == 1


def test_bad_credentials_get_an_empty_401_and_the_connection_stays_open(sim):
    c = client(sim)
    r = c.send_raw(c.request_bytes("getblockcount", [], credentials="__cookie__:" + "0" * 64))
    assert r.status == 401 and r.headers["Content-Length"] == "0" and r.body == b""
    assert c.call("getblockcount") == 101     # same socket


def test_cookie_is_written_removed_at_clean_stop_left_after_crash_and_renewed(tmp_path):
    s = Simulator(str(tmp_path))
    path = os.path.join(str(tmp_path), ".cookie")
    s.start()
    text = open(path).read()
    assert text.startswith("__cookie__:") and len(text) == 75 and int(text[11:], 16) >= 0
    s.restart()
    assert open(path).read() != text
    c = RpcClient(s.port, text)
    assert c.call_raw("getblockcount").status == 401
    assert RpcClient(s.port, open(path).read()).call("getblockcount") == 0
    s.crash()
    assert os.path.exists(path)
    s.start()
    s.stop()
    assert not os.path.exists(path)


@pytest.mark.parametrize("method,params,status,code,message", [
    ("nosuch", [], 404, -32601, "Method not found"),
    ("getblockhash", [102], 500, -8, "Block height out of range"),
    ("getblock", ["00" * 32, 0], 500, -5, "Block not found"),
    ("getblock", ["zz", 0], 500, -8, "blockhash must be of length 64 (not 2, for 'zz')"),
    ("getmempoolentry", ["11" * 32], 500, -5, "Transaction not in mempool"),
    ("sendrawtransaction", ["0200000000deadbeef"], 500, -22,
     "TX decode failed. Make sure the tx has at least one input."),
    ("estimatesmartfee", [0], 500, -8, "Invalid conf_target, must be between 1 and 1008"),
])
def test_errors_carry_the_nodes_status_code_and_text(sim, method, params, status, code, message):
    r = client(sim).call_raw(method, *params)
    assert r.status == status
    assert r.json()["error"] == {"code": code, "message": message}
    assert r.json()["result"] is None


def test_mempool_accepts_spends_refuses_missing_and_spent_inputs_and_replaces(sim):
    c = client(sim)
    raw = sim.make_tx(n_outputs=2)
    txid = c.call("sendrawtransaction", raw)
    assert c.call("sendrawtransaction", raw) == txid           # already there: same answer
    assert c.call("getrawtransaction", txid, False) == raw
    child = sim.add_tx(parent=txid)
    e = c.call("getmempoolentry", child)
    assert e["depends"] == [txid] and e["ancestorcount"] == 2
    assert c.call("getmempoolentry", txid)["spentby"] == [child]
    unknown = build_tx([(b"\x11" * 32, 0, b"", [])], [(10_000, b"\x51")]).hex()
    with pytest.raises(RuntimeError) as err:
        c.call("sendrawtransaction", unknown)
    assert err.value.args == (-25, "bad-txns-inputs-missingorspent")
    better = sim.replace_tx(txid)
    assert sorted(c.call("getrawmempool")) == [better]         # child left with its parent
    with pytest.raises(RuntimeError) as err:
        c.call("getrawtransaction", txid, False)
    assert err.value.args[0] == -5
    block = sim.mine(1)[0]
    assert c.call("getrawmempool") == []
    first_input = sim.methods.getrawtransaction([better, True, block])["vin"][0]
    double = build_tx([(bytes.fromhex(first_input["txid"])[::-1], first_input["vout"], b"", [])],
                      [(10_000, b"\x51")]).hex()
    with pytest.raises(RuntimeError) as err:
        c.call("sendrawtransaction", double)
    assert err.value.args == (-25, "bad-txns-inputs-missingorspent")
    with pytest.raises(RuntimeError) as err:
        c.call("sendrawtransaction", sim.methods.getrawtransaction([better, False, block]))
    assert err.value.args == (-27, "Transaction outputs already in utxo set")


def test_reorg_returns_dropped_transactions_and_announces_new_blocks(sim):
    sub = zmq.Context.instance().socket(zmq.SUB)
    sub.setsockopt(zmq.SUBSCRIBE, b"hashblock")
    sub.setsockopt(zmq.RCVTIMEO, 200)
    sub.connect(sim.zmq.endpoint)
    # A subscription takes a moment to reach the publisher: mine until one
    # announcement arrives.
    for _ in range(50):
        sim.mine(1)
        try:
            frames = sub.recv_multipart()
            break
        except zmq.Again:
            continue
    sub.setsockopt(zmq.RCVTIMEO, 10_000)
    first_seq = int.from_bytes(frames[2], "little")
    assert frames[0] == b"hashblock" and frames[1].hex() == sim.tip() and len(frames[2]) == 4
    c = client(sim)
    txid = sim.add_tx()
    mined = sim.mine(1)[0]
    new = sim.reorg(1)
    assert c.call("getblockheader", mined)["confirmations"] == -1
    assert txid in c.call("getrawmempool")
    got = [sub.recv_multipart() for _ in range(3)]
    assert [f[1].hex() for f in got] == [mined] + new
    assert [int.from_bytes(f[2], "little") for f in got] == [first_seq + 1, first_seq + 2, first_seq + 3]
    sub.close(0)


def test_counted_faults_last_exactly_their_count(sim):
    c = client(sim)
    sim.warmup(2)
    for _ in range(2):
        r = c.call_raw("getblockcount")
        assert r.status == 500 and r.json()["error"]["code"] == -28
    assert c.call("getblockcount") == 101
    sim.initial_block_download(1)
    sim.headers_ahead(1, 5)
    info = c.call("getblockchaininfo")
    assert info["initialblockdownload"] is True and info["headers"] == 106
    info = c.call("getblockchaininfo")
    assert info["initialblockdownload"] is False and info["headers"] == info["blocks"]
    sim.block_not_on_disk(1)
    assert c.call_raw("getblock", sim.tip(), 0).json()["error"] == \
        {"code": -1, "message": "Block not found on disk"}
    assert c.call("getblock", sim.tip(), 0) == sim.raw_block(sim.tip()).hex()
    sim.set_version(150000, "/Satoshi:0.15.0/")
    sim.set_pruned(True)
    assert c.call("getnetworkinfo")["version"] == 150000
    assert c.call("getblockchaininfo")["pruned"] is True


def test_connection_faults(sim):
    c = client(sim)
    sim.close_mid_reply(1)
    with pytest.raises(ConnectionError):
        c.call("getblockcount")
    c.close()
    assert c.call("getblockcount") == 101
    sim.stay_silent(1)
    c.sock.settimeout(0.3)
    with pytest.raises(socket.timeout):
        c.call("getblockcount")
    sim.release_silence()
    c.close()
    sim.refuse_connections(True)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", sim.port), timeout=2)
    sim.refuse_connections(False)
    assert client(sim).call("getblockcount") == 101
    sim.drop_connections(1)
    dropped = client(sim)
    with pytest.raises((ConnectionError, OSError)):
        dropped.call("getblockcount")
    assert client(sim).call("getblockcount") == 101


def test_idle_connections_are_closed_after_the_server_timeout(tmp_path):
    s = Simulator(user="u", password="p", idle_timeout=0.2).start()
    try:
        c = RpcClient(s.port, "u:p")
        assert c.call("getblockcount") == 0
        c.sock.settimeout(10)
        assert c.sock.recv(1) == b""
        assert s.idle_closes() == 1
    finally:
        s.stop()


def test_idle_connections_are_closed_after_30_seconds_unless_told_otherwise():
    # Bitcoin Core's -rpcservertimeout default; 0 is never.
    assert Simulator(user="u", password="p").server.idle_timeout == 30
    assert Simulator(user="u", password="p", idle_timeout=0).server.idle_timeout is None


def test_request_log_keeps_the_exact_bytes(sim):
    c = client(sim)
    sim.clear_requests()
    raw = c.request_bytes("getblockhash", [0], rid=7)
    c.send_raw(raw)
    (rec,) = sim.requests()
    assert (rec.raw, rec.method, rec.params, rec.id) == (raw, "getblockhash", [0], 7)


def test_control_port_and_command_line(tmp_path):
    proc = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(TOOLS, "regtest-sim"), "serve", "--datadir", str(tmp_path),
         "--port", "0", "--control-port", "0", "--mine", "3"],
        stdout=subprocess.PIPE, text=True)
    try:
        details = json.loads(proc.stdout.readline())
        assert details["height"] == 3
        remote = RemoteSimulator(details["control_port"])
        remote.mine(n=2)
        cookie = open(details["cookie_path"]).read()
        c = RpcClient(details["rpc_port"], cookie)
        assert c.call("getblockcount") == 5
        remote.warmup(n=1)
        assert c.call_raw("getblockcount").json()["error"]["code"] == -28
        with pytest.raises(RuntimeError):
            remote.mine(n="x")
        c.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(30) == 0
    assert not os.path.exists(details["cookie_path"])
    assert details["cookie_path"] == os.path.join(str(tmp_path), ".cookie")


def test_demo_mode_serves_a_growing_chain_and_mempool(tmp_path):
    datadir = os.path.join(str(tmp_path), "regtest")
    proc = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(TOOLS, "regtest-sim"), "demo", "--datadir", datadir,
         "--port", "0", "--interval", "0.4"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        details = json.loads(proc.stdout.readline())
        assert details["cookie_path"] == os.path.join(datadir, ".cookie")
        payee = address_to_script(details["demo_address"])
        assert details["demo_scripthash"] == hashlib.sha256(payee).digest()[::-1].hex()
        c = RpcClient(details["rpc_port"], open(details["cookie_path"]).read())

        def paying(views):
            """The txids among the transactions with an output to the payee."""
            return {v.txid for v in views if any(script == payee for _, script in v.outputs)}

        def mempool_payments():
            return paying(decode_tx(bytes.fromhex(c.call("getrawtransaction", t)))
                          for t in c.call("getrawmempool"))

        start = c.call("getblockcount")
        assert start == details["height"] == 110
        # Its last blocks pay the address, and so does the mempool.
        for h in (108, 109, 110):
            _, txs = scan_block(bytes.fromhex(c.call("getblock", c.call("getblockhash", h), 0)))
            assert len(paying(txs)) == 1, h
        # A payment made after a block stays in the mempool through the next
        # one (a block takes only what was there at the block before), so
        # that a server that looks at the mempool after every block sees it.
        height, seen, survived = start, mempool_payments(), 0
        deadline = time.monotonic() + 60
        while survived < 2 and time.monotonic() < deadline:
            now, payments = c.call("getblockcount"), mempool_payments()
            if now == height + 1 and seen:
                assert payments & seen, (height, seen, payments)
                survived += 1
            if now != height:
                height, seen = now, set()
            seen |= payments
            time.sleep(0.05)
        assert survived == 2
        c.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(30) == 0
    assert not os.path.exists(os.path.join(datadir, ".cookie"))
