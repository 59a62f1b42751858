"""A soak of the real binary under load, with node faults.

The regtest simulator mines a block every few seconds (now and then a
reorganisation of depth 1 to 3 instead) with mempool churn between blocks
(new transactions, replacements, evictions), while Electrum clients stay
connected (most ping now and then; some read slowly, some disconnect and
reconnect, some send garbage) and REST clients fetch the chain routes. Each
minute it prints the server's resident memory, open descriptors and
threads, and the requests served and failed so far (requests made while
the killed server restarts count as failed). With --faults, the node
is stopped for 30 s and started again, its cookie is changed, and quarvex
is killed (SIGKILL) while a block is being indexed and started again on the
same database; after each, the clients reconnect and must be served.

At the end the server is stopped and a fresh import of the same chain is
made in a new database: every row of the fresh index must be in the soaked
one with the same value. The soaked index also keeps the rows of the blocks
that reorganisations replaced (rows are never deleted); their count is
printed, not compared.

Usage: /usr/bin/python3 bench/soak.py BUILD_DIR [--minutes 10] [--clients 1000]
       [--rest-threads 4] [--block-secs 4] [--faults] [--cpus 0-7]

Not yet covered: Electrum subscriptions and the check that every change of
a subscribed script's status was notified (the methods that subscribe are
not served yet).
"""

import argparse
import errno
import json
import os
import random
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))

from regtest_sim import Shape, Simulator  # noqa: E402

PING = b'{"id":1,"method":"server.ping"}\n'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def sample(pid):
    st = proc_status(pid)
    return {
        "rss_mib": round(int(st["VmRSS"].split()[0]) / 1024, 1),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "threads": int(st["Threads"]),
    }


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, name, n=1):
        with self.lock:
            self.values[name] = self.values.get(name, 0) + n

    def snapshot(self):
        with self.lock:
            return dict(self.values)


class Server:
    """One quarvex process on `db_dir` following the simulator."""

    def __init__(self, build, sim, db_dir, node_dir, cpus=None, log=None):
        self.electrum = free_port()
        self.rest = free_port()
        self.monitoring = free_port()
        args = [os.path.join(build, "quarvex"), "--network", "regtest",
                "--db-dir", db_dir, "--daemon-dir", node_dir,
                "--daemon-rpc-addr", sim.rpc_addr,
                "--electrum-rpc-addr", f"127.0.0.1:{self.electrum}",
                "--http-addr", f"127.0.0.1:{self.rest}",
                "--monitoring-addr", f"127.0.0.1:{self.monitoring}"]
        if sim.zmq_addr:
            args += ["--zmq-addr", sim.zmq_addr]
        if cpus:
            args = ["taskset", "-c", cpus] + args
        self.log = open(log or os.devnull, "ab")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=self.log)

    def tip_height(self):
        try:
            text = urllib.request.urlopen(f"http://127.0.0.1:{self.monitoring}/",
                                          timeout=5).read().decode()
        except OSError:
            return None
        for line in text.splitlines():
            if line.startswith("tip_height "):
                return int(float(line.split()[1]))
        return None

    def wait_height(self, height, timeout=600):
        deadline = time.monotonic() + timeout
        while self.tip_height() != height:
            if self.proc.poll() is not None:
                raise SystemExit(f"quarvex exited with {self.proc.returncode}")
            if time.monotonic() > deadline:
                raise SystemExit(f"the index did not reach height {height}")
            time.sleep(0.1)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=120)
        self.log.close()
        return rc

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=60)
        self.log.close()


