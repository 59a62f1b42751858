#!/usr/bin/python3
"""Soak of the whole server under load, with faults.

A regtest node simulator (a separate process, steered over its control
port) mines a block every few seconds, reorganises the tip by 1 to 3 blocks
now and then and churns its mempool (new transactions, children,
replacements, evictions). Meanwhile a crowd of Electrum clients stays
subscribed to headers and to script hashes of the chain (some read slowly,
some disconnect and reconnect, some send garbage and are dropped, then come
back), and wrk (or Python threads without it) runs a REST load over stable
routes. Each minute it prints the server's RSS, open descriptors and
threads (from /proc) and the requests served and failed.

At the end, and after each fault, mining and churn pause and it checks:
  - every client is served (a ping answered on every connection);
  - every subscribed client's last status of each of its scripts equals the
    status of that script's history as served now, and that history holds
    exactly the transactions that the node's chain and mempool say it must
    (computed here from the node's raw blocks and transactions);
  - the index equals a fresh import of the same chain: every row of the
    fresh import is in the live index with the same value, and every extra
    row of the live index belongs to a block that was reorganised away (the
    index never deletes those). The cache database holds statistics that
    queries write when asked, so only its rows present in both are compared.

Faults (--faults, default all): "node-down" (the node refuses connections
for 30 s, then comes back), "cookie" (the node restarts with a new cookie),
"kill" (SIGKILL of quarvex while it indexes new blocks, then a restart).

    /usr/bin/python3 bench/soak.py [BUILD_DIR] [--minutes 10] [--clients 1000] [--faults node-down,cookie,kill]

Exits non-zero when a check fails. Needs build/quarvex and build/dump_index
(or QUARVEX_BIN / QV_DUMP_INDEX).
"""

import argparse
import errno
import hashlib
import json
import os
import pathlib
import random
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tools"))

from conftest import dump as dump_rows, free_port, metric, parse_metrics  # noqa: E402
from regtest_sim.client import RpcClient  # noqa: E402
from regtest_sim.control import RemoteSimulator  # noqa: E402
from bitcoin.core import CBlock, CTransaction  # noqa: E402

QUARVEX = os.environ.get("QUARVEX_BIN", os.path.join(REPO, "build", "quarvex"))
DUMP = os.environ.get("QV_DUMP_INDEX", os.path.join(os.path.dirname(QUARVEX), "dump_index"))
SCRIPTS_PER_CLIENT = 3


def log(msg):
    print(time.strftime("%H:%M:%S"), msg, flush=True)


class CheckFailed(Exception):
    pass


# ---------------------------------------------------------------------------
# processes


def cpu_sets():
    """Cores for quarvex and for everything else (the load, the node, us)."""
    n = os.cpu_count() or 1
    if n >= 12:
        return "0-7", f"8-{n - 1}"
    return None, None


def taskset(cores, argv):
    return (["taskset", "-c", cores] if cores and shutil.which("taskset") else []) + argv


