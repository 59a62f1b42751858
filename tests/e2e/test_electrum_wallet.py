"""Debian's Electrum wallet against the real binary and the simulator.

One wallet, run headless as a daemon in --regtest with quarvex as its only
server, goes through a wallet's life in order: it connects and follows the
headers; it is paid, first in the mempool, then in a block, and proves the
payment with the server's merkle branch; it pays back with a transaction
it signs itself; it follows a reorganisation that moves its transactions
to another block; and after a restart it finds every script's status
unchanged, so it asks for no history at all.

The assertions are on the wallet's own commands (getinfo, getbalance,
onchain_history, its wallet file) and on the server's event log, which
shows every call the wallet made. The steps share one simulator, one
server and one wallet, and run in file order.
"""

import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import time
from decimal import Decimal

import pytest

from conftest import (QuarvexProcess, base_env, binary_path, isolated_args, metric,
                      parse_metrics, port_of, scrape)
from test_index import node_dir

from regtest_sim import Simulator
from regtest_sim.address import address_to_script, segwit_address

ELECTRUM = shutil.which("electrum")
WAIT = 120  # seconds for any one condition on a loaded machine
COIN = 100_000_000

# Lines of the wallet's log that mean it found the server at fault.
WALLET_FAULTS = ("RequestCorrupted", "status mismatch", "ill-formed response error object",
                 "GracefulDisconnect", "MerkleVerificationFailure", "not at height",
                 "couldn't launch iface")


