"""Shared helpers for end-to-end tests that run the real quarvex binary.

Fixtures:
  quarvex_bin  path of the binary (env QUARVEX_BIN, else the core build dir)
  dump_bin     the dump_index tool next to it (skips the test when absent)
  home         a temporary HOME, so nothing reads the user's ~/.bitcoin
  quarvex      a factory: quarvex(args, env=...) starts the binary and gives
               a QuarvexProcess; every process still running at the end of
               the test is killed.
  make_node    a factory: make_node(**Simulator kwargs) starts a regtest
               node simulator whose directory is tmp_path/node/regtest (the
               --daemon-dir of isolated_args); stopped at the end.
  node         make_node() with its defaults: a node at genesis.
  sock_dir     a new directory for Unix-domain sockets, outside tmp_path
               (see socket_dir); removed after the test.
  (autouse)    a passed test's tmp_path is removed after the test.

Functions:
  free_port()                  a TCP port nobody listens on right now, no
                               other test process was given, and outside
                               the kernel's range of source ports
  isolated_args(tmp, network, node)
                               arguments that keep every port, the database
                               and the node directory private to the test;
                               with `node`, its RPC address
  socket_dir()                 a new short directory for Unix-domain sockets
  run_quarvex(args, ...)       runs to completion, returns CompletedProcess
  start_fixture_node(tmp)      (simulator, home): the captured chain and
                               mempool served for a module's shared server
  start_genesis_node(tmp)      (simulator, home): the same with a node at
                               genesis
  dump(dump_bin, db_dir)       {db name: {key hex: value hex}} of an index
  scrape(port, ...)            (status, headers, body) of one HTTP request
  PeakMemory(pid)              with-block: growth of a process's peak
                               resident size (VmHWM) over the block
  parse_metrics(text)          {(name, frozenset(labels.items())): value}
"""

import atexit
import http.client
import os
import pathlib
import re
import shutil
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_BIN = os.path.join(REPO, "build", "quarvex")
TOOLS = os.path.join(REPO, "tools")


def binary_path():
    return os.environ.get("QUARVEX_BIN", DEFAULT_BIN)


@pytest.fixture(scope="session")
def quarvex_bin():
    path = binary_path()
    if not os.access(path, os.X_OK):
        pytest.skip(f"quarvex binary not found at {path}")
    return path


# The servers listen with SO_REUSEPORT, so two test processes that were
# handed the same free port would both bind it and share its clients. Every
# port handed out is claimed with a file that only one process can create,
# for as long as the run's lock directory lives; the claims of this process
# are dropped when it exits.
PORT_LOCK_DIR = os.environ.get(
    "QV_PORT_LOCK_DIR", os.path.join(tempfile.gettempdir(), f"quarvex-ports-{os.getuid()}"))
_claimed_ports = []


def _release_ports():
    for path in _claimed_ports:
        try:
            os.unlink(path)
        except OSError:
            pass


atexit.register(_release_ports)


def _unassigned_port_range():
    """Ports the kernel never hands out as the source port of an outgoing
    connection: those below (or above) its ephemeral range. A port taken
    from that range could be given to some connection of another test
    between the moment it is handed out and the moment its server binds."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    if low - 1 - 10000 >= 2000:
        return 10000, low - 1
    if 65535 - (high + 1) >= 2000:
        return high + 1, 65535
    return 1024, 65535


def free_port():
    os.makedirs(PORT_LOCK_DIR, exist_ok=True)
    low, high = _unassigned_port_range()
    for _ in range(1000):
        port = random.randint(low, high)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        path = os.path.join(PORT_LOCK_DIR, str(port))
        try:
            os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            continue
        _claimed_ports.append(path)
        return port
    raise RuntimeError(f"no free port left unclaimed under {PORT_LOCK_DIR}")


# RocksDB reserves about 1.1 times the write buffer on disk for each
# database's log as soon as it is written to, and keeps the reservation after
# a kill. At the default 256 MiB that is over 800 MiB a server, which a whole
# parallel test run multiplies into tens of GiB; the tests' chains are small.
TEST_WRITE_BUFFER_MB = "8"


def isolated_args(tmp_path, network="regtest", node=None):
    """Arguments under which a test's server shares nothing with others."""
    rpc = node.rpc_addr if node is not None else f"127.0.0.1:{free_port()}"
    return [
        "--network", network,
        "--db-dir", str(tmp_path / "db"),
        "--db-write-buffer-size-mb", TEST_WRITE_BUFFER_MB,
        "--daemon-dir", str(tmp_path / "node"),
        "--daemon-rpc-addr", rpc,
        "--electrum-rpc-addr", f"127.0.0.1:{free_port()}",
        "--http-addr", f"127.0.0.1:{free_port()}",
        "--monitoring-addr", f"127.0.0.1:{free_port()}",
    ]