class Node:
    """The simulator in its own process, steered over its control port."""

    def __init__(self, tmp, cores):
        self.datadir = os.path.join(tmp, "node", "regtest")
        os.makedirs(self.datadir)
        zmq = f"tcp://127.0.0.1:{free_port()}"
        argv = taskset(cores, [sys.executable, os.path.join(REPO, "tools", "regtest-sim"), "serve",
                               "--datadir", self.datadir, "--port", str(free_port()), "--zmq", zmq,
                               "--control-port", str(free_port()), "--reuse", "0.4", "--seed", "1515"])
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.rpc_addr, self.rpc_port = info["rpc_addr"], info["rpc_port"]
        self.zmq_addr = info["zmq_addr"] if info.get("zmq_addr") else zmq[len("tcp://"):]
        self.cookie_path = info["cookie_path"]
        self.ctl = RemoteSimulator(info["control_port"])
        self.lock = threading.Lock()  # one control call at a time keeps the log of events in order

    def call(self, command, **kwargs):
        with self.lock:
            return self.ctl.call(command, **kwargs)

    def rpc(self, method, *params):
        with open(self.cookie_path) as f:
            auth = f.read().strip()
        return RpcClient(self.rpc_port, auth, timeout=60).call(method, *params)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Server:
    """One quarvex process with its ports."""

    def __init__(self, tmp, node, db_dir, cores, name, zmq=True):
        self.electrum, self.http, self.mon = free_port(), free_port(), free_port()
        self.args = ["--network", "regtest", "--db-dir", db_dir, "--db-write-buffer-size-mb", "8",
                     "--daemon-dir", os.path.dirname(node.datadir), "--daemon-rpc-addr", node.rpc_addr,
                     "--electrum-rpc-addr", f"127.0.0.1:{self.electrum}",
                     "--http-addr", f"127.0.0.1:{self.http}", "--monitoring-addr", f"127.0.0.1:{self.mon}"]
        if zmq:
            self.args += ["--zmq-addr", node.zmq_addr]
        self.db_dir, self.cores, self.tmp, self.name = db_dir, cores, tmp, name
        self.proc = None
        self.restarts = 0

    def start(self):
        self.logfile = open(os.path.join(self.tmp, f"{self.name}-{self.restarts}.log"), "wb")
        self.restarts += 1
        env = dict(os.environ, HOME=self.tmp)
        self.proc = subprocess.Popen(taskset(self.cores, [QUARVEX, *self.args]), env=env,
                                     stdout=self.logfile, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        return self

    @property
    def pid(self):
        return self.proc.pid

    def samples(self):
        import http.client
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.mon, timeout=10)
            c.request("GET", "/metrics")
            return parse_metrics(c.getresponse().read().decode())
        except OSError:
            return {}

    def wait_height(self, height, timeout=600):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise CheckFailed(f"{self.name} exited with {self.proc.returncode}")
            if metric(self.samples(), "tip_height") == height:
                return
            time.sleep(0.2)
        raise CheckFailed(f"{self.name} never reached height {height}")

    def wait_electrum(self, timeout=600):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise CheckFailed(f"{self.name} exited with {self.proc.returncode}")
            try:
                socket.create_connection(("127.0.0.1", self.electrum), timeout=1).close()
                return
            except OSError:
                time.sleep(0.2)
        raise CheckFailed(f"{self.name}: Electrum port never opened")

    def refreshes(self):
        return metric(self.samples(), "electrum_rpc_count", method="periodic_update") or 0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=120)
        if rc != 0:
            raise CheckFailed(f"{self.name} stopped with {rc}")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)

    def proc_figures(self):
        pid = self.proc.pid
        with open(f"/proc/{pid}/status") as f:
            st = dict(line.split(":", 1) for line in f if ":" in line)
        return (int(st["VmRSS"].split()[0]) // 1024, len(os.listdir(f"/proc/{pid}/fd")),
                int(st["Threads"]))


# ---------------------------------------------------------------------------
# the chain as the node has it, decoded here


def indexed(script):
    """Outputs that begin with OP_RETURN are not indexed."""
    return not script or script[0] != 0x6A


def script_hash(script):
    return hashlib.sha256(script).digest()[::-1].hex()


def status_of(entries):
    if not entries:
        return None
    return hashlib.sha256("".join(f"{t}:{h}:" for t, h in entries).encode()).hexdigest()


class Oracle:
    """Histories of scripts (script hash -> {txid: height}) over the node's
    best chain and mempool, from its raw blocks and transactions."""

    def __init__(self, node):
        self.node = node
        self.blocks = {}       # height -> (hash, [(txid, [spent outpoints], [output scripts])])
        self.seen_blocks = {}  # every block hash ever read -> [txids]

    def _block(self, height):
        bh = self.node.rpc("getblockhash", height)
        if height in self.blocks and self.blocks[height][0] == bh:
            return self.blocks[height]
        block = CBlock.deserialize(bytes.fromhex(self.node.rpc("getblock", bh, 0)))
        txs = [(tx.GetTxid()[::-1].hex(), [(i.prevout.hash[::-1].hex(), i.prevout.n) for i in tx.vin],
                [bytes(o.scriptPubKey) for o in tx.vout]) for tx in block.vtx]
        self.blocks[height] = (bh, txs)
        self.seen_blocks[bh] = [t[0] for t in txs]
        return self.blocks[height]

    def refresh_seen(self):
        """Reads every block of the chain, the stale ones the node keeps included."""
        for tip in self.node.rpc("getchaintips"):
            bh = tip["hash"]
            while bh not in self.seen_blocks:
                block = CBlock.deserialize(bytes.fromhex(self.node.rpc("getblock", bh, 0)))
                self.seen_blocks[bh] = [tx.GetTxid()[::-1].hex() for tx in block.vtx]
                bh = block.hashPrevBlock[::-1].hex()

    def histories(self):
        height = self.node.rpc("getblockcount")
        hist, outputs, created = {}, {}, set()
        self.invalid = []  # best-chain inputs that spend no output of the chain
        best = set()
        for h in range(height + 1):
            bh, txs = self._block(h)
            best.add(bh)
            for k, (txid, spent, scripts) in enumerate(txs):
                created.update((txid, n) for n in range(len(scripts)))
                for op in spent:
                    if k and op not in created:
                        self.invalid.append((h, txid, op))
                    if op in outputs:
                        hist.setdefault(outputs[op], {})[txid] = h
                for n, s in enumerate(scripts):
                    if indexed(s):
                        sh = script_hash(s)
                        outputs[(txid, n)] = sh
                        hist.setdefault(sh, {})[txid] = h
        for h in [h for h in self.blocks if h > height]:
            del self.blocks[h]
        pool = {}
        for txid in self.node.rpc("getrawmempool"):
            try:
                raw = self.node.rpc("getrawtransaction", txid, False)
            except Exception:
                continue
            pool[txid] = CTransaction.deserialize(bytes.fromhex(raw))
        for txid, tx in pool.items():
            vouts = [(i.prevout.hash[::-1].hex(), i.prevout.n) for i in tx.vin]
            for n, o in enumerate(tx.vout):
                if indexed(bytes(o.scriptPubKey)):
                    outputs[(txid, n)] = script_hash(bytes(o.scriptPubKey))
        for txid, tx in pool.items():
            vouts = [(i.prevout.hash[::-1].hex(), i.prevout.n) for i in tx.vin]
            mheight = -1 if any(t in pool for t, _ in vouts) else 0
            for op in vouts:
                if op in outputs:
                    hist.setdefault(outputs[op], {})[txid] = mheight
            for n, o in enumerate(tx.vout):
                if indexed(bytes(o.scriptPubKey)):
                    hist.setdefault(script_hash(bytes(o.scriptPubKey)), {})[txid] = mheight
        return hist, best