def wait_until(check, what, timeout=WAIT):
    """Polls `check` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = check()
        if last:
            return last
        time.sleep(0.2)
    pytest.fail(f"{what}: still {last!r} after {timeout} s")


def script_hash(address):
    return hashlib.sha256(address_to_script(address)).digest()[::-1].hex()


def status_of(history):
    """The status of a script with this history ([(txid, height)]): the
    formula wallets use, computed here independently of the server."""
    if not history:
        return None
    return hashlib.sha256("".join(f"{t}:{h}:" for t, h in history).encode()).hexdigest()


def btc(text):
    return int(Decimal(text) * COIN)


class Wallet:
    """Debian's Electrum, driven through its command line.

    The daemon runs in the foreground as a child of the test (so that it
    can always be ended) with its log on a file; every other command is
    the `electrum` command talking to that daemon. It talks to nothing but
    the server on loopback: exchange rates and gossip are off by default.

    The command line finds the daemon through the `daemon` file of its
    data directory (the address the daemon bound) and authenticates with
    the RPC credentials of its own config. Left unset, those credentials
    are made up and saved by whichever process needs them first: a command
    that read the config before the daemon saved its pair, and the
    `daemon` file after the daemon listened, saves a pair of its own and
    is refused ("Error: Forbidden", with exit status 0), and so is every
    command after it. So every process is given the same pair on its
    command line, where nothing overwrites it, and the daemon binds a port
    the kernel picks and writes it to that file (a TCP port: its default,
    a Unix socket in the data directory, would lie under the test's
    directory, whose path can pass a socket address's length).
    """

    def __init__(self, root, server_port):
        self.dir = root / "electrum"
        self.home = root / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        self.log_path = root / "electrum.log"
        self.daemon = None
        self.credentials = ["--rpcuser", "test", "--rpcpassword", secrets.token_urlsafe(16)]
        for key, value in [("oneserver", "true"), ("auto_connect", "false"),
                           ("server", f"127.0.0.1:{server_port}:t")]:
            self.cli("setconfig", key, value, offline=True)
        self.cli("create", "--seed_type", "segwit", offline=True)
        self.path = self.dir / "regtest" / "wallets" / "default_wallet"

    def command(self, *args):
        return [ELECTRUM, "--regtest", "-D", str(self.dir), *self.credentials, *args]

    def cli(self, *args, offline=False, check=True):
        cmd = self.command(*(["--offline"] if offline else []), *args)
        out = subprocess.run(cmd, env=base_env(self.home), capture_output=True, text=True,
                             timeout=WAIT)
        # A command the daemon refused or failed still exits with 0.
        if check and (out.returncode != 0 or out.stdout.startswith("Error: ")):
            pytest.fail(f"electrum {' '.join(args)} failed ({out.returncode}):\n"
                        f"{out.stdout}{out.stderr}\n{self.log_tail()}")
        return out

    def json(self, *args):
        return json.loads(self.cli(*args).stdout)

    def text(self, *args):
        """The output of a command whose result is one string."""
        return self.cli(*args).stdout.strip()

    def start(self):
        # A `daemon` file left by a daemon that was killed names a port
        # that may since be another process's; no daemon of ours runs now.
        (self.dir / "regtest" / "daemon").unlink(missing_ok=True)
        log = open(self.log_path, "a")
        self.daemon = subprocess.Popen(self.command("-v", "daemon", "--rpcsock", "tcp"),
                                       env=base_env(self.home), stdout=log,
                                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()

        def answering():
            out = self.cli("getinfo", check=False)
            return out.returncode == 0 and out.stdout.startswith("{")

        wait_until(lambda: self.daemon.poll() is not None or answering(),
                   "the wallet daemon answering")
        assert self.daemon.poll() is None, self.log_tail()
        assert self.json("load_wallet") is True

    def stop(self):
        """An orderly stop (the wallet file is written); waits for the exit."""
        if self.daemon is None or self.daemon.poll() is not None:
            return
        self.cli("stop")
        assert self.daemon.wait(timeout=WAIT) == 0, self.log_tail()

    def kill(self):
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait(timeout=30)

    def log_text(self):
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def log_tail(self, n=60):
        return "\n".join(self.log_text().splitlines()[-n:])

    # ---- views through its commands ---------------------------------

    def info(self):
        return self.json("getinfo")

    def synced_at(self, height):
        """True once the wallet is connected, has the headers up to
        `height` and has nothing left to fetch or verify."""
        i = self.info()
        return (i["connected"] and i["server_height"] == height and
                i["blockchain_height"] == height and self.json("is_synchronized") is True)

    def history(self):
        """{txid: (height, confirmations)} from onchain_history."""
        out = self.json("onchain_history")
        items = out["transactions"] if isinstance(out, dict) else out
        return {t["txid"]: (t["height"], t["confirmations"]) for t in items}

    def balance(self):
        b = self.json("getbalance")
        return btc(b["confirmed"]), btc(b.get("unconfirmed", "0"))

    def file(self):
        with open(self.path) as f:
            return json.load(f)

    def headers(self):
        """The headers of its best chain, as it stores them (80 bytes each)."""
        try:
            return (self.dir / "regtest" / "blockchain_headers").read_bytes()
        except OSError:
            return b""


class Events:
    """The server's event log (its standard output), one JSON line each."""

    def __init__(self, proc):
        self.proc = proc

    def all(self):
        return [json.loads(l) for l in self.proc.stdout_text().splitlines() if l]

    def calls(self, since=0, port=None):
        """The rpc_response events after the first `since` events, of the
        connection from `port` when given."""
        return [e for e in self.all()[since:] if e["event"] == "rpc_response" and
                (port is None or e["source"]["port"] == port)]

    def connections(self, since=0):
        return [e["source"]["port"] for e in self.all()[since:]
                if e["event"] == "connection_established"]


class World:
    def __init__(self, sim, proc, mon, port, wallet):
        self.sim, self.proc, self.mon, self.port, self.wallet = sim, proc, mon, port, wallet
        self.events = Events(proc)
        self.notes = {}

    def iterate(self):
        """Starts the server's next main-loop iteration at once (mempool
        changes get no notification from the node)."""
        os.kill(self.proc.pid, signal.SIGUSR1)

    def samples(self):
        return parse_metrics(scrape(self.mon, timeout=10)[2])

    def gauges(self):
        samples = self.samples()
        return metric(samples, "electrum_clients"), metric(samples, "electrum_subscriptions")

    def served(self, method):
        return metric(self.samples(), "electrum_rpc_count", method=method) or 0

    def wait_synced(self):
        height = self.sim.height()
        wait_until(lambda: self.wallet.synced_at(height), f"the wallet synced at height {height}")

    def node_headers(self):
        return b"".join(self.sim.raw_block(self.sim.block_hash(h))[:80]
                        for h in range(self.sim.height() + 1))


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    if ELECTRUM is None:
        if os.environ.get("CI"):
            pytest.fail("the electrum wallet is not installed (scripts/install-deps.sh installs it)")
        pytest.skip("the electrum wallet is not installed (Debian package electrum)")
    if not os.access(binary_path(), os.X_OK):
        pytest.skip(f"quarvex binary not found at {binary_path()}")
    tmp = tmp_path_factory.mktemp("wallet")
    sim = Simulator(datadir=str(node_dir(tmp)), zmq="tcp://127.0.0.1:0").start()
    proc = wallet = None
    try:
        sim.mine(101)  # mature coins for the simulator's own wallet
        args = isolated_args(tmp, node=sim) + [
            "--zmq-addr", sim.zmq_addr, "--enable-json-rpc-logging", "-vv"]
        (tmp / "home").mkdir()
        proc = QuarvexProcess(binary_path(), args, base_env(tmp / "home"), str(tmp))
        proc.wait_for_line(r"Electrum RPC server running on 127\.0\.0\.1:", timeout=WAIT)
        port, mon = port_of(args, "--electrum-rpc-addr"), port_of(args, "--monitoring-addr")
        wallet = Wallet(tmp, port)
        wallet.start()
        yield World(sim, proc, mon, port, wallet)
        wallet.stop()
        proc.signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0
    finally:
        if wallet is not None:
            wallet.kill()
        if proc is not None:
            proc.kill()
            # Kept beside the wallet's log for a look after a failure.
            (tmp / "events.jsonl").write_text(proc.stdout_text() + "\n")
            (tmp / "server.log").write_text(proc.stderr_text() + "\n")
        sim.stop()


def raw_call(port, requests):
    """Sends requests on one fresh connection; returns their results."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(b"".join(json.dumps({"id": i, "method": m, "params": p}).encode() + b"\n"
                           for i, (m, p) in enumerate(requests)))
        buf = b""
        while buf.count(b"\n") < len(requests):
            chunk = s.recv(65536)
            assert chunk, buf
            buf += chunk
    replies = [json.loads(l) for l in buf.splitlines()]
    assert [r["id"] for r in replies] == list(range(len(requests))), replies
    return [r.get("result", r.get("error")) for r in replies]


# ---------------------------------------------------------------------------
# the steps, in order


def test_connects_and_follows_the_headers(world):
    w = world
    w.wait_synced()
    # It took the node's chain of headers, genesis included, and keeps it.
    wait_until(lambda: w.wallet.headers() == w.node_headers(), "the wallet's headers")
    info = w.wallet.info()
    assert info["network"] == "regtest" and info["server"] == "127.0.0.1"
    assert info["spv_nodes"] == 1
    assert w.wallet.history() == {}
    assert w.wallet.balance() == (0, 0)
    # The wallet opened one connection and subscribed to every address it
    # watches; the gauges agree.
    [conn] = w.events.connections()
    calls = w.events.calls(port=conn)
    assert calls[0]["method"] == "server.version"
    methods = [c["method"] for c in calls]
    assert "blockchain.headers.subscribe" in methods and "blockchain.block.headers" in methods
    subscribed = {c["params"][0] for c in calls if c["method"] == "blockchain.scripthash.subscribe"}
    addresses = w.wallet.json("listaddresses")
    assert subscribed == {script_hash(a) for a in addresses}
    assert w.gauges() == (1, len(subscribed))


def test_a_payment_in_the_mempool_then_in_a_block(world):
    w = world
    to = w.wallet.json("listaddresses", "--receiving")[0]
    txid = w.sim.send_to([(to, 150_000_000)])
    w.iterate()
    wait_until(lambda: w.wallet.history().get(txid) == (0, 0), "the payment shown unconfirmed")
    assert w.wallet.balance() == (0, 150_000_000)
    w.sim.mine(1)
    height = w.sim.height()
    w.wait_synced()
    # Confirmations count only once the wallet has checked the merkle
    # branch against the block's header.
    assert w.wallet.history() == {txid: (height, 1)}
    assert f"verified {txid}" in w.wallet.log_text()
    assert w.wallet.balance() == (150_000_000, 0)
    proofs = [c for c in w.events.calls() if c["method"] == "blockchain.transaction.get_merkle"]
    assert [c["params"] for c in proofs] == [[txid, height]]
    w.notes.update(received=txid, received_height=height)


def pay(w, dest, amount):
    """The wallet pays `amount` (BTC text) to `dest` with a transaction it
    builds and signs itself, broadcast through the server; returns the
    txid and the fee the node saw."""
    raw = w.wallet.text("payto", dest, amount, "--feerate", "2")
    assert re.fullmatch(r"[0-9a-f]+", raw), raw
    txid = w.wallet.text("broadcast", raw)
    # The node took the wallet's transaction as it was sent.
    assert txid in w.sim.mempool()
    assert [r.params[0] for r in w.sim.requests("sendrawtransaction")].count(raw) == 1
    w.iterate()
    return txid, w.sim.node.mempool[bytes.fromhex(txid)[::-1]].fee


def test_pays_back_with_its_own_transactions(world):
    w = world
    dest = segwit_address(0, hashlib.sha256(b"the simulator's payee").digest()[:20])
    sent, fee = pay(w, dest, "0.5")
    wait_until(lambda: w.wallet.history().get(sent) == (0, 0), "its payment in its history")
    # A second payment can only spend the first one's change: a mempool
    # transaction with a mempool parent, at height -1 for both sides.
    sent_on, fee_on = pay(w, dest, "0.1")
    wait_until(lambda: w.wallet.history().get(sent_on) == (-1, 0), "its second payment")
    spent = 50_000_000 + fee + 10_000_000 + fee_on
    confirmed, unconfirmed = w.wallet.balance()
    assert confirmed + unconfirmed == 150_000_000 - spent
    w.sim.mine(1)
    height = w.sim.height()
    w.wait_synced()
    assert w.wallet.history() == {w.notes["received"]: (w.notes["received_height"], 2),
                                  sent: (height, 1), sent_on: (height, 1)}
    assert w.wallet.balance() == (150_000_000 - spent, 0)
    w.notes.update(sent=[sent, sent_on], balance=150_000_000 - spent)


def test_follows_a_reorganisation_that_moves_its_transactions(world):
    w = world
    received, sent = w.notes["received"], w.notes["sent"]
    since = len(w.events.all())
    # Both blocks of the wallet's transactions are replaced by a longer
    # branch whose first block holds all three: the payment keeps its
    # height in another block, the wallet's own move one block down.
    w.sim.reorg(2, move_txs=True)
    fork_height = w.notes["received_height"]
    tip = w.sim.height()
    assert w.sim.block_txids(w.sim.block_hash(fork_height))[1:] == [received, *sent]
    w.wait_synced()
    # Its best chain is the new branch.
    wait_until(lambda: w.wallet.headers() == w.node_headers(), "the wallet's headers")
    confirmations = tip - fork_height + 1
    assert w.wallet.history() == {t: (fork_height, confirmations) for t in [received, *sent]}
    assert w.wallet.balance() == (w.notes["balance"], 0)
    # Each was proved again, in its new block.
    proofs = [c["params"] for c in w.events.calls(since)
              if c["method"] == "blockchain.transaction.get_merkle"]
    for t in [received, *sent]:
        assert [t, fork_height] in proofs, t


def test_a_restart_asks_for_no_history(world):
    w = world
    before = (w.wallet.history(), w.wallet.balance())
    w.wallet.stop()
    wait_until(lambda: w.gauges()[0] == 0, "the wallet's connection closed")
    since = len(w.events.all())
    # Its stored histories give the statuses it expects; ours must be the same.
    stored = w.wallet.file()["addr_history"]
    watched = list(stored)
    replies = raw_call(w.port, [("blockchain.scripthash.subscribe", [script_hash(a)])
                                for a in watched])
    assert replies == [status_of(stored[a]) for a in watched]
    # Paid and spent from, then two change addresses.
    assert sum(1 for h in stored.values() if h) == 3

    histories = w.served("blockchain.scripthash.get_history")
    assert histories > 0  # before the restart it asked for some
    w.wallet.start()
    w.wait_synced()
    assert (w.wallet.history(), w.wallet.balance()) == before
    assert w.served("blockchain.scripthash.get_history") == histories
    [conn] = w.events.connections(since)[1:]  # the first is the check above
    calls = w.events.calls(since, port=conn)
    methods = [c["method"] for c in calls]
    assert methods.count("blockchain.scripthash.subscribe") == len(watched)
    assert "blockchain.scripthash.get_history" not in methods
    wait_until(lambda: w.gauges() == (1, len(watched)), "the gauges of one wallet")


def test_nothing_went_wrong_on_either_side(world):
    w = world
    log = w.wallet.log_text()
    for fault in WALLET_FAULTS:
        assert fault not in log, f"the wallet logged {fault!r}"
    # One connection per start of the wallet: it never dropped the server.
    assert log.count("connection established. version:") == 2
    assert len(w.events.connections()) == 3  # with the test's own check
    assert "connection handling failed" not in w.proc.stderr_text()
