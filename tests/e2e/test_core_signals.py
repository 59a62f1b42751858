"""Main loop, stop signals and salt rotation of the real binary."""

import signal
import time

import pytest

from conftest import isolated_args, metric, parse_metrics, port_of, scrape, wait_for_port


def loop_count(port):
    status, _, body = scrape(port)
    assert status == 200
    return metric(parse_metrics(body), "quarvex_main_loop_count")


def wait_for_count(port, at_least, timeout):
    deadline = time.monotonic() + timeout
    value = None
    while time.monotonic() < deadline:
        value = loop_count(port)
        if value is not None and value >= at_least:
            return value
        time.sleep(0.05)
    pytest.fail(f"quarvex_main_loop_count stayed at {value}, wanted {at_least}")


@pytest.mark.parametrize("sig,number", [(signal.SIGTERM, 15), (signal.SIGINT, 2)])
def test_stop_signal_is_an_orderly_stop(quarvex, node, tmp_path, sig, number):
    args = isolated_args(tmp_path, node=node) + ["-vv"]
    p = quarvex(args)
    mon = port_of(args, "--monitoring-addr")
    wait_for_port(mon)
    wait_for_count(mon, 1, timeout=20)  # the main loop runs
    p.signal(sig)
    assert p.wait() == 0
    lines = p.stderr_lines
    stopping = lines.index(f"INFO stopping server: Iterrupted by signal {number}")
    stopped = lines.index("INFO server stopped")
    assert stopping < stopped
    assert not any("server failed" in l for l in lines)
    assert p.stdout_text() == ""


def test_sigusr1_starts_the_next_iteration_at_once(quarvex, node, tmp_path):
    args = isolated_args(tmp_path, node=node) + ["-vvvv"]
    p = quarvex(args)
    mon = port_of(args, "--monitoring-addr")
    wait_for_port(mon)
    first = wait_for_count(mon, 1, timeout=20)
    t0 = time.monotonic()
    # Left alone, three more iterations take 15 seconds.
    for n in range(1, 4):
        p.signal(signal.SIGUSR1)
        wait_for_count(mon, first + n, timeout=4)
    assert time.monotonic() - t0 < 10
    p.wait_for_line(r"^TRACE notified via SIGUSR1$")
    p.signal(signal.SIGTERM)
    assert p.wait() == 0


def test_signals_before_the_main_loop_are_kept(quarvex, node, tmp_path):
    # A stop signal sent while the server is still starting (and nothing
    # waits) is taken by the first main-loop wait: still an orderly stop.
    args = isolated_args(tmp_path, node=node) + ["-vvvv"]
    p = quarvex(args)
    p.wait_for_line(r"^TRACE thread exporter started$")  # signals are hooked by now
    p.signal(signal.SIGTERM)
    assert p.wait() == 0
    assert "INFO server stopped" in p.stderr_lines


def test_stop_during_a_node_back_off_is_a_failure(quarvex, tmp_path):
    # No node: start-up keeps retrying, and the back-off wait takes the stop.
    args = isolated_args(tmp_path) + ["-vv"]
    p = quarvex(args)
    p.wait_for_line(r"^Config \{ ")
    time.sleep(1)
    p.signal(signal.SIGTERM)
    assert p.wait() == 1
    text = p.stderr_text()
    assert "ERROR server failed: Error: Iterrupted by signal 15\n" in text + "\n"
    assert "server stopped" not in text


@pytest.mark.parametrize("value,rotates", [
    ("+1", True),
    ("1", True),
    ("0", True),  # counts as one second, never a busy loop
    ("1 ", False),
    ("-1", False),
    ("", False),
    ("+", False),
    ("1.5", False),
    ("0x1", False),
    ("18446744073709551616", False),
    ("18446744073709551615", False),
])
def test_salt_rotation_interval(quarvex, node, tmp_path, value, rotates):
    args = isolated_args(tmp_path, node=node) + ["-vv"]
    p = quarvex(args, env={"SALT_ROTATION_INTERVAL_SECS": value})
    p.wait_for_line(r"^Config \{ ")
    if rotates:
        p.wait_for_line(r"^INFO Salt rotated$", timeout=10)
        time.sleep(2.5)
        # About one rotation a second: a loop without pause would log
        # thousands of lines by now.
        assert p.stderr_lines.count("INFO Salt rotated") <= 6
    else:
        time.sleep(2.5)
        assert "INFO Salt rotated" not in p.stderr_lines
    p.signal(signal.SIGTERM)
    assert p.wait() == 0