# ---------------------------------------------------------------------------
# Electrum clients, all on one selector


GARBAGE = [b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", b"{not json}\n", b"\xff\xfe\xfd\n",
           b'{"id":1,"method":"no.such.method","params":[]}\n', b"[" + b"{}," * 30 + b"{}]\n",
           b'{"id":2,"method":"server.ping","params":{}}\n']


class Client:
    def __init__(self, crowd, n, kind, scripts):
        self.crowd, self.n, self.kind, self.scripts = crowd, n, kind, scripts
        self.sock, self.buf, self.out = None, b"", b""
        self.status = {}          # script hash -> last status told (subscribe reply or notification)
        self.pending = {}         # request id -> script hash (None: headers, "ping")
        self.next_id = 0
        self.connected_at = 0.0
        self.next_action = 0.0
        self.retry_at = 0.0
        self.notifications = 0
        self.pongs = 0

    def connect(self):
        s = socket.socket()
        s.setblocking(False)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096 if self.kind == "slow" else 1 << 16)
        err = s.connect_ex(("127.0.0.1", self.crowd.port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            self.retry_at = time.monotonic() + 0.5 + random.random()
            return False
        self.sock, self.buf, self.out = s, b"", b""
        self.status, self.pending = {}, {}
        self.mask = selectors.EVENT_READ | selectors.EVENT_WRITE
        self.crowd.sel.register(s, self.mask, self)
        self.request("blockchain.headers.subscribe", [], None)
        for sh in self.scripts:
            self.request("blockchain.scripthash.subscribe", [sh], sh)
        self.connected_at = time.monotonic()
        self.schedule()
        self.crowd.stats["connects"] += 1
        return True

    def schedule(self):
        now = time.monotonic()
        self.next_action = now + {"reconnect": random.uniform(15, 60), "garbage": random.uniform(10, 40),
                                  "slow": 0.0}.get(self.kind, 1e12)

    def request(self, method, params, key):
        self.next_id += 1
        self.pending[self.next_id] = key
        self.out += json.dumps({"id": self.next_id, "method": method, "params": params}).encode() + b"\n"
        self.crowd.stats["requests"] += 1

    def update_mask(self, now):
        """Reads unless a slow reader rests; writes while output waits."""
        mask = 0 if self.kind == "slow" and not self.crowd.draining and now < self.next_action \
            else selectors.EVENT_READ
        if self.out:
            mask |= selectors.EVENT_WRITE
        if mask == self.mask:
            return
        if self.mask and mask:
            self.crowd.sel.modify(self.sock, mask, self)
        elif mask:
            self.crowd.sel.register(self.sock, mask, self)
        else:
            self.crowd.sel.unregister(self.sock)
        self.mask = mask

    def close(self, reason):
        if self.sock is None:
            return
        if self.mask:
            self.crowd.sel.unregister(self.sock)
        self.sock.close()
        self.sock = None
        self.crowd.stats[reason] += 1
        self.crowd.stats["unanswered"] += len(self.pending)  # cut off by a close (or never connected)
        self.retry_at = time.monotonic() + random.uniform(0.2, 2.0)

    def on_event(self, mask):
        if mask & selectors.EVENT_WRITE and self.out:
            try:
                sent = self.sock.send(self.out)
                self.out = self.out[sent:]
            except BlockingIOError:
                pass
            except OSError:
                return self.close("closed_by_server")
            self.update_mask(time.monotonic())
        if mask & selectors.EVENT_READ:
            try:
                data = self.sock.recv(256 if self.kind == "slow" and not self.crowd.draining else 1 << 16)
            except BlockingIOError:
                return
            except OSError:
                return self.close("closed_by_server")
            if not data:
                return self.close("closed_by_server")
            if self.kind == "slow":
                self.next_action = time.monotonic() + 0.2
                self.update_mask(time.monotonic())
            self.crowd.last_bytes = time.monotonic()
            self.buf += data
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                self.on_line(json.loads(line))

    def on_line(self, msg):
        if "id" in msg:
            key = self.pending.pop(msg["id"], "?")
            if "error" in msg:
                self.crowd.stats["errors"] += 1
                self.crowd.error_texts.add(str(msg["error"])[:120])
                return
            self.crowd.stats["replies"] += 1
            if key == "ping":
                self.pongs += 1
            elif key not in (None, "?"):
                self.status[key] = msg["result"]
            return
        method, params = msg.get("method"), msg.get("params")
        self.notifications += 1
        self.crowd.stats["notifications"] += 1
        if method == "blockchain.scripthash.subscribe":
            if self.status.get(params[0], "missing") == params[1]:
                self.crowd.stats["unchanged_notifications"] += 1
            self.status[params[0]] = params[1]

    def tick(self, now):
        if self.sock is None:
            if now >= self.retry_at:
                self.connect()
            return
        self.update_mask(now)
        if self.kind == "slow" or now < self.next_action or self.crowd.paused:
            return
        if self.kind == "reconnect":
            self.close("reconnects")
        elif self.kind == "garbage":
            self.out += random.choice(GARBAGE)
            self.crowd.stats["garbage_sent"] += 1
            self.next_action = now + 1e12  # the server closes it; it comes back as a new connection
            self.update_mask(now)


class Crowd(threading.Thread):
    """The Electrum clients on one selector thread."""

    KINDS = [("slow", 0.10), ("reconnect", 0.15), ("garbage", 0.05)]

    def __init__(self, port, count, script_pool, seed=15):
        super().__init__(daemon=True, name="crowd")
        rnd = random.Random(seed)
        self.port, self.sel = port, selectors.DefaultSelector()
        self.stats = dict.fromkeys(["connects", "requests", "replies", "errors", "notifications",
                                    "closed_by_server", "reconnects", "garbage_sent",
                                    "unchanged_notifications", "unanswered"], 0)
        self.error_texts = set()
        self.clients = []
        for n in range(count):
            r, kind = rnd.random(), "normal"
            for k, share in self.KINDS:
                if r < share:
                    kind = k
                    break
                r -= share
            self.clients.append(Client(self, n, kind, rnd.sample(script_pool, SCRIPTS_PER_CLIENT)))
        self.paused = False     # no reconnects, no garbage while checks run
        self.draining = False   # slow readers read at full speed
        self.last_bytes = time.monotonic()
        self.lock = threading.Lock()
        self.calls = []         # functions run on this thread (between events)
        self.stop = False

    def run(self):
        for c in self.clients:
            c.connect()
        while not self.stop:
            for key, mask in self.sel.select(timeout=0.05):
                key.data.on_event(mask)
            now = time.monotonic()
            for c in self.clients:
                c.tick(now)
            with self.lock:
                calls, self.calls = self.calls, []
            for fn in calls:
                fn()

    def on_thread(self, fn):
        done = threading.Event()
        out = []

        def run():
            out.append(fn())
            done.set()
        with self.lock:
            self.calls.append(run)
        done.wait(60)
        return out[0] if out else None

    def ping_all(self, timeout=300):
        """Waits until every client is connected and has answered a ping."""
        deadline = time.monotonic() + timeout
        want = self.on_thread(lambda: {c.n: c.pongs for c in self.clients})
        asked = set()
        while time.monotonic() < deadline:
            def step():
                missing = []
                for c in self.clients:
                    if c.pongs > want[c.n]:
                        continue
                    if c.sock is not None and not c.pending and c.n not in asked:
                        c.request("server.ping", [], "ping")
                        asked.add(c.n)
                    elif c.sock is None:
                        asked.discard(c.n)
                    missing.append(c.n)
                return missing
            missing = self.on_thread(step)
            if not missing:
                return
            time.sleep(0.5)
        raise CheckFailed(f"{len(missing)} clients not served, e.g. {missing[:5]}")


# ---------------------------------------------------------------------------
# the load on the node and on REST


class Driver(threading.Thread):
    """Mines every few seconds with reorganisations, and churns the mempool."""

    def __init__(self, node, interval, seed=1515):
        super().__init__(daemon=True, name="driver")
        self.node, self.interval, self.rnd = node, interval, random.Random(seed)
        self.pause = threading.Event()
        self.idle = threading.Event()
        self.stop = False
        self.counts = dict.fromkeys(["blocks", "reorgs", "txs", "children", "replaced", "evicted", "failed"], 0)

    def run(self):
        shape = {"txs": 8, "inputs": 2, "outputs": 3}
        next_block = time.monotonic() + self.interval
        while not self.stop:
            if self.pause.is_set():
                self.idle.set()
                time.sleep(0.1)
                continue
            self.idle.clear()
            try:
                if time.monotonic() >= next_block:
                    if self.rnd.random() < 0.2:
                        depth = self.rnd.randint(1, 3)
                        self.node.call("reorg", depth=depth, shape=shape, move_txs=self.rnd.random() < 0.5,
                                       include_mempool=True)
                        self.counts["reorgs"] += 1
                    else:
                        self.node.call("mine", n=1, shape=shape)
                        self.counts["blocks"] += 1
                    next_block = time.monotonic() + self.interval
                else:
                    self.churn()
                    time.sleep(0.3)
            except Exception:
                self.counts["failed"] += 1
                time.sleep(0.5)

    def churn(self):
        r = self.rnd.random()
        pool = self.node.call("mempool")
        if r < 0.5 or not pool:
            self.node.call("add_tx", n_outputs=2)
            self.counts["txs"] += 1
        elif r < 0.7:
            self.node.call("add_tx", parent=self.rnd.choice(pool))
            self.counts["children"] += 1
        elif r < 0.85:
            self.node.call("replace_tx", txid=self.rnd.choice(pool))
            self.counts["replaced"] += 1
        else:
            self.node.call("evict", txid=self.rnd.choice(pool))
            self.counts["evicted"] += 1

    def hold(self):
        self.pause.set()
        self.idle.wait(120)

    def resume(self):
        self.pause.clear()


class RestLoad(threading.Thread):
    """wrk in one-minute rounds over stable routes (counted per round)."""

    def __init__(self, tmp, port, paths, cores):
        super().__init__(daemon=True, name="rest")
        self.port, self.cores, self.stop = port, cores, False
        self.served = self.failed = 0
        self.failed_down = 0   # failures of rounds during which quarvex was down on purpose
        self.down = False
        self.kills = 0         # counts the times it went down, so that a round spanning one knows
        self.errors = []  # wrk's error lines of rounds with failures
        self.lua = os.path.join(tmp, "paths.lua")
        with open(self.lua, "w") as f:
            f.write("local paths = {" + ",".join(json.dumps(p) for p in paths) + "}\n"
                    "local i = 0\n"
                    "request = function()\n  i = i % #paths + 1\n"
                    "  return wrk.format('GET', paths[i])\nend\n")
        self.proc = None

    def run(self):
        while not self.stop:
            argv = taskset(self.cores, ["wrk", "-t2", "-c32", "-d20s", "-s", self.lua,
                                        f"http://127.0.0.1:{self.port}"])
            down, kills = self.down, self.kills
            self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            out = self.proc.communicate()[0]
            down = down or self.down or kills != self.kills
            m = re.search(r"(\d+) requests in", out)
            served = int(m.group(1)) if m else 0
            bad = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
            m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
            bad += int(m.group(1)) if m else 0
            self.served += served - (int(m.group(1)) if m else 0)
            if down:
                self.failed_down += bad
                continue
            self.failed += bad
            if bad:
                self.errors.append(" / ".join(line.strip() for line in out.splitlines()
                                              if "errors" in line or "Non-2xx" in line))
            if not served:
                time.sleep(1)

    def halt(self):
        self.stop = True
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)


# ---------------------------------------------------------------------------
# checks


def dump(db_dir):
    try:
        return dump_rows(DUMP, pathlib.Path(db_dir))
    except AssertionError as e:
        raise CheckFailed(f"dump_index failed: {e}")


def rev(h):
    return bytes.fromhex(h)[::-1].hex()


def compare_with_fresh_import(ctx, label):
    """The live index against a fresh import of the node's chain."""
    node, live = ctx.node, ctx.server
    height = node.rpc("getblockcount")
    live.wait_height(height)
    fresh_dir = os.path.join(ctx.tmp, f"fresh-{label}")
    fresh = Server(ctx.tmp, node, fresh_dir, ctx.other_cores, f"fresh-{label}", zmq=False).start()
    try:
        fresh.wait_height(height)
        fresh.stop()
    finally:
        fresh.kill()
    deadline = time.monotonic() + 60
    while True:
        a = dump(live.db_dir)
        if a["txstore"].get("74") == rev(node.rpc("getbestblockhash")) or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    b = dump(fresh_dir)
    shutil.rmtree(fresh_dir, ignore_errors=True)
    ctx.oracle.refresh_seen()
    best = {node.rpc("getblockhash", h) for h in range(height + 1)}
    stale = [bh for bh in ctx.oracle.seen_blocks if bh not in best]
    marks = {rev(bh) for bh in stale}
    best_txids = {t for bh in best for t in ctx.oracle.seen_blocks.get(bh, [])}
    marks |= {rev(t) for bh in stale for t in ctx.oracle.seen_blocks[bh] if t not in best_txids}
    moved = {rev(t) for bh in stale for t in ctx.oracle.seen_blocks[bh] if t in best_txids}
    problems = []
    for name in ("txstore", "history"):
        for k, v in b[name].items():
            if a[name].get(k) != v:
                problems.append(f"{name} {k[:80]}: live {a[name].get(k, 'missing')[:40]} fresh {v[:40]}")
        for k in a[name].keys() - b[name].keys():
            # A history row of a transaction that a reorganisation moved to
            # another block stays at its old height.
            if not any(m in k for m in marks) and not (name == "history" and any(m in k for m in moved)):
                problems.append(f"{name} extra {k[:100]}")
    for k in a["cache"].keys() & b["cache"].keys():
        if a["cache"][k] != b["cache"][k]:
            problems.append(f"cache {k[:80]} differs")
    log(f"[{label}] index: {sum(len(a[n]) for n in a)} rows live, {sum(len(b[n]) for n in b)} fresh, "
        f"{len(stale)} stale blocks; {len(problems)} differences")
    if problems:
        for p in problems[:20]:
            log("  " + p)
        raise CheckFailed(f"[{label}] index differs from a fresh import")


def check_statuses(ctx, label):
    """Every client's last status of each script against the served history
    and the node's chain and mempool."""
    crowd, server = ctx.crowd, ctx.server
    # Two refresh rounds of every connection after the node went still.
    for _ in range(2):
        before = server.refreshes()
        server.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 300
        connected = crowd.on_thread(lambda: sum(c.sock is not None for c in crowd.clients))
        while server.refreshes() < before + connected and time.monotonic() < deadline:
            time.sleep(0.2)
    crowd.draining = True
    quiet = time.monotonic()
    while time.monotonic() - max(crowd.last_bytes, quiet) < 3:
        time.sleep(0.5)
    hist, _ = ctx.oracle.histories()
    if ctx.oracle.invalid:
        h, txid, op = ctx.oracle.invalid[0]
        log(f"[{label}] the node's best chain is invalid: {len(ctx.oracle.invalid)} inputs spend outputs "
            f"that are not in it, e.g. {txid} at height {h} spends {op[0]}:{op[1]}")
    scripts = sorted({sh for c in crowd.clients for sh in c.scripts})
    served = {}
    s = socket.create_connection(("127.0.0.1", server.electrum), timeout=60)
    f = s.makefile("rb")
    for i, sh in enumerate(scripts):
        s.sendall(json.dumps({"id": i, "method": "blockchain.scripthash.get_history",
                              "params": [sh]}).encode() + b"\n")
        reply = json.loads(f.readline())
        if "error" in reply:
            raise CheckFailed(f"get_history {sh}: {reply['error']}")
        served[sh] = [(e["tx_hash"], e["height"]) for e in reply["result"]]
    s.close()
    wrong_history = [sh for sh in scripts if dict(served[sh]) != hist.get(sh, {})]
    # Confirmed entries by height and position in the block, then the mempool's.
    position = {txid: (h, k) for h, (_, txs) in ctx.oracle.blocks.items() for k, (txid, _, _) in enumerate(txs)}
    misordered = []
    for sh in scripts:
        confirmed = [t for t, h in served[sh] if h > 0]
        if [t for t, _ in served[sh][:len(confirmed)]] != sorted(confirmed, key=lambda t: position.get(t, (0, 0))):
            misordered.append(sh)
    snapshot = crowd.on_thread(lambda: [(c.n, c.sock is not None, dict(c.status)) for c in crowd.clients])
    lost, unconnected, checked = [], 0, 0
    for n, connected, statuses in snapshot:
        if not connected:
            unconnected += 1
            continue
        for sh in crowd.clients[n].scripts:
            checked += 1
            if statuses.get(sh, "missing") != status_of(served[sh]):
                lost.append((n, sh))
    crowd.draining = False
    changed = sum(1 for sh in scripts if served[sh])
    log(f"[{label}] statuses: {checked} subscriptions of {len(snapshot) - unconnected} clients checked over "
        f"{len(scripts)} scripts ({changed} with history); {len(lost)} lost, "
        f"{len(wrong_history)} histories differ from the node's chain and mempool, {len(misordered)} out of "
        f"order, {unconnected} unconnected")
    if wrong_history:
        sh = wrong_history[0]
        log(f"  e.g. {sh}: served {sorted(served[sh])} node {sorted(hist.get(sh, {}).items())}")
    if lost:
        n, sh = lost[0]
        log(f"  e.g. client {n} ({crowd.clients[n].kind}) {sh}: has {snapshot[n][2].get(sh, 'missing')} "
            f"served {status_of(served[sh])}")
    if misordered:
        log(f"  e.g. {misordered[0]}: served {served[misordered[0]]}")
    if lost or wrong_history or misordered or unconnected:
        raise CheckFailed(f"[{label}] statuses")


def settle_and_check(ctx, label):
    ctx.driver.hold()
    ctx.crowd.paused = True
    try:
        ctx.server.wait_height(ctx.node.rpc("getblockcount"))
        ctx.crowd.ping_all()
        failures = []
        for check in (check_statuses, compare_with_fresh_import):
            try:
                check(ctx, label)
            except CheckFailed as e:
                failures.append(str(e))
        if failures:
            raise CheckFailed("; ".join(failures))
    finally:
        ctx.crowd.paused = False
        ctx.driver.resume()


# ---------------------------------------------------------------------------
# faults


def fault_node_down(ctx):
    log("fault: the node refuses connections for 30 s")
    ctx.node.call("refuse_connections", refuse=True)
    time.sleep(30)
    ctx.node.call("refuse_connections", refuse=False)
    time.sleep(10)  # mining goes on meanwhile


def fault_cookie(ctx):
    log("fault: the node restarts with a new cookie")
    ctx.node.call("restart", new_cookie=True)
    time.sleep(15)


def fault_kill(ctx):
    log("fault: SIGKILL of quarvex while it indexes new blocks")
    ctx.driver.hold()
    ctx.node.call("mine", n=3, shape={"txs": 40, "inputs": 2, "outputs": 3})
    ctx.server.proc.send_signal(signal.SIGUSR1)
    time.sleep(random.uniform(0.05, 0.4))
    ctx.rest.down = True
    ctx.rest.kills += 1
    ctx.server.kill()
    ctx.driver.resume()
    time.sleep(5)  # blocks mined while it is down
    ctx.server.start()
    ctx.server.wait_electrum()
    ctx.rest.down = False
    log(f"quarvex restarted (pid {ctx.server.pid})")


FAULTS = {"node-down": fault_node_down, "cookie": fault_cookie, "kill": fault_kill}


# ---------------------------------------------------------------------------


class Context:
    pass


def figures_line(ctx, t0):
    try:
        rss, fds, threads = ctx.server.proc_figures()
    except (OSError, KeyError):
        rss = fds = threads = -1
    st = ctx.crowd.stats
    load = os.getloadavg()[0]
    return (f"min {(time.monotonic() - t0) / 60:5.1f}  rss {rss} MiB  fds {fds}  threads {threads}  "
            f"electrum: requests {st['requests']} replies {st['replies']} errors {st['errors']} "
            f"cut off {st['unanswered']} "
            f"notifications {st['notifications']} (unchanged {st['unchanged_notifications']}) closed by server {st['closed_by_server']} "
            f"reconnects {st['reconnects']} garbage {st['garbage_sent']}  "
            f"rest: served {ctx.rest.served} failed {ctx.rest.failed} (while killed {ctx.rest.failed_down})  "
            f"node: {ctx.driver.counts}  load {load:.1f}"), (rss, fds, threads)


def main():
    global QUARVEX, DUMP
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", help="build directory holding quarvex and dump_index")
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--block-interval", type=float, default=4)
    ap.add_argument("--faults", nargs="?", default="node-down,cookie,kill", const="node-down,cookie,kill",
                    help="comma-separated; '' for none")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    opts = ap.parse_args()
    if opts.build:
        QUARVEX = os.path.join(opts.build, "quarvex")
        DUMP = os.path.join(opts.build, "dump_index")
    for path in (QUARVEX, DUMP):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} not found (build first)")
    if not shutil.which("wrk"):
        sys.exit("wrk not found")
    faults = [f for f in opts.faults.split(",") if f]
    for f in faults:
        if f not in FAULTS:
            sys.exit(f"unknown fault {f}")

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    ctx = Context()
    ctx.tmp = tempfile.mkdtemp(prefix="quarvex-soak-")
    qv_cores, ctx.other_cores = cpu_sets()
    try:
        os.sched_setaffinity(0, range(8, os.cpu_count())) if ctx.other_cores else None
    except OSError:
        pass
    failed = []
    ctx.node = Node(ctx.tmp, ctx.other_cores)
    try:
        log(f"scratch {ctx.tmp}; quarvex on cores {qv_cores or 'all'}, load on {ctx.other_cores or 'all'}")
        ctx.node.call("mine", n=101)
        ctx.node.call("mine", n=40, shape={"txs": 20, "inputs": 2, "outputs": 3})
        ctx.oracle = Oracle(ctx.node)
        hist, _ = ctx.oracle.histories()
        pool = sorted(sh for sh, txs in hist.items() if len(txs) < 100)
        random.Random(7).shuffle(pool)
        pool = pool[:max(50, opts.clients // 3)]
        ctx.server = Server(ctx.tmp, ctx.node, os.path.join(ctx.tmp, "db"), qv_cores, "quarvex").start()
        ctx.server.wait_height(ctx.node.rpc("getblockcount"))
        ctx.server.wait_electrum()
        h = ctx.node.rpc("getblockcount")
        b10 = ctx.node.rpc("getblockhash", 10)
        b120 = ctx.node.rpc("getblockhash", 120)
        tx120 = ctx.oracle.blocks[120][1][1][0]
        paths = ["/blocks/tip/height", f"/block-height/{h // 2}", f"/block/{b10}", f"/block/{b120}/txids",
                 f"/tx/{tx120}", f"/tx/{tx120}/outspends", f"/scripthash/{pool[0]}", f"/scripthash/{pool[1]}/txs",
                 f"/scripthash/{pool[2]}/utxo", "/mempool", "/mempool/recent", "/fee-estimates", "/blocks"]
        ctx.crowd = Crowd(ctx.server.electrum, opts.clients, pool)
        ctx.crowd.start()
        ctx.rest = RestLoad(ctx.tmp, ctx.server.http, paths, ctx.other_cores)
        ctx.rest.start()
        ctx.driver = Driver(ctx.node, opts.block_interval)
        ctx.driver.start()
        t0 = time.monotonic()
        series = []
        end = t0 + opts.minutes * 60
        while time.monotonic() < end:
            time.sleep(min(60, max(0, end - time.monotonic())))
            line, fig = figures_line(ctx, t0)
            series.append(fig)
            log(line)
        for line in ctx.rest.errors[:5]:
            log(f"REST round with failures: {line}")
        if ctx.crowd.error_texts:
            log(f"error replies seen: {sorted(ctx.crowd.error_texts)[:8]}")
        try:
            settle_and_check(ctx, "soak")
        except CheckFailed as e:
            failed.append(str(e))
            log(f"FAILED: {e}")
        for name in faults:
            t1 = time.monotonic()
            try:
                FAULTS[name](ctx)
                time.sleep(10)
                settle_and_check(ctx, name)
                line, _ = figures_line(ctx, t0)
                log(line)
            except CheckFailed as e:
                failed.append(str(e))
                log(f"FAILED: {e}")
            log(f"fault {name}: {time.monotonic() - t1:.0f} s")
        ctx.driver.stop = True
        ctx.rest.halt()
        ctx.crowd.stop = True
        if series:
            warm = series[min(2, len(series) - 1):]
            log("after warm-up: rss %d..%d MiB, fds %d..%d, threads %d..%d" % (
                min(f[0] for f in warm), max(f[0] for f in warm), min(f[1] for f in warm),
                max(f[1] for f in warm), min(f[2] for f in warm), max(f[2] for f in warm)))
        try:
            ctx.server.stop()
        except CheckFailed as e:
            failed.append(str(e))
    finally:
        try:
            ctx.server.kill()
        except Exception:
            pass
        ctx.node.stop()
        if not opts.keep and not failed:
            shutil.rmtree(ctx.tmp, ignore_errors=True)
    if failed:
        log("FAILED checks: " + "; ".join(failed) + f" (logs in {ctx.tmp})")
        sys.exit(1)
    log("all checks passed")


if __name__ == "__main__":
    main()