def arg_value(args, flag):
    """The value given to `flag` in an argument list, or None."""
    for i, a in enumerate(args):
        if a == flag and i + 1 < len(args):
            return args[i + 1]
        if a.startswith(flag + "="):
            return a[len(flag) + 1:]
    return None


def port_of(args, flag):
    value = arg_value(args, flag)
    return int(value.rsplit(":", 1)[1]) if value else None


# A Unix-domain socket's path is at most 107 bytes, and tmp_path lies under
# the build directory, as deep as the checkout: sockets get a directory of
# their own under the temporary directory (under /tmp when even that is
# deep).
SOCKET_BASE_MAX = 48


def socket_dir():
    """A new, empty directory whose path leaves room for socket names
    (pathlib.Path); the caller removes it."""
    base = tempfile.gettempdir()
    if len(base) > SOCKET_BASE_MAX:
        base = "/tmp"
    return pathlib.Path(tempfile.mkdtemp(prefix="qv-sock-", dir=base))


@pytest.fixture
def sock_dir():
    path = socket_dir()
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.qv_passed = report.passed


@pytest.fixture(autouse=True)
def _remove_tmp_path_of_passed_test(request, tmp_path):
    """A passed test's directory (databases, node data) is removed once its
    processes are gone; a failed test's stays for a look."""
    yield
    if getattr(request.node, "qv_passed", False):
        shutil.rmtree(tmp_path, ignore_errors=True)


@pytest.fixture
def make_node(tmp_path):
    if TOOLS not in sys.path:
        sys.path.insert(0, TOOLS)
    from regtest_sim import Simulator

    started = []

    def start(**kwargs):
        datadir = tmp_path / "node" / "regtest"
        datadir.mkdir(parents=True, exist_ok=True)
        kwargs.setdefault("datadir", str(datadir))
        sim = Simulator(**kwargs).start()
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


def start_genesis_node(tmp, fixture=False):
    """For a module's shared server: a simulator at genesis whose directory
    is tmp/node/regtest (the --daemon-dir of isolated_args(tmp)), and an
    empty tmp/home; with `fixture`, the simulator serves the captured
    chain and its mempool instead. Returns (simulator, home); the caller
    stops the simulator."""
    if TOOLS not in sys.path:
        sys.path.insert(0, TOOLS)
    from regtest_sim import Simulator, fixture_dir

    network_dir = tmp / "node" / "regtest"
    network_dir.mkdir(parents=True)
    home_dir = tmp / "home"
    home_dir.mkdir()
    kwargs = {"fixture": fixture_dir()} if fixture else {}
    return Simulator(datadir=str(network_dir), **kwargs).start(), home_dir


def start_fixture_node(tmp):
    """start_genesis_node with the captured chain and mempool."""
    return start_genesis_node(tmp, fixture=True)


@pytest.fixture
def node(make_node):
    return make_node()


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


def base_env(home_dir, extra=None):
    env = dict(os.environ)
    env["HOME"] = str(home_dir)
    env.pop("SALT_ROTATION_INTERVAL_SECS", None)
    if extra:
        env.update(extra)
    return env


