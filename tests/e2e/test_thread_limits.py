"""The real binary under a low thread limit: the Electrum server takes no
more connections than the limit leaves room for beside what the index
updates and the other servers need (it says how many at start-up, and
closes one over the bound at once with a warning); the server indexes a
new block while every connection it takes is open and serves those it
kept; and when something else has taken every thread the limit allows,
an index update fails without ending the process and the next one, once
threads are free again, indexes the block.

RLIMIT_NPROC binds neither root nor a process with CAP_SYS_RESOURCE, so
the server runs as a user of its own (setpriv) under prlimit's limit,
which also binds every other process of that user: the thread hog of
the last part is one.
"""

import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import QuarvexProcess, binary_path, free_port, scrape

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools"))

from regtest_sim import Simulator  # noqa: E402

PING = b'{"id":1,"method":"server.ping"}\n'
PING_REPLY = b'{"id":1,"jsonrpc":"2.0","result":null}\n'
BOUND_LINE = (r"Electrum connections are bounded at (\d+) by the thread limits \((\d+) more threads may "
              r"start under (.+) with (\d+) in use; (\d+) are kept")
# The connections the limit is chosen to leave room for.
KEPT = 4

# Holds every thread the limit still allows until its input closes.
HOG = """
import sys, threading
stop = threading.Event()
n = 0
try:
    while True:
        threading.Thread(target=stop.wait, daemon=True).start()
        n += 1
except RuntimeError:
    pass
print(n, flush=True)
sys.stdin.read()
"""


def tools_missing():
    return [t for t in ("setpriv", "prlimit") if shutil.which(t) is None]


pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0,
                       reason="running the server as a user of its own under a thread limit needs root "
                              "(the limit does not bind root itself)"),
    pytest.mark.skipif(bool(tools_missing()), reason=f"missing {', '.join(tools_missing())}"),
]


class Sandbox:
    """A directory the server's user owns, with a copy of the binary (the
    build tree may be out of that user's reach), and that user's id."""

    def __init__(self):
        self.uid = 40000 + os.getpid() % 20000
        self.dir = tempfile.mkdtemp(prefix="quarvex-threads-")
        os.chmod(self.dir, 0o755)
        self.bin = os.path.join(self.dir, "quarvex")
        shutil.copy2(binary_path(), self.bin)
        os.chmod(self.bin, 0o755)
        for sub in ("db", "home", "node"):
            os.mkdir(os.path.join(self.dir, sub))
            os.chown(os.path.join(self.dir, sub), self.uid, self.uid)

    def prefix(self, nproc):
        return ["prlimit", f"--nproc={nproc}:{nproc}", "setpriv", f"--reuid={self.uid}", f"--regid={self.uid}",
                "--clear-groups", "--"]

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def sandbox():
    if not os.access(binary_path(), os.X_OK):
        pytest.skip(f"quarvex binary not found at {binary_path()}")
    s = Sandbox()
    yield s
    s.remove()


def start(sandbox, sim, nproc):
    ports = {"electrum": free_port(), "rest": free_port(), "monitoring": free_port()}
    args = ["--network", "regtest", "--db-dir", os.path.join(sandbox.dir, "db"),
            "--db-write-buffer-size-mb", "8", "--daemon-dir", os.path.join(sandbox.dir, "node"),
            "--daemon-rpc-addr", sim.rpc_addr, "--cookie", "u:p", "--jsonrpc-import",
            "--electrum-rpc-addr", f"127.0.0.1:{ports['electrum']}",
            "--http-addr", f"127.0.0.1:{ports['rest']}",
            "--monitoring-addr", f"127.0.0.1:{ports['monitoring']}", "-vv"]
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(sandbox.dir, "home")}
    for k in ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    p = QuarvexProcess(sandbox.bin, args, env, sandbox.dir, prefix=sandbox.prefix(nproc))
    p.ports = ports
    return p


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    return s


