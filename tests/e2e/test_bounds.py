"""What one peer can make the real binary hold: on every listener (Electrum,
REST over TCP and over a Unix socket, metrics) and in the node-reply reader,
a peer sending an endless line or head, a huge declared body, or request
after request without reading the answers is cut off or held back, while
the server's resident memory stays within a bound and other clients are
served. Peers that go away mid-answer end only their own connection: the
process ignores SIGPIPE. A broadcast at the body bound costs about twice its
size, however long the JSON text that carries it to the node.

The memory checks read the kernel's peak resident size of the server
(VmHWM, reset through /proc/PID/clear_refs before each attack), so a short
peak between two samples cannot slip by.
"""

import os
import re
import shutil
import signal
import socket
import threading
import time

import pytest

from conftest import PeakMemory, QuarvexProcess, base_env, binary_path, free_port, isolated_args, \
    port_of, socket_dir, start_genesis_node, status_kib, wait_for_port


MiB = 1 << 20
LIMIT = 32 * MiB  # an Electrum line, a REST head or body
PING = b'{"id":1,"method":"server.ping"}\n'
PING_REPLY = b'{"id":1,"jsonrpc":"2.0","result":null}\n'


def send_until_blocked(sock, data, stall=2.0, cap=512 * MiB):
    """Sends `data` over and over until the peer has taken nothing for
    `stall` seconds (it stopped reading), or `cap` bytes. Returns the bytes
    sent."""
    sock.settimeout(stall)
    sent = 0
    chunk = data * max(1, (256 * 1024) // len(data))
    try:
        while sent < cap:
            sent += sock.send(chunk)
    except (socket.timeout, BlockingIOError):
        pass
    return sent


def read_to_end(sock, timeout=30):
    sock.settimeout(timeout)
    out = b""
    try:
        while True:
            b = sock.recv(65536)
            if not b:
                return out
            out += b
    except (ConnectionResetError, BrokenPipeError):
        return out


def send_ignoring_close(sock, data):
    """Sends what the peer takes; a peer that closes early is no failure."""
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def tcp(port):
    return lambda: socket.create_connection(("127.0.0.1", port), timeout=30)


def unix(path):
    def connect():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(30)
        s.connect(path)
        return s
    return connect


def http_get(connect, path="/blocks/tip/height"):
    s = connect()
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    reply = read_to_end(s)
    s.close()
    return reply


def electrum_ping(port):
    s = tcp(port)()
    s.sendall(PING)
    s.shutdown(socket.SHUT_WR)
    reply = read_to_end(s)
    s.close()
    return reply


class Servers:
    def __init__(self, tcp_server, unix_server, tcp_args, sock_path):
        self.main = tcp_server
        self.unix_server = unix_server
        self.electrum = port_of(tcp_args, "--electrum-rpc-addr")
        self.rest = port_of(tcp_args, "--http-addr")
        self.monitoring = port_of(tcp_args, "--monitoring-addr")
        self.sock_path = sock_path


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    """One node at genesis and two servers on it: REST over TCP (with the
    Electrum and metrics listeners) and REST over a Unix socket."""
    bin_path = binary_path()
    if not os.access(bin_path, os.X_OK):
        pytest.skip(f"quarvex binary not found at {bin_path}")
    tmp = tmp_path_factory.mktemp("bounds")
    sim, home = start_genesis_node(tmp)
    sockets = socket_dir()
    started = []
    try:
        tcp_args = isolated_args(tmp / "a", node=sim) + ["-vv"]
        tcp_args[tcp_args.index("--daemon-dir") + 1] = str(tmp / "node")
        a = QuarvexProcess(bin_path, tcp_args, base_env(home), str(tmp))
        started.append(a)
        sock_path = str(sockets / "rest.sock")
        unix_args = isolated_args(tmp / "b", node=sim) + ["-vv", "--http-socket-file", sock_path]
        unix_args[unix_args.index("--daemon-dir") + 1] = str(tmp / "node")
        b = QuarvexProcess(bin_path, unix_args, base_env(home), str(tmp))
        started.append(b)
        a.wait_for_line(r"Electrum RPC server running on", timeout=60)
        a.wait_for_line(r"REST server running on 127\.0\.0\.1:", timeout=60)
        b.wait_for_line(r"REST server running on unix socket", timeout=60)
        s = Servers(a, b, tcp_args, sock_path)
        wait_for_port(s.monitoring)
        yield s
        for p in started:
            p.signal(signal.SIGTERM)
        for p in started:
            assert p.wait(timeout=60) == 0, p.stderr_text()[-3000:]
    finally:
        for p in started:
            p.kill()
        sim.stop()
        shutil.rmtree(sockets, ignore_errors=True)


def test_sigpipe_is_ignored(servers):
    for p in (servers.main, servers.unix_server):
        with open(f"/proc/{p.pid}/status") as f:
            ignored = int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", f.read(), re.M).group(1), 16)
        assert ignored & (1 << (signal.SIGPIPE - 1))


# ---- Electrum ---------------------------------------------------------------

def test_electrum_endless_line_is_cut_at_its_bound(servers):
    p = servers.main
    s = tcp(servers.electrum)()
    with PeakMemory(p.pid) as mem:
        send_ignoring_close(s, b" " * (LIMIT + 16 * MiB))
        assert read_to_end(s) == b""
    s.close()
    p.wait_for_line(rf"receiver failed: invalid request - line longer than {LIMIT} bytes")
    # The line's buffer, grown by doubling, and the socket buffers.
    assert mem.growth < 3 * LIMIT, mem.growth
    assert electrum_ping(servers.electrum) == PING_REPLY


def test_electrum_client_that_never_reads_is_held_back(servers):
    p = servers.main
    s = tcp(servers.electrum)()
    with PeakMemory(p.pid) as mem:
        sent = send_until_blocked(s, b'{"id":7,"method":"server.version","params":[]}\n')
        # Others are served while it is stuck.
        assert electrum_ping(servers.electrum) == PING_REPLY
    # The reader stopped taking lines once the connection's queue was full.
    assert sent < 64 * MiB, sent
    assert mem.growth < 32 * MiB, mem.growth
    s.close()


# ---- REST, over TCP and over the Unix socket --------------------------------

@pytest.fixture(params=["tcp", "unix"])
def rest(request, servers):
    if request.param == "tcp":
        return servers.main, tcp(servers.rest)
    return servers.unix_server, unix(servers.sock_path)


def test_rest_endless_head_is_refused_at_its_bound(rest):
    p, connect = rest
    s = connect()
    with PeakMemory(p.pid) as mem:
        s.sendall(b"GET /blocks/tip/height HTTP/1.1\r\n")
        send_ignoring_close(s, b"X-Pad: " + b"a" * (LIMIT + 16 * MiB))
        reply = read_to_end(s)
    s.close()
    assert reply.startswith(b"HTTP/1.1 431 "), reply[:200]
    assert mem.growth < 3 * LIMIT, mem.growth
    assert http_get(connect).startswith(b"HTTP/1.1 200 ")


def test_rest_huge_declared_body_is_refused_before_it_is_read(rest):
    p, connect = rest
    s = connect()
    with PeakMemory(p.pid) as mem:
        s.sendall(b"POST /tx HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n")
        send_ignoring_close(s, b"ab" * (8 * MiB))
        reply = read_to_end(s)
    s.close()
    assert reply.startswith(b"HTTP/1.1 413 Payload Too Large\r\n"), reply[:200]
    assert mem.growth < 2 * LIMIT, mem.growth
    # A body declared within the bound but never finished holds only
    # what came; the server answers others meanwhile.
    s = connect()
    s.sendall(b"POST /tx HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n" + b"ab" * MiB)
    assert http_get(connect).startswith(b"HTTP/1.1 200 ")
    s.close()


def test_rest_targets_without_a_slash_are_answered_404_and_the_server_serves_on(rest):
    p, connect = rest
    for target in (b"x", b"*", b"mempool"):
        s = connect()
        s.sendall(b"GET " + target + b" HTTP/1.0\r\n\r\n")
        reply = read_to_end(s)
        s.close()
        assert reply.startswith(b"HTTP/1.0 404 Not Found\r\n"), reply[:200]
        assert reply.endswith(b'endpoint does not exist "' + target + b'"'), reply[-200:]
    assert http_get(connect).startswith(b"HTTP/1.1 200 ")
    assert p.proc.poll() is None


def test_rest_path_of_slashes_at_the_head_bound_costs_about_twice_its_size(rest):
    """A head's worth of "/" is split five pieces deep, answered with the
    404 that names it, and logged as 1 KiB of it with its length."""
    p, connect = rest
    path = b"/" * (LIMIT - 64)
    log_before = len(p.stderr_text())
    s = connect()
    with PeakMemory(p.pid) as mem:
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nConnection: close\r\n\r\n")
        reply = read_to_end(s)
    s.close()
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 404 Not Found\r\n"), head[:200]
    assert body == b'endpoint does not exist "' + path + b'"'
    # The head in its read buffer and its target copied out, then the
    # target and the answer.
    assert mem.growth < 2.5 * len(path), mem.growth
    p.wait_for_line(r"INFO handle GET /{1024}\.\.\. \(%d bytes\)$" % len(path))
    p.wait_for_line(r'WARN HttpError\(404, "endpoint does not exist \\"/{999}"\.\.\. \(%d bytes\)\)$'
                    % (len(path) + 26))
    assert len(p.stderr_text()) - log_before < 8192
    assert http_get(connect).startswith(b"HTTP/1.1 200 ")


def test_rest_idle_connections_keep_no_answer_and_no_grown_buffer(rest):
    """Four connections each send a head near the bound and read its
    answer of the same size, then stay open and idle: what they hold is
    given back."""
    p, connect = rest
    path = b"/" * (LIMIT - 64)
    before = status_kib(p.pid, "VmRSS") * 1024
    idle = []
    with PeakMemory(p.pid) as mem:
        for _ in range(4):
            s = connect()
            s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(65536)
            head, _, body = head.partition(b"\r\n\r\n")
            length = int(re.search(rb"content-length: (\d+)", head).group(1))
            while len(body) < length:
                body += s.recv(1 << 20)
            assert body.endswith(path + b'"')
            idle.append(s)
    # One exchange at a time: the peak is one request's, not four.
    assert mem.growth < 2.5 * len(path), mem.growth
    # Four idle connections hold less than one answer between them.
    held = status_kib(p.pid, "VmRSS") * 1024 - before
    assert held < LIMIT, held
    for s in idle:
        s.sendall(b"GET /blocks/tip/height HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert read_to_end(s).startswith(b"HTTP/1.1 200 ")
        s.close()


def test_rest_broadcast_of_control_bytes_at_the_body_bound_costs_about_twice_its_size(servers):
    """Every control byte is six bytes of the JSON text the node gets, yet
    the request to the node is written in bounded pieces: what the broadcast
    holds is the body and the one copy of it handed to the node client."""
    p = servers.main
    body = b"\x01" * LIMIT
    s = tcp(servers.rest)()
    with PeakMemory(p.pid) as mem:
        s.sendall(b"POST /tx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        reply = read_to_end(s, timeout=120)
    s.close()
    head, _, text = reply.partition(b"\r\n\r\n")
    # The node read the whole text, found it no transaction and said so.
    assert head.startswith(b"HTTP/1.1 400 "), head[:200]
    assert text == b"sendrawtransaction RPC error -22: TX decode failed. " \
        b"Make sure the tx has at least one input.", text[:200]
    assert mem.growth < 2.5 * LIMIT, mem.growth
    assert http_get(tcp(servers.rest)).startswith(b"HTTP/1.1 200 ")


def test_rest_client_that_never_reads_is_held_back(rest):
    p, connect = rest
    s = connect()
    with PeakMemory(p.pid) as mem:
        sent = send_until_blocked(s, b"GET /blocks/tip/height HTTP/1.1\r\nHost: x\r\n\r\n")
        assert http_get(connect).startswith(b"HTTP/1.1 200 ")
    assert sent < 64 * MiB, sent
    assert mem.growth < 32 * MiB, mem.growth
    s.close()


# ---- metrics ----------------------------------------------------------------

def test_metrics_listener_bounds(servers):
    p = servers.main
    connect = tcp(servers.monitoring)
    with PeakMemory(p.pid) as mem:
        # An endless head: cut off without an answer.
        s = connect()
        send_ignoring_close(s, b"GET /metrics HTTP/1.1\r\nX-Pad: " + b"a" * (8 * MiB))
        assert read_to_end(s) == b""
        s.close()
        # A huge declared body: answered, then closed; the body is not read.
        s = connect()
        s.sendall(b"POST /metrics HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n")
        send_ignoring_close(s, b"ab" * (4 * MiB))
        reply = read_to_end(s)
        s.close()
        assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
        assert b"connection: close\r\n" in reply
        # Request after request, never read.
        s = connect()
        sent = send_until_blocked(s, b"GET /metrics HTTP/1.1\r\n\r\n")
        assert http_get(connect, "/metrics").startswith(b"HTTP/1.1 200 OK\r\n")
        s.close()
    assert sent < 64 * MiB, sent
    assert mem.growth < 32 * MiB, mem.growth


# ---- peers that go away mid-answer -----------------------------------------

def test_peers_gone_mid_answer_end_only_their_connection(servers):
    """Far more answer bytes than the socket buffers hold are requested, and
    the peer closes without reading them: the server's next writes to it
    fail (EPIPE or a reset), which ends that connection alone."""
    import struct
    cases = [
        (servers.electrum, b'{"id":1,"method":"server.version","params":[]}\n' * 20000),
        (servers.rest, b"GET /blocks/tip/height HTTP/1.1\r\nHost: x\r\n\r\n" * 20000),
        (servers.monitoring, b"GET /metrics HTTP/1.1\r\n\r\n" * 2000),
    ]
    for port, requests in cases:
        for linger in (False, True):
            s = tcp(port)()
            send_until_blocked(s, requests, stall=0.5, cap=len(requests))
            s.recv(100)
            if linger:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
    assert electrum_ping(servers.electrum) == PING_REPLY
    assert http_get(tcp(servers.rest)).startswith(b"HTTP/1.1 200 ")
    assert http_get(tcp(servers.monitoring), "/metrics").startswith(b"HTTP/1.1 200 OK\r\n")
    assert servers.main.proc.poll() is None


# ---- the node-reply reader --------------------------------------------------

class HostileNode:
    """A node that answers each connection's first request with the next
    reply of `replies` (a generator function writing to the socket), then
    closes; once they are used up, it closes every connection at once."""

    def __init__(self, replies):
        self.replies = list(replies)
        self.sent = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.port = free_port()
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(8)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            with c:
                if not self.replies:
                    continue
                reply = self.replies.pop(0)
                c.settimeout(30)
                head = b""
                while b"\n\n" not in head:
                    b = c.recv(65536)
                    if not b:
                        break
                    head += b
                sent = 0
                try:
                    for chunk in reply():
                        c.sendall(chunk)
                        sent += len(chunk)
                except (BrokenPipeError, ConnectionResetError, socket.timeout):
                    pass
                self.sent.append(sent)

    def close(self):
        self.listener.close()


def endless(prefix, piece):
    def gen():
        yield prefix
        block = piece * max(1, MiB // len(piece))
        for _ in range(2048):  # 2 GiB at most: far past any bound
            yield block
    return gen


def test_node_reply_reader_bounds(tmp_path, home):
    bin_path = binary_path()
    if not os.access(bin_path, os.X_OK):
        pytest.skip(f"quarvex binary not found at {bin_path}")
    node = HostileNode([
        # A head that never ends.
        endless(b"HTTP/1.1 200 OK\r\n", b"X-Pad: aaaaaaaaaaaaaaaa\r\n"),
        # A body far longer than any reply, under a matching Content-Length.
        endless(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n", b"a"),
    ])
    try:
        args = isolated_args(tmp_path) + ["-vv", "--cookie", "u:p"]
        args[args.index("--daemon-rpc-addr") + 1] = f"127.0.0.1:{node.port}"
        p = QuarvexProcess(bin_path, args, base_env(home), str(tmp_path))
        try:
            p.wait_for_line(r"reconnecting to bitcoind: .*reply head longer than 1048576 bytes",
                            timeout=60)
            p.wait_for_line(r"^Caused by: line longer than 268435456 bytes$", timeout=60)
            # The whole run's peak: the reply line's buffer (256 MiB, grown
            # by doubling) is the most one reply can make it hold.
            peak = status_kib(p.pid, "VmHWM") * 1024
            assert peak < 900 * MiB, peak
            deadline = time.monotonic() + 30
            while len(node.sent) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert node.sent[0] < 64 * MiB, node.sent
            assert node.sent[1] < 300 * MiB, node.sent
            assert p.proc.poll() is None
        finally:
            p.kill()
    finally:
        node.close()
