"""The Electrum server of the real binary: line framing, batches, the lines
that close a connection, clients that do not read or reset, the event log,
and the two ways the server ends (SIGTERM with many clients, a listener
that cannot bind)."""

import hashlib
import json
import re
import signal
import socket
import struct
import threading
import time

import pytest

from conftest import isolated_args, metric, parse_metrics, port_of, scrape, wait_for_port

PING = b'{"id":1,"method":"server.ping"}\n'
PING_REPLY = b'{"id":1,"jsonrpc":"2.0","result":null}\n'
MAX_LINE = 32 << 20


class Client:
    """A raw TCP client; reads give up after a generous wait."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError(self.buf)
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"

    def rest(self):
        """Everything until the server closes (a reset counts as the end)."""
        out, self.buf = self.buf, b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return out
            if not chunk:
                return out
            out += chunk

    def local(self):
        host, port = self.sock.getsockname()[:2]
        return host, port

    def close(self):
        self.sock.close()


def call(client, method, params=None, id=1):
    req = {"id": id, "method": method}
    if params is not None:
        req["params"] = params
    client.send(json.dumps(req).encode() + b"\n")
    return json.loads(client.line())


def gauges(mon):
    status, _, body = scrape(mon)
    assert status == 200
    samples = parse_metrics(body)
    return metric(samples, "electrum_clients"), metric(samples, "electrum_subscriptions")


def wait_for_gauges(mon, clients, subscriptions=0, timeout=20):
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        seen = gauges(mon)
        if seen == (clients, subscriptions):
            return
        time.sleep(0.05)
    pytest.fail(f"electrum gauges stayed at {seen}, wanted {(clients, subscriptions)}")


def start_server(quarvex, node, tmp_path, extra=()):
    args = isolated_args(tmp_path, node=node) + ["-vv", *extra]
    p = quarvex(args)
    p.wait_for_line(r"Electrum RPC server running on 127\.0\.0\.1:", timeout=60)
    return p, port_of(args, "--electrum-rpc-addr"), port_of(args, "--monitoring-addr")


@pytest.fixture
def server(quarvex, node, tmp_path):
    p, port, mon = start_server(quarvex, node, tmp_path)
    wait_for_port(mon)
    yield p, port, mon
    p.signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0


def test_framing_and_batches(server):
    p, port, mon = server
    two = PING + b'{"id":2,"method":"server.ping"}\n'
    two_replies = PING_REPLY + b'{"id":2,"jsonrpc":"2.0","result":null}\n'
    cases = [
        ("two in one write", [two], two_replies),
        ("a byte at a time", [bytes([b]) for b in two], two_replies),
        ("CRLF", [PING.replace(b"\n", b"\r\n")], PING_REPLY),
        ("last line without newline", [two[:-1]], two_replies),
    ]
    for name, writes, expected in cases:
        c = Client(port)
        for w in writes:
            c.send(w)
        c.sock.shutdown(socket.SHUT_WR)
        assert c.rest() == expected, name
        c.close()

    c = Client(port)
    batch = lambda n: ("[" + ",".join(
        json.dumps({"id": i, "method": "server.ping"}) for i in range(n)) + "]\n").encode()
    c.send(b"[]\n" + batch(20))
    assert c.line() == b"[]\n"
    replies = json.loads(c.line())
    assert [r["id"] for r in replies] == list(range(20))
    assert all(r == {"id": r["id"], "jsonrpc": "2.0", "result": None} for r in replies)
    c.send(batch(21))
    assert c.rest() == b""
    p.wait_for_line(r"connection handling failed: Error: Too many elements in batch requests 21 max:20")
    wait_for_gauges(mon, 0)

    c = Client(port)
    assert call(c, "server.version", ["electrum/4.3.4", "1.4"]) == {
        "id": 1, "jsonrpc": "2.0", "result": ["quarvex-vantaro 0.4.1", "1.4"]}
    assert call(c, "server.banner")["result"] == "Welcome to quarvex-vantaro 0.4.1"
    assert call(c, "server.peers.subscribe")["result"] == []
    assert call(c, "server.donation_address")["result"] is None


def test_each_main_loop_iteration_refreshes_every_client(server):
    p, port, mon = server
    clients = [Client(port) for _ in range(3)]
    for c in clients:
        c.send(PING)
        assert c.line() == PING_REPLY

    def refreshes():
        _, _, body = scrape(mon)
        return metric(parse_metrics(body), "electrum_rpc_count", method="periodic_update") or 0

    before = refreshes()
    p.signal(signal.SIGUSR1)  # the next iteration at once
    deadline = time.monotonic() + 20
    while refreshes() < before + 3:
        assert time.monotonic() < deadline, "no refresh after a main-loop iteration"
        time.sleep(0.05)
    # Nothing is subscribed, so nothing is written.
    clients[0].send(PING)
    assert clients[0].line() == PING_REPLY


@pytest.mark.parametrize("line,log", [
    (b"\n", r"connection handling failed: Error: invalid JSON format"),
    (b"{\"id\":1,\n", r"connection handling failed: Error: invalid JSON format"),
    (b"\xff\xfe\n", r"receiver failed: invalid UTF8: "),
    (b"\x16\x03\x01\x00\xa5\x01\x00\n", r"receiver failed: invalid request - maybe SSL-encrypted data\?: \[22, 3, 1, 0, 165, 1, 0\]"),
    (b'{"id":1,"method":"server.pong"}\n', r"connection handling failed: Error: unknown method server\.pong \[\]"),
    (b'{"method":"server.ping"}\n', r'connection handling failed: Error: invalid command: \{"method":"server\.ping"\}'),
    (None, rf"receiver failed: invalid request - line longer than {MAX_LINE} bytes"),
])
def test_lines_that_close_the_connection(server, line, log):
    p, port, mon = server
    c = Client(port)
    c.send(PING)
    assert c.line() == PING_REPLY
    if line is None:
        chunk = b" " * (1 << 20)
        try:
            for _ in range(MAX_LINE // len(chunk) + 2):
                c.send(chunk)
        except OSError:
            pass  # the server may close before all of it is written
    else:
        c.send(line)
    assert c.rest() == b""
    p.wait_for_line(log)
    wait_for_gauges(mon, 0)
    # The server serves on.
    d = Client(port)
    d.send(PING)
    assert d.line() == PING_REPLY


def test_a_client_that_does_not_read_holds_up_nobody(server):
    p, port, mon = server
    slow = Client(port, timeout=60)
    n = 2000
    slow.send(b"".join(json.dumps({"id": i, "method": "server.version"}).encode() + b"\n"
                       for i in range(n)))
    other = Client(port)
    other.send(PING)
    assert other.line() == PING_REPLY
    # Every reply comes, in order, once the slow client reads.
    ids = [json.loads(slow.line())["id"] for _ in range(n)]
    assert ids == list(range(n))
    slow.close()
    other.close()
    wait_for_gauges(mon, 0)


def test_a_client_reset_mid_reply(quarvex, node, tmp_path):
    # A command-line argument holds at most 128 KiB.
    p, port, mon = start_server(quarvex, node, tmp_path, ["--electrum-banner", "x" * 100_000])
    wait_for_port(mon)
    c = Client(port)
    # Far more reply bytes than the socket buffers hold.
    c.send(b'{"id":1,"method":"server.banner"}\n' * 500)
    c.sock.recv(1000)  # the first reply is on its way
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()  # a reset, not an orderly close
    p.wait_for_line(r"connection handling failed: Error: failed to send ")
    wait_for_gauges(mon, 0)
    d = Client(port)
    d.send(PING)
    assert d.line() == PING_REPLY
    p.signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0


def events_of(p, count, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = [l for l in p.stdout_lines if l]
        if len(lines) >= count:
            return [json.loads(l) for l in lines]
        time.sleep(0.05)
    pytest.fail(f"wanted {count} event lines, got:\n{p.stdout_text()}")


@pytest.mark.parametrize("flags", [
    [],
    ["--hide-json-rpc-logging-parameters"],
    ["--anonymize-json-rpc-logging-source-ip"],
])
def test_event_log(quarvex, node, tmp_path, flags):
    p, port, mon = start_server(quarvex, node, tmp_path, ["--enable-json-rpc-logging", *flags])
    c = Client(port)
    _, client_port = c.local()
    c.send(b'{ "method": "server.ping", "id": 7 }\n')
    assert c.line() == b'{"id":7,"jsonrpc":"2.0","result":null}\n'
    # Refused requests and methods not offered give no event.
    c.send(b'{"id":8,"method":"nope"}\n')
    assert c.rest() == b""
    events = events_of(p, 3)
    assert [e["event"] for e in events] == ["connection_established", "rpc_response", "connection_closed"]
    sources = [e["source"] for e in events]
    assert all(s == sources[0] for s in sources)
    assert sources[0]["port"] == client_port
    if "--anonymize-json-rpc-logging-source-ip" in flags:
        assert re.fullmatch(r"[0-9a-f]{64}", sources[0]["ip"])
        assert sources[0]["ip"] != hashlib.sha256(b"127.0.0.1").hexdigest()
    else:
        assert sources[0]["ip"] == "127.0.0.1"
    rpc = events[1]
    assert set(rpc) == {"duration_micros", "event", "id", "method", "params", "request_size",
                        "response_size", "source"}
    assert rpc["id"] == 7 and rpc["method"] == "server.ping"
    assert rpc["params"] == (None if "--hide-json-rpc-logging-parameters" in flags else [])
    assert rpc["request_size"] == 31 and rpc["response_size"] == 38
    assert isinstance(rpc["duration_micros"], int) and rpc["duration_micros"] >= 0
    p.signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0
    # Exactly one compact line per event, members in name order.
    raw = [l for l in p.stdout_lines if l]
    assert len(raw) == 3
    for line in raw:
        assert line == json.dumps(json.loads(line), separators=(",", ":"), sort_keys=True)


def test_anonymized_addresses_change_with_the_salt(quarvex, node, tmp_path):
    args = isolated_args(tmp_path, node=node) + [
        "-vv", "--enable-json-rpc-logging", "--anonymize-json-rpc-logging-source-ip"]
    p = quarvex(args, env={"SALT_ROTATION_INTERVAL_SECS": "1"})
    p.wait_for_line(r"Electrum RPC server running on", timeout=60)
    port = port_of(args, "--electrum-rpc-addr")

    def one_connection():
        c = Client(port)
        c.send(PING)
        assert c.line() == PING_REPLY
        return c

    first = one_connection()
    rotations = p.line_count()
    p.wait_for_line(r"INFO Salt rotated", start=rotations)
    p.wait_for_line(r"INFO Salt rotated", start=p.line_count())
    second = one_connection()
    first.close()
    second.close()
    events = events_of(p, 6)
    by_port = {}
    for e in events:
        by_port.setdefault(e["source"]["port"], set()).add(e["source"]["ip"])
    assert len(by_port) == 2
    ips = [next(iter(v)) for v in by_port.values()]
    # One digest for all events of a connection, another after a rotation.
    assert all(len(v) == 1 for v in by_port.values())
    assert ips[0] != ips[1]
    p.signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0


def test_no_event_log_unless_enabled(server):
    p, port, mon = server
    c = Client(port)
    c.send(PING)
    assert c.line() == PING_REPLY
    c.close()
    wait_for_gauges(mon, 0)
    assert p.stdout_text() == ""


def test_sigterm_with_many_clients_is_an_orderly_stop(quarvex, node, tmp_path):
    p, port, mon = start_server(quarvex, node, tmp_path, ["-v", "--electrum-banner", "y" * 100_000])
    wait_for_port(mon)
    clients = [Client(port) for _ in range(200)]
    # Some neither read nor send; some send a lot and never read.
    flooders = clients[:20]
    for c in flooders:
        c.sock.setblocking(False)
        try:
            c.sock.send(b'{"id":1,"method":"server.banner"}\n' * 1000)
        except BlockingIOError:
            pass
    for c in clients[20:40]:
        c.send(PING)
        assert c.line() == PING_REPLY
    wait_for_gauges(mon, 200)
    p.signal(signal.SIGTERM)
    # The clients that read nothing are cut off after the stop's grace
    # period; the wait is generous for a loaded machine.
    assert p.wait(timeout=60) == 0
    err = p.stderr_text()
    assert "INFO stopping server: Iterrupted by signal 15" in err
    assert "server failed" not in err
    # Every connection was closed before the process ended.
    assert sum("] shutting down connection" in l for l in p.stderr_lines) == 200
    assert sum("] disconnected peer" in l for l in p.stderr_lines) == 200


def test_a_listener_that_cannot_bind_is_the_failure_path(quarvex, node, tmp_path):
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    taken = holder.getsockname()[1]
    args = isolated_args(tmp_path, node=node)
    i = args.index("--electrum-rpc-addr")
    args[i + 1] = f"127.0.0.1:{taken}"
    p = quarvex(args)
    assert p.wait(timeout=60) == 1
    assert "cannot bind: Address already in use" in p.stderr_text()
    holder.close()