def run_quarvex(bin_path, args, home_dir, env=None, cwd=None, timeout=30):
    return subprocess.run([bin_path, *args], env=base_env(home_dir, env), cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


class QuarvexProcess:
    """A running quarvex whose stdout and stderr are collected as lines
    (stdout into the file `stdout_path` instead, when given). `prefix` is
    a command the binary runs under (a limit, another user)."""

    def __init__(self, bin_path, args, env, cwd, stdout_path=None, prefix=()):
        self.args = list(args)
        self._stdout_file = open(stdout_path, "wb") if stdout_path else None
        self.proc = subprocess.Popen([*prefix, bin_path, *args], env=env, cwd=cwd,
                                     stdout=self._stdout_file or subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if self._stdout_file:
            self._stdout_file.close()
        self._lock = threading.Condition()
        self.stderr_lines = []
        self.stdout_lines = []
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines), daemon=True),
        ]
        if not self._stdout_file:
            self._readers.append(
                threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout_lines), daemon=True))
        for t in self._readers:
            t.start()

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._lock:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._lock.notify_all()
        stream.close()

    @property
    def pid(self):
        return self.proc.pid

    def stderr_text(self):
        with self._lock:
            return "\n".join(self.stderr_lines)

    def stdout_text(self):
        with self._lock:
            return "\n".join(self.stdout_lines)

    def wait_for_line(self, pattern, timeout=20, stream="stderr", start=0):
        """Waits for a line matching the regex `pattern` (searched, not
        anchored) and returns its match; fails the test on timeout or exit."""
        rx = re.compile(pattern)
        lines = self.stderr_lines if stream == "stderr" else self.stdout_lines
        deadline = time.monotonic() + timeout
        seen = start
        with self._lock:
            while True:
                while seen < len(lines):
                    m = rx.search(lines[seen])
                    seen += 1
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and all(not t.is_alive() for t in self._readers)):
                    pytest.fail(f"no line matching {pattern!r} on {stream}; got:\n"
                                + "\n".join(lines))
                self._lock.wait(min(left, 0.1))

    def line_count(self, stream="stderr"):
        with self._lock:
            return len(self.stderr_lines if stream == "stderr" else self.stdout_lines)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=20):
        """Waits for the exit and the end of both streams; returns the status."""
        rc = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout=5)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture(scope="session")
def dump_bin(quarvex_bin):
    """The dump_index tool built next to the binary (opens an index read-only)."""
    path = os.environ.get("QV_DUMP_INDEX", os.path.join(os.path.dirname(quarvex_bin), "dump_index"))
    if not os.access(path, os.X_OK):
        pytest.skip(f"dump_index not found at {path}")
    return path


def dump(dump_bin, db_dir):
    """{db name: {key hex: value hex}} of the regtest index under db_dir."""
    out = subprocess.run([dump_bin, str(db_dir / "regtest" / "newindex")], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    rows = {"txstore": {}, "history": {}, "cache": {}}
    for line in out.stdout.splitlines():
        name, key, value = (line.split(" ") + [""])[:3]
        rows[name][key] = value
    return rows


@pytest.fixture
def quarvex(quarvex_bin, home, tmp_path):
    started = []

    def start(args, env=None, cwd=None):
        p = QuarvexProcess(quarvex_bin, args, base_env(home, env), cwd or tmp_path)
        started.append(p)
        return p

    yield start
    for p in started:
        p.kill()


def scrape(port, method="GET", path="/metrics", body=None, timeout=10, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, body=body)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read().decode()
    finally:
        conn.close()


def wait_for_port(port, timeout=20, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    pytest.fail(f"nothing listens on {host}:{port}")


_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse_metrics(text):
    """Samples of a text exposition: {(name, frozenset(labels)): float}."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = _SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = frozenset(_LABEL.findall(m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def metric(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())))


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


class PeakMemory:
    """The growth of a process's peak resident size over a block of code
    (`growth`), and of its resident size at the end of it (`held`)."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")  # resets the peak to the current resident size
        self.base = status_kib(self.pid, "VmRSS") * 1024
        return self

    def __exit__(self, *exc):
        self.growth = status_kib(self.pid, "VmHWM") * 1024 - self.base
        self.held = status_kib(self.pid, "VmRSS") * 1024 - self.base
        return False