class ElectrumLoad(threading.Thread):
    """`n` Electrum connections served by one selector thread. Kinds, in
    turn: steady (a ping every few seconds, the reply awaited), slow (asks
    for many replies and reads them a little at a time), flapping
    (reconnects every few seconds) and garbage (sends a line that is not a
    request, is closed, and reconnects)."""

    KINDS = ("steady",) * 7 + ("slow", "flapping", "garbage")

    def __init__(self, port, n, counters):
        super().__init__(daemon=True)
        self.port = port
        self.n = n
        self.counters = counters
        self.sel = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.clients = []

    def open(self, c):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        except OSError:
            self.counters.add("electrum_connect_failed")
            c["sock"] = None
            c["next"] = time.monotonic() + 1
            return
        s.setblocking(False)
        c.update(sock=s, buf=b"", pending=0, born=time.monotonic(),
                 next=time.monotonic() + random.uniform(0, 3))
        self.sel.register(s, selectors.EVENT_READ, c)
        self.counters.add("electrum_connects")

    def close(self, c):
        if c.get("sock") is not None:
            self.sel.unregister(c["sock"])
            c["sock"].close()
            c["sock"] = None

    def send(self, c, data):
        try:
            c["sock"].send(data)
        except BlockingIOError:
            pass
        except OSError:
            self.counters.add("electrum_failed")
            self.close(c)

    def act(self, c, now):
        if c["sock"] is None:
            self.open(c)
            return
        kind = c["kind"]
        if kind == "flapping" and now - c["born"] > 5:
            self.close(c)
            self.open(c)
        elif kind == "garbage":
            self.send(c, b"\x00\xffnot json\n")
            self.counters.add("electrum_garbage_sent")
            c["next"] = now + 5
            return
        elif c["pending"] > 3 and now - c["sent_at"] > 30:
            self.counters.add("electrum_failed")  # no reply in 30 s
            self.close(c)
            self.open(c)
            return
        if c["sock"] is None:
            return
        burst = 200 if kind == "slow" else 1
        self.send(c, (b'{"id":1,"method":"server.banner"}\n' if kind == "slow" else PING) * burst)
        c["pending"] += burst
        c["sent_at"] = now
        c["next"] = now + random.uniform(2, 5)

    def run(self):
        for i in range(self.n):
            c = {"kind": self.KINDS[i % len(self.KINDS)], "sock": None, "sent_at": 0}
            self.clients.append(c)
            self.open(c)
        while not self.stopping.is_set():
            for key, _ in self.sel.select(timeout=0.2):
                c = key.data
                # Slow readers take 512 bytes per wake-up.
                size = 512 if c["kind"] == "slow" else 65536
                try:
                    data = c["sock"].recv(size)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    if c["kind"] != "garbage":
                        self.counters.add("electrum_closed_by_server")
                    self.close(c)
                    c["next"] = time.monotonic() + 0.5
                    continue
                c["buf"] += data
                lines = c["buf"].count(b"\n")
                if lines:
                    c["buf"] = c["buf"][c["buf"].rfind(b"\n") + 1:]
                    c["pending"] = max(0, c["pending"] - lines)
                    self.counters.add("electrum_replies", lines)
            now = time.monotonic()
            for c in self.clients:
                if now >= c["next"]:
                    self.act(c, now)
        for c in self.clients:
            self.close(c)


class RestLoad(threading.Thread):
    def __init__(self, server_ref, sim, counters):
        super().__init__(daemon=True)
        self.server_ref = server_ref
        self.sim = sim
        self.counters = counters
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            port = self.server_ref[0].rest
            h = self.sim.height()
            path = random.choice([
                "/blocks/tip/height", "/blocks/tip/hash", "/fee-estimates",
                f"/block-height/{random.randint(0, h)}", f"/blocks/{random.randint(0, h)}",
                f"/block/{self.sim.block_hash(random.randint(0, h))}/status"])
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as r:
                    r.read()
                self.counters.add("rest_served")
            except urllib.error.HTTPError as e:
                # A block replaced between the choice and the request is a
                # fair 404; anything else counts as failed.
                self.counters.add("rest_served" if e.code == 404 else "rest_failed")
            except OSError:
                self.counters.add("rest_failed")


class Miner(threading.Thread):
    def __init__(self, sim, block_secs, counters):
        super().__init__(daemon=True)
        self.sim = sim
        self.block_secs = block_secs
        self.counters = counters
        self.stopping = threading.Event()
        self.lock = threading.Lock()  # held around every change of the chain

    def churn(self):
        for _ in range(random.randint(1, 8)):
            try:
                self.sim.add_tx(n_outputs=random.randint(1, 3))
                self.counters.add("mempool_added")
            except ValueError:
                break
        pool = self.sim.mempool()
        if pool and random.random() < 0.3:
            try:
                self.sim.replace_tx(random.choice(pool), fee_rate=10)
                self.counters.add("mempool_replaced")
            except Exception:
                pass
        if pool and random.random() < 0.2:
            self.sim.evict(random.choice(pool))
            self.counters.add("mempool_evicted")

    def run(self):
        # Churn half-way between blocks; a block takes the mempool (or, now
        # and then, leaves it).
        while not self.stopping.wait(self.block_secs / 2):
            with self.lock:
                self.churn()
            if self.stopping.wait(self.block_secs / 2):
                break
            with self.lock:
                if random.random() < 0.15 and self.sim.height() > 110:
                    depth = random.randint(1, 3)
                    self.sim.reorg(depth, shape=Shape(txs=3), include_mempool=True)
                    self.counters.add(f"reorg_depth_{depth}")
                else:
                    self.sim.mine(1, shape=Shape(txs=random.randint(0, 20)),
                                  include_mempool=random.random() < 0.7)
                    self.counters.add("blocks")