def ping(s):
    """The reply to a ping; what came before the end when the server closed
    the connection (a close with the ping unread resets it)."""
    got = b""
    try:
        s.sendall(PING)
        while not got.endswith(b"\n"):
            b = s.recv(4096)
            if not b:
                break
            got += b
    except (BrokenPipeError, ConnectionResetError):
        pass
    return got


def tip_height(p):
    status, _, body = scrape(p.ports["rest"], path="/blocks/tip/height")
    return int(body) if status == 200 else None


def wait_for_height(p, height, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        p.signal(signal.SIGUSR1)
        if tip_height(p) == height:
            return
        time.sleep(0.2)
    pytest.fail(f"the index did not reach height {height}; log:\n" + p.stderr_text()[-4000:])


def test_connections_are_bounded_and_index_updates_survive_a_thread_shortage(sandbox):
    sim = Simulator(user="u", password="p").start()
    procs = []
    try:
        sim.mine(3)
        # A first run under a limit that binds nothing shows how many
        # threads the server runs and how many it keeps; the second leaves
        # room for KEPT connections beside them.
        hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
        first = start(sandbox, sim, 100000 if hard == resource.RLIM_INFINITY else min(hard, 100000))
        procs.append(first)
        kept = int(first.wait_for_line(BOUND_LINE, timeout=120).group(5))
        first.wait_for_line(r"Electrum RPC server running on", timeout=60)
        time.sleep(1)  # the REST server's workers start on a thread of its own
        with open(f"/proc/{first.pid}/status") as f:
            running = int(re.search(r"^Threads:\s*(\d+)", f.read(), re.M).group(1))
        first.signal(signal.SIGTERM)
        assert first.wait(timeout=60) == 0, first.stderr_text()[-3000:]

        limit = running + kept + 2 * KEPT
        p = start(sandbox, sim, limit)
        procs.append(p)
        m = p.wait_for_line(BOUND_LINE, timeout=120)
        assert m.group(3).startswith("RLIMIT_NPROC"), m.group(0)
        bound = int(m.group(1))
        # Measured before the Electrum server's own threads ran, and perhaps
        # before all of the REST server's: the bound can only be higher.
        assert bound >= KEPT, m.group(0)
        p.wait_for_line(r"Electrum RPC server running on", timeout=60)
        wait_for_height(p, 3)

        port = p.ports["electrum"]
        kept_clients = []
        for _ in range(bound):
            c = connect(port)
            assert ping(c) == PING_REPLY
            kept_clients.append(c)
        # Over the bound: closed at once, without a reply.
        for _ in range(3):
            c = connect(port)
            assert ping(c) == b""
            c.close()
        p.wait_for_line(rf"closing the connection: {bound} Electrum connections are open, as many as the "
                        r"thread limits leave room for")

        # A block is indexed with every connection open.
        sim.mine(1)
        wait_for_height(p, 4)
        for c in kept_clients:
            assert ping(c) == PING_REPLY

        # Something else of the same user takes every thread left.
        hog = subprocess.Popen([*sandbox.prefix(limit), sys.executable, "-c", HOG],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=sandbox.dir)
        try:
            assert int(hog.stdout.readline()) >= 0
            sim.mine(1)
            mark = p.line_count()
            p.signal(signal.SIGUSR1)
            p.wait_for_line(r"WARN index update failed: .*cannot start thread .*; trying again at the next "
                            r"iteration", timeout=60, start=mark)
            assert p.proc.poll() is None
            assert tip_height(p) == 4
            for c in kept_clients:
                assert ping(c) == PING_REPLY
        finally:
            hog.stdin.close()
            hog.wait(timeout=30)
        # Threads are free again: the next iteration indexes the block.
        wait_for_height(p, 5)
        for c in kept_clients:
            assert ping(c) == PING_REPLY
            c.close()
        p.signal(signal.SIGTERM)
        assert p.wait(timeout=60) == 0, p.stderr_text()[-3000:]
        assert not re.search(r"server failed|fatal|panicked", p.stderr_text())
    finally:
        for q in procs:
            q.kill()
        sim.stop()
