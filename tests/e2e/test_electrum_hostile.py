"""Electrum clients that mean harm, against the real binary.

Memory: one request line of any shape, up to the line bound of 32 MiB,
adds at most 100 MiB to the server's peak resident size (VmHWM, reset
before each attack); ten clients sending such lines at once add at most
1 GiB while other clients are answered; a client that sends without
reading holds at most 64 MiB; and no log line shows more than a KiB of
what a client sent. The event log is on, so the lines are also written
out whole as events.
"""

import os
import socket
import threading
import time

import pytest

from conftest import PeakMemory, QuarvexProcess, base_env, binary_path, isolated_args, port_of, \
    start_genesis_node, status_kib

MiB = 1 << 20
LINE = 32 * MiB - 1  # the longest line taken, without its newline
PING = b'{"id":1,"method":"server.ping"}\n'
PING_REPLY = b'{"id":1,"jsonrpc":"2.0","result":null}\n'


def filled(head, unit, tail, size=LINE):
    """head + unit repeated + tail, as close to `size` bytes as units allow."""
    return head + unit * ((size - len(head) - len(tail)) // len(unit)) + tail


# Each shape makes the server build something else of a line: an array of
# 16 million elements, as many values in the parameters, one string as
# long as the line in each place a string can stand (and one with an
# escape at its end, which makes it come in parts), a huge echo, and the
# longest transaction a broadcast takes.
SHAPES = {
    "batch of zeros": lambda: filled(b"[", b"0,", b"0]"),
    "parameters of zeros": lambda: filled(b'{"id":1,"method":"server.ping","params":[', b"0,", b"0]}"),
    "long id, echoed": lambda: filled(b'{"id":"', b"x", b'","method":"server.ping"}'),
    "long parameter": lambda: filled(b'{"id":1,"method":"server.ping","params":["', b"x", b'"]}'),
    "long parameter ending in an escape": lambda: filled(
        b'{"id":1,"method":"server.ping","params":["', b"x", b'\\n"]}'),
    "escapes": lambda: filled(b'{"id":1,"method":"server.ping","params":["', b"\\u00e9", b'"]}'),
    "long key": lambda: filled(b'{"id":1,"method":"server.ping","params":[{"', b"k", b'":1}]}'),
    "long method name": lambda: filled(b'{"id":1,"method":"', b"m", b'"}'),
    "long number": lambda: filled(b'{"id":1', b"1", b',"method":"server.ping"}'),
    "deep nesting": lambda: filled(b"", b"[", b""),
    "batch of long ids, echoed": lambda: b"[" + b",".join(
        [b'{"id":"' + b"x" * (LINE // 20 - 40) + b'","method":"server.ping"}'] * 20) + b"]",
    "broadcast of a line": lambda: filled(
        b'{"id":1,"method":"blockchain.transaction.broadcast","params":["', b"00", b'"]}'),
    "broadcast of the longest transaction": lambda: (
        b'{"id":1,"method":"blockchain.transaction.broadcast","params":["' + b"00" * 4000000 + b'"]}'),
}


def exchange(port, data):
    """Sends one line and half-closes; returns what came back until the end."""
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    out = b""
    try:
        s.sendall(data + b"\n")
        s.shutdown(socket.SHUT_WR)
        while True:
            b = s.recv(MiB)
            if not b:
                break
            out += b
    except (BrokenPipeError, ConnectionResetError):
        pass
    finally:
        s.close()
    return out


def ping(port):
    return exchange(port, PING[:-1])


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    bin_path = binary_path()
    if not os.access(bin_path, os.X_OK):
        pytest.skip(f"quarvex binary not found at {bin_path}")
    tmp = tmp_path_factory.mktemp("hostile")
    sim, home = start_genesis_node(tmp)
    args = isolated_args(tmp, node=sim) + ["-vv", "--enable-json-rpc-logging"]
    p = QuarvexProcess(bin_path, args, base_env(home), str(tmp), stdout_path=str(tmp / "events.jsonl"))
    try:
        p.wait_for_line(r"Electrum RPC server running on", timeout=60)
        p.port = port_of(args, "--electrum-rpc-addr")
        assert ping(p.port) == PING_REPLY
        yield p
        p.signal(15)
        assert p.wait(timeout=60) == 0, p.stderr_text()[-3000:]
    finally:
        p.kill()
        sim.stop()


@pytest.mark.parametrize("shape", list(SHAPES))
def test_one_line_of_any_shape_costs_a_bounded_multiple_of_its_size(server, shape):
    line = SHAPES[shape]()
    assert len(line) <= LINE
    logged = server.line_count()
    with PeakMemory(server.pid) as mem:
        reply = exchange(server.port, line)
    assert mem.growth <= 100 * MiB, (shape, mem.growth / MiB)
    # Answered or refused, as the shape asks: an echo is answered whole.
    if b"echoed" in shape.encode():
        assert len(reply) > LINE - 100 * 20
    assert ping(server.port) == PING_REPLY
    new = server.stderr_lines[logged:]
    assert new, "nothing was logged"
    assert max(len(x) for x in new) < 4096, max(new, key=len)[:300]


def test_ten_clients_at_once_cost_a_bounded_total_and_others_are_answered(server):
    lines = [SHAPES[s]() for s in ("long id, echoed", "long parameter", "batch of zeros", "long key")]
    replies = []
    answered = []
    with PeakMemory(server.pid) as mem:
        senders = [threading.Thread(target=lambda d=lines[i % len(lines)]: replies.append(exchange(server.port, d)))
                   for i in range(10)]
        for t in senders:
            t.start()
        # Another client, meanwhile.
        while any(t.is_alive() for t in senders):
            answered.append(ping(server.port) == PING_REPLY)
            time.sleep(0.05)
        for t in senders:
            t.join()
    assert len(replies) == 10
    assert mem.growth <= 1024 * MiB, mem.growth / MiB
    assert answered and all(answered)


def test_a_client_that_does_not_read_holds_a_bounded_part_of_what_it_sends(server):
    # Each reply echoes an id of 6 MiB: the first one to be written fills
    # the socket, and the lines pile up behind it.
    line = filled(b'{"id":"', b"i", b'","method":"server.ping"}\n', 6 * MiB)
    s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    sent = 0
    with PeakMemory(server.pid) as mem:
        s.settimeout(2)
        try:
            while sent < 512 * MiB:
                sent += s.send(line[sent % len(line):])
        except (socket.timeout, BlockingIOError):
            pass
        # What the server holds once it stopped taking more.
        time.sleep(0.5)
        held = status_kib(server.pid, "VmRSS") * 1024 - mem.base
        assert ping(server.port) == PING_REPLY
    s.close()
    # The queue's bytes, the line being read and the kernel's socket
    # buffers; nothing like the 32 MiB lines of ten messages.
    assert sent < 64 * MiB + 16 * MiB, sent / MiB
    assert held <= 64 * MiB, held / MiB
    assert mem.growth <= 100 * MiB, mem.growth / MiB
