"""The REST server's transport in the real binary, seen with curl and raw
sockets: exact headers, CORS, HEAD, keep-alive, pipelining, Expect:
100-continue, the bounds on heads and bodies, the Unix-domain socket with its
stale file, the drain at SIGTERM and the listener failures.

The answers here are the router's no-route 404 of paths that no route
takes; what is checked is how they travel.
"""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import arg_value, isolated_args, port_of, wait_for_port

CURL = "/usr/bin/curl"


def start_server(quarvex, node, tmp_path, extra=()):
    args = isolated_args(tmp_path, node=node) + ["-vv", *extra]
    q = quarvex(args)
    q.wait_for_line(r"REST server running on", timeout=60)
    return q, args


def curl(*args, timeout=30):
    out = subprocess.run([CURL, "-sS", *args], capture_output=True, timeout=timeout)
    return out


def raw_exchange(connect, data, until_close=True, timeout=20):
    """Sends `data` on a fresh connection and returns everything read until
    the server closes (or the time-out)."""
    s = connect()
    s.settimeout(timeout)
    s.sendall(data)
    chunks = []
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
            if not until_close:
                break
    except socket.timeout:
        pass
    s.close()
    return b"".join(chunks)


def tcp_connector(port):
    return lambda: socket.create_connection(("127.0.0.1", port), timeout=10)


def unix_connector(path):
    def connect():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        return s
    return connect


HEAD_RX = re.compile(
    rb"^HTTP/1\.1 404 Not Found\r\n"
    rb"content-type: text/plain\r\n"
    rb"content-length: (\d+)\r\n"
    rb"date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n"
    rb"connection: close\r\n\r\n")