def dump(build, db_dir):
    out = subprocess.run([os.path.join(build, "dump_index"),
                          os.path.join(db_dir, "regtest", "newindex")],
                         capture_output=True, text=True, timeout=600, check=True)
    rows = {"txstore": {}, "history": {}, "cache": {}}
    for line in out.stdout.splitlines():
        name, key, value = (line.split(" ") + [""])[:3]
        rows[name][key] = value
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--rest-threads", type=int, default=4)
    ap.add_argument("--block-secs", type=float, default=4)
    ap.add_argument("--faults", action="store_true")
    ap.add_argument("--cpus", default=None, help="pin the server (say 0-7)")
    opts = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="qv-soak-")
    node_dir = os.path.join(tmp, "node")
    datadir = os.path.join(node_dir, "regtest")
    os.makedirs(datadir)
    sim = Simulator(datadir=datadir, zmq="tcp://127.0.0.1:0", wall_clock=True, reuse=0.3).start()
    sim.mine(120, shape=Shape(txs=0))
    sim.mine(5, shape=Shape(txs=20, inputs=2, outputs=3))
    counters = Counters()
    db = os.path.join(tmp, "db")
    server = [Server(opts.build, sim, db, node_dir, opts.cpus, os.path.join(tmp, "soak.log"))]
    server[0].wait_height(sim.height())
    print(f"warm: indexed {sim.height()} blocks; work dir {tmp}", flush=True)

    miner = Miner(sim, opts.block_secs, counters)
    electrum = ElectrumLoad(server[0].electrum, opts.clients, counters)
    rest = [RestLoad(server, sim, counters) for _ in range(opts.rest_threads)]
    for t in [miner, electrum, *rest]:
        t.start()

    faults = []
    if opts.faults:
        total = opts.minutes * 60
        faults = [(total * 0.3, "node stopped for 30 s"), (total * 0.5, "cookie changed"),
                  (total * 0.7, "quarvex killed mid-block")]
    start = time.monotonic()
    next_report = start + 60
    minute = 0
    while time.monotonic() - start < opts.minutes * 60:
        time.sleep(1)
        now = time.monotonic() - start
        if faults and now >= faults[0][0]:
            _, what = faults.pop(0)
            print(f"fault: {what}", flush=True)
            if what.startswith("node stopped"):
                sim.refuse_connections(True)
                time.sleep(30)
                sim.refuse_connections(False)
            elif what.startswith("cookie"):
                sim.restart(new_cookie=True)
            else:
                with miner.lock:
                    sim.mine(1, shape=Shape(txs=200))
                    time.sleep(0.05)  # the notification is on its way
                    server[0].kill()
                server[0] = Server(opts.build, sim, db, node_dir, opts.cpus,
                                   os.path.join(tmp, "soak.log"))
                electrum.port = server[0].electrum
        if time.monotonic() >= next_report:
            minute += 1
            next_report += 60
            figures = {"minute": minute, **sample(server[0].proc.pid), **counters.snapshot()}
            print(json.dumps(figures), flush=True)

    miner.stopping.set()
    miner.join()
    electrum.stopping.set()
    for t in rest:
        t.stopping.set()
    electrum.join()
    for t in rest:
        t.join()
    height = sim.height()
    server[0].wait_height(height)
    served_ok = electrum_ok(server[0].electrum)
    rc = server[0].stop()

    fresh_db = os.path.join(tmp, "fresh")
    fresh = Server(opts.build, sim, fresh_db, node_dir, opts.cpus, os.path.join(tmp, "fresh.log"))
    fresh.wait_height(height)
    fresh.stop()
    sim.stop()
    soaked_rows, fresh_rows = dump(opts.build, db), dump(opts.build, fresh_db)
    missing = different = extra = 0
    for name in ("txstore", "history"):
        a, b = soaked_rows[name], fresh_rows[name]
        for k, v in b.items():
            if k not in a:
                missing += 1
            elif a[k] != v:
                different += 1
        extra += sum(1 for k in a if k not in b)
    result = {"height": height, "exit_status": rc, "served_after_faults": served_ok,
              "rows_missing": missing, "rows_different": different,
              "rows_of_replaced_blocks": extra, **counters.snapshot()}
    print(json.dumps(result), flush=True)
    ok = rc == 0 and served_ok and missing == 0 and different == 0
    if ok:
        shutil.rmtree(tmp, ignore_errors=True)
    else:
        print(f"kept {tmp} for a look", flush=True)
    sys.exit(0 if ok else 1)


def electrum_ok(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(PING)
            return s.recv(4096).startswith(b'{"id":1,"jsonrpc":"2.0","result":null}')
    except OSError:
        return False


if __name__ == "__main__":
    main()
