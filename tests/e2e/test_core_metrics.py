"""The monitoring endpoint of the real binary."""

import http.client
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import isolated_args, metric, parse_metrics, port_of, run_quarvex, scrape, wait_for_port

# Names fixed by the system's metric list that promtool's naming lint flags;
# the exposition must otherwise be clean.
FIXED_NAME_LINTS = [
    'mempool_count non-histogram and non-summary metrics should not have "_count" suffix',
    'quarvex_main_loop_count non-histogram and non-summary metrics should not have "_count" suffix',
    'rocksdb_background_errors_total non-counter metrics should not have "_total" suffix',
]


@pytest.fixture
def server(quarvex, node, tmp_path):
    args = isolated_args(tmp_path, node=node) + ["-vvvv"]
    p = quarvex(args)
    port = port_of(args, "--monitoring-addr")
    wait_for_port(port)
    # Wait until start-up is over (the main-loop gauge is registered last).
    deadline = time.monotonic() + 20
    while "quarvex_main_loop_count" not in scrape(port)[2]:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    yield p, port
    p.signal(signal.SIGTERM)
    assert p.wait() == 0


def families(text):
    return sorted(set(re.findall(r"^# TYPE (\S+) ", text, re.M)))


def test_every_request_gets_the_whole_exposition(server):
    p, port = server
    answers = [scrape(port, "GET", "/metrics"), scrape(port, "GET", "/"),
               scrape(port, "POST", "/anything", body="x=1"), scrape(port, "DELETE", "/a/b?c")]
    for status, headers, body in answers:
        assert status == 200
        assert not any(k.lower() == "content-type" for k in headers)
        assert families(body) == families(answers[0][2])
    names = families(answers[0][2])
    for name in ("process_cpu_usage", "process_fs_fds", "process_memory_rss", "quarvex_main_loop_count"):
        assert name in names
    samples = parse_metrics(answers[0][2])
    assert metric(samples, "process_cpu_usage", type="utime") is not None
    assert "http error" not in p.stderr_text()


def test_promtool_accepts_the_exposition(server):
    _, port = server
    _, _, body = scrape(port)
    r = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, text=True)
    # 0: clean; 3: lint findings only (1 would be a parse error).
    assert r.returncode in (0, 3), r.stdout + r.stderr
    findings = [l.strip() for l in (r.stdout + r.stderr).splitlines() if l.strip()]
    assert sorted(set(findings) - set(FIXED_NAME_LINTS)) == [], findings


def test_process_metrics_follow_proc(server):
    p, port = server
    # The exporter refreshes every 5 seconds while start-up still grows the
    # process, so a sample may lag; one refresh later it must agree.
    deadline = time.monotonic() + 12
    while True:
        time.sleep(0.5)
        samples = parse_metrics(scrape(port)[2])
        rss = metric(samples, "process_memory_rss")
        fds = metric(samples, "process_fs_fds")
        with open(f"/proc/{p.pid}/status") as f:
            status = dict(l.split(":", 1) for l in f if ":" in l)
        vmrss = int(status["VmRSS"].split()[0]) * 1024
        if 0.5 * vmrss < rss < 2 * vmrss or time.monotonic() > deadline:
            break
    assert 0.5 * vmrss < rss < 2 * vmrss
    real_fds = len(os.listdir(f"/proc/{p.pid}/fd"))
    assert abs(fds - real_fds) <= 4
    assert metric(samples, "process_cpu_usage", type="utime") >= 0


def test_keep_alive_and_clients_that_misbehave(server):
    p, port = server
    before = p.line_count()
    # Two requests on one connection.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    for _ in range(2):
        conn.request("GET", "/metrics")
        resp = conn.getresponse()
        assert resp.status == 200
        assert "quarvex_main_loop_count" in resp.read().decode()
    conn.close()
    # A client that asks and leaves without reading the answer, one that
    # connects and says nothing, and one that sends garbage and closes.
    for payload in (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"", b"\x16\x03\x01garbage"):
        s = socket.create_connection(("127.0.0.1", port))
        if payload:
            s.sendall(payload)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    silent = socket.create_connection(("127.0.0.1", port))  # stays open and silent
    try:
        status, _, body = scrape(port)
        assert status == 200 and "process_fs_fds" in body
    finally:
        silent.close()
    time.sleep(0.3)
    assert not any("http error" in l for l in p.stderr_lines[before:])


def read_answer(f):
    """(status line, body) of one HTTP answer read from the file of a raw
    socket (one file per socket: it buffers what follows the answer)."""
    status = f.readline().decode().rstrip("\r\n")
    length = None
    while True:
        line = f.readline().decode().rstrip("\r\n")
        if not line:
            break
        name, _, value = line.partition(":")
        if name.lower() == "content-length":
            length = int(value)
    return status, f.read(length).decode()


@pytest.mark.parametrize("head", [
    b"GET /metrics HTTP/1.1\nHost: x\n\n",
    b"GET /metrics HTTP/1.1\r\nHost: x\n\r\n",
    b"GET /metrics HTTP/1.1\nHost: x\r\n\n",
])
def test_heads_with_bare_line_feeds_are_answered(server, head):
    _, port = server
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        # Twice on the connection: the first head's end was found where it is.
        s.sendall(head + head)
        f = s.makefile("rb")
        for _ in range(2):
            status, body = read_answer(f)
            assert status == "HTTP/1.1 200 OK"
            assert "quarvex_main_loop_count" in body


def test_idle_and_slow_clients_keep_no_one_out(server):
    p, port = server
    before = p.line_count()
    # Connections that say nothing, then ones that stopped in the middle of
    # a head, held open while others scrape: more than the endpoint keeps
    # open at once, so that it must drop the longest idle to take others.
    idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(300)]
    slow = [socket.create_connection(("127.0.0.1", port)) for _ in range(5)]
    for s in slow:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHos")
    try:
        for _ in range(5):
            status, _, body = scrape(port, timeout=10)
            assert status == 200 and "process_fs_fds" in body
        # The slow ones are answered once they finish.
        for s in slow:
            s.settimeout(10)
            s.sendall(b"t: x\r\n\r\n")
            status, body = read_answer(s.makefile("rb"))
            assert status == "HTTP/1.1 200 OK" and "process_fs_fds" in body
    finally:
        for s in idle + slow:
            s.close()
    time.sleep(0.3)
    assert not any("http error" in l for l in p.stderr_lines[before:])


def test_a_second_instance_cannot_bind_the_address(server, quarvex_bin, home, tmp_path):
    _, port = server
    args = isolated_args(tmp_path / "second")
    args[args.index("--monitoring-addr") + 1] = f"127.0.0.1:{port}"
    r = run_quarvex(quarvex_bin, args, home, cwd=tmp_path)
    assert r.returncode == 1
    assert f"failed to start monitoring HTTP server at 127.0.0.1:{port}" in r.stderr