def test_headers_cors_head_keepalive_pipelining(quarvex, node, tmp_path):
    q, args = start_server(quarvex, node, tmp_path, ["--cors", "https://explorer.example"])
    port = port_of(args, "--http-addr")
    wait_for_port(port)
    base = f"http://127.0.0.1:{port}"

    out = curl("-i", f"{base}/no/such/route")
    assert out.returncode == 0, out.stderr
    head, body = out.stdout.split(b"\r\n\r\n", 1)
    # Only lowercase names, in order; a failure carries no cache-control.
    assert [line.split(b":")[0] for line in head.split(b"\r\n")[1:]] == [
        b"content-type", b"access-control-allow-origin", b"content-length", b"date"]
    assert b"access-control-allow-origin: https://explorer.example\r\n" in head
    assert body == b'endpoint does not exist "/no/such/route"'
    q.wait_for_line(r'WARN HttpError\(404, "endpoint does not exist \\"/no/such/route\\""\)')

    # HEAD: a bodiless answer, and curl reuses the connection for the next.
    out = curl("-v", "-I", f"{base}/a", f"{base}/b")
    assert out.returncode == 0, out.stderr
    assert out.stdout.count(b"HTTP/1.1 404 Not Found") == 2
    assert b"Re-using existing connection" in out.stderr or b"Reusing existing connection" in out.stderr

    # Pipelined requests are answered in order on one connection; the last
    # asks to close.
    reply = raw_exchange(tcp_connector(port),
                         b"GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                         b"GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert reply.index(b'"/one"') < reply.index(b'"/two"')
    assert reply.count(b"HTTP/1.1 404") == 2

    # HTTP/1.0 closes after its answer.
    reply = raw_exchange(tcp_connector(port), b"GET /old HTTP/1.0\r\n\r\n")
    assert reply.startswith(b"HTTP/1.0 404 Not Found\r\n")


def test_expect_continue_large_targets_and_bounds(quarvex, node, tmp_path):
    q, args = start_server(quarvex, node, tmp_path)
    port = port_of(args, "--http-addr")
    wait_for_port(port)
    base = f"http://127.0.0.1:{port}"

    # curl sends Expect: 100-continue for a large body and waits for the
    # interim answer before sending it.
    body = tmp_path / "body.txt"
    body.write_bytes(b"ab" * (1 << 20))
    out = curl("-v", "-H", "Content-Type: text/plain", "--data-binary", f"@{body}", f"{base}/upload")
    assert out.returncode == 0, out.stderr
    assert b"Expect: 100-continue" in out.stderr
    assert b"HTTP/1.1 100 Continue" in out.stderr
    assert b"HTTP/1.1 404" in out.stderr

    # A 60 kB request target (as a 30 kB transaction in GET /broadcast's
    # query) is read whole.
    out = curl("-i", f"{base}/upload?tx={'ab' * 30000}")
    assert out.returncode == 0, out.stderr
    assert out.stdout.endswith(b'endpoint does not exist "/upload"')

    # Past 32 MiB a head or a declared body is refused and the connection
    # closed; the server serves on.
    reply = raw_exchange(tcp_connector(port),
                         b"POST /tx HTTP/1.1\r\ncontent-length: 33554433\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 413 Payload Too Large\r\n")
    reply = raw_exchange(tcp_connector(port),
                         b"GET /x?" + b"a" * (32 << 20) + b" HTTP/1.1\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 431 ")
    # Broken chunking: no answer, the connection closes.
    reply = raw_exchange(tcp_connector(port),
                         b"POST /tx HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
    assert reply == b""
    assert HEAD_RX.match(raw_exchange(tcp_connector(port), b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n"))


def test_unix_socket_replaces_a_stale_file_and_keeps_it_after_the_stop(quarvex, node, tmp_path, sock_dir):
    path = str(sock_dir / "rest.sock")
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(path)
    stale.close()
    q, args = start_server(quarvex, node, tmp_path, ["--http-socket-file", path])
    q.wait_for_line(r"REST server running on unix socket " + re.escape(path))
    deadline = time.monotonic() + 20
    while True:
        out = curl("--unix-socket", path, "-i", "http://localhost/no/such/route")
        if out.returncode == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(b"HTTP/1.1 404 Not Found\r\ncontent-type: text/plain\r\n")
    assert out.stdout.endswith(b'endpoint does not exist "/no/such/route"')
    # Nothing listens on the TCP address.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port_of(args, "--http-addr")), timeout=2)
    q.signal(signal.SIGTERM)
    assert q.wait() == 0
    assert os.path.exists(path)


def test_sigterm_drains_a_request_in_flight_then_exits_0(quarvex, node, tmp_path, sock_dir):
    # Over the Unix socket: a TCP port picked free can be taken by another
    # server at the same time, and with port reuse (which the REST listener
    # sets) the kernel would then share the connections between the two.
    path = str(sock_dir / "rest.sock")
    q, args = start_server(quarvex, node, tmp_path, ["--http-socket-file", path])
    connect = unix_connector(path)
    deadline = time.monotonic() + 20
    while True:
        try:
            idle = connect()
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    idle.settimeout(20)
    idle.sendall(b"GET /warm HTTP/1.1\r\n\r\n")
    assert idle.recv(65536).startswith(b"HTTP/1.1 404")
    busy = connect()
    busy.settimeout(20)
    busy.sendall(b"POST /upload HTTP/1.1\r\ncontent-length: 10\r\n\r\n01234")
    time.sleep(0.5)  # let the head arrive before the stop
    q.signal(signal.SIGTERM)
    q.wait_for_line(r"stopping server: Iterrupted by signal 15")
    # The idle connection is closed at once.
    assert idle.recv(65536) == b""
    # The request in flight is finished, answered and its connection closed.
    busy.sendall(b"56789GET /never HTTP/1.1\r\n\r\n")
    reply = b""
    while True:
        b = busy.recv(65536)
        if not b:
            break
        reply += b
    assert reply.startswith(b"HTTP/1.1 404 Not Found\r\n")
    assert b"\r\nconnection: close\r\n" in reply
    assert b'"/never"' not in reply
    assert q.wait() == 0
    q.wait_for_line(r"server stopped")


def test_sigterm_with_clients_stalled_mid_head_still_exits_0(quarvex, node, tmp_path, sock_dir):
    """A client that finishes its head after the stop began is answered
    and closed; one that never does is cut after the drain's grace time,
    and the process still ends with status 0."""
    path = str(sock_dir / "rest.sock")
    q, args = start_server(quarvex, node, tmp_path, ["--http-socket-file", path])
    connect = unix_connector(path)
    deadline = time.monotonic() + 20
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)
    late, stalled = connect(), connect()
    for s in (late, stalled):
        s.settimeout(90)
        s.sendall(b"GET /late HTTP/1.1\r\nHost: x\r\n")
    time.sleep(0.5)  # let the half heads arrive before the stop
    q.signal(signal.SIGTERM)
    q.wait_for_line(r"stopping server: Iterrupted by signal 15")
    late.sendall(b"\r\n")
    reply = raw_read_to_close(late)
    assert reply.startswith(b"HTTP/1.1 404 Not Found\r\n"), reply[:200]
    assert b"\r\nconnection: close\r\n" in reply
    assert raw_read_to_close(stalled) == b""
    assert q.wait(timeout=90) == 0
    q.wait_for_line(r"server stopped")


def raw_read_to_close(s):
    out = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
    except ConnectionResetError:
        pass
    return out


def test_listener_failures_end_the_process(quarvex, node, tmp_path, sock_dir):
    # A TCP address taken by another listener (without port reuse).
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    args = isolated_args(tmp_path, node=node)
    args[args.index("--http-addr") + 1] = f"127.0.0.1:{taken.getsockname()[1]}"
    q = quarvex(args)
    assert q.wait(timeout=60) == 1
    assert "cannot bind: Address already in use" in q.stderr_text()
    taken.close()

    # A regular file where the socket should be is left alone.
    path = sock_dir / "not-a-socket"
    path.write_text("keep")
    q = quarvex(isolated_args(tmp_path, node=node) + ["--http-socket-file", str(path)])
    assert q.wait(timeout=60) == 1
    assert "Server::bind_unix failed: Address already in use" in q.stderr_text()
    assert path.read_text() == "keep"

    # An empty path names no file (Linux would bind a socket no file
    # leads to): a bind failure.
    q = quarvex(isolated_args(tmp_path, node=node) + ["--http-socket-file", ""])
    assert q.wait(timeout=60) == 1
    assert "Server::bind_unix failed: empty path" in q.stderr_text()

    # A CORS value that cannot be a header value, before any listener.
    q = quarvex(isolated_args(tmp_path, node=node) + ["--cors", "a\x01b"])
    assert q.wait(timeout=60) == 1
    assert "invalid --cors value" in q.stderr_text()
