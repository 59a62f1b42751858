"""Peak memory of one broadcast at the request bounds, through the real binary.

Starts the regtest simulator at genesis and one server on it, then sends,
one at a time, the largest broadcasts a client may send (a request body,
head or Electrum line is at most 32 MiB; a package's text at most 799,999
hex digits):

  POST /tx, hex body                 "ab" repeated
  POST /tx, control-byte body        0x01 repeated: each byte is six in the
                                     JSON text sent to the node
  GET /broadcast?tx=<hex>            the transaction in the request head
  POST /txs/package                  25 of the longest hex texts
  blockchain.transaction.broadcast   one Electrum line holding the hex

The simulator refuses each transaction; the request still travels the whole
way to it. For each shape it prints the growth of the server's peak
resident size (VmHWM, reset through /proc/PID/clear_refs before the
request) over its resident size just before, in MB and as a multiple of the
request's size, and the seconds the request took; the smallest of
QV_BENCH_REPEAT runs (default 3) and the largest.

Usage: /usr/bin/python3 bench/broadcast_memory.py QUARVEX_BINARY
Environment:
  QV_BENCH_SERVER_CPUS  processors of the server (default 0-7)
  QV_BENCH_REPEAT       runs per shape (default 3)
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))

from bench_server import free_port  # noqa: E402
from regtest_sim import Simulator  # noqa: E402

MiB = 1 << 20
LIMIT = 32 * MiB


def status_bytes(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def exchange(port, data, until=b"\r\n\r\n"):
    """Sends `data`, then reads until the peer closes (HTTP) or a line ends
    (Electrum); returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(data)
        out = b""
        while True:
            b = s.recv(65536)
            if not b:
                return out
            out += b
            if until == b"\n" and out.endswith(b"\n"):
                return out


def http(port, method, target, body=b""):
    head = f"{method} {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    if method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    return exchange(port, head.encode() + b"\r\n" + body)


def shapes(rest, electrum):
    hex_body = b"ab" * (LIMIT // 2)
    controls = b"\x01" * LIMIT
    query = b"ab" * ((LIMIT - 1024) // 2)
    per_tx = 799998  # the longest even length a package's text may have
    package = json.dumps(["ab" * (per_tx // 2)] * 25).encode()
    line = b'{"id":1,"method":"blockchain.transaction.broadcast","params":["' + \
        b"ab" * ((LIMIT - 1024) // 2) + b'"]}\n'
    return [
        ("POST /tx hex", len(hex_body), lambda: http(rest, "POST", "/tx", hex_body)),
        ("POST /tx control bytes", len(controls), lambda: http(rest, "POST", "/tx", controls)),
        ("GET /broadcast?tx=hex", len(query),
         lambda: http(rest, "GET", "/broadcast?tx=" + query.decode())),
        ("POST /txs/package 25 hex", len(package),
         lambda: http(rest, "POST", "/txs/package", package)),
        ("electrum broadcast hex", len(line), lambda: exchange(electrum, line, until=b"\n")),
    ]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    cpus = os.environ.get("QV_BENCH_SERVER_CPUS", "0-7")
    repeat = int(os.environ.get("QV_BENCH_REPEAT", "3"))
    tmp = tempfile.mkdtemp(prefix="qv-broadcast-mem-")
    datadir = os.path.join(tmp, "node", "regtest")
    os.makedirs(datadir)
    sim = Simulator(datadir=datadir).start()
    rest, electrum, monitoring = free_port(), free_port(), free_port()
    args = ["taskset", "-c", cpus, binary, "--network", "regtest",
            "--db-dir", os.path.join(tmp, "db"), "--db-write-buffer-size-mb", "8",
            "--daemon-dir", os.path.join(tmp, "node"), "--daemon-rpc-addr", sim.rpc_addr,
            "--electrum-rpc-addr", f"127.0.0.1:{electrum}", "--http-addr", f"127.0.0.1:{rest}",
            "--monitoring-addr", f"127.0.0.1:{monitoring}"]
    env = dict(os.environ, HOME=tmp)
    log = open(os.path.join(tmp, "server.log"), "wb")
    server = subprocess.Popen(args, env=env, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                if http(rest, "GET", "/blocks/tip/height").startswith(b"HTTP/1.1 200 "):
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or server.poll() is not None:
                sys.exit("the server did not come up; see " + log.name)
            time.sleep(0.2)
        print(f"server on processors {cpus}; {repeat} runs per shape; growth of VmHWM over VmRSS")
        print(f"{'request':28} {'bytes':>10} {'MB min':>8} {'MB max':>8} {'x min':>6} {'x max':>6}"
              f" {'s max':>6}")
        figures = {}
        for name, size, send in shapes(rest, electrum):
            growths, seconds = [], []
            for _ in range(repeat):
                with open(f"/proc/{server.pid}/clear_refs", "w") as f:
                    f.write("5")
                base = status_bytes(server.pid, "VmRSS")
                start = time.monotonic()
                reply = send()
                seconds.append(time.monotonic() - start)
                growths.append(status_bytes(server.pid, "VmHWM") - base)
                if not reply:
                    sys.exit(f"{name}: no answer")
            figures[name] = {"bytes": size, "growth": growths, "seconds": seconds}
            print(f"{name:28} {size:>10} {min(growths) / 1e6:>8.1f} {max(growths) / 1e6:>8.1f}"
                  f" {min(growths) / size:>6.2f} {max(growths) / size:>6.2f} {max(seconds):>6.2f}")
        print(json.dumps(figures))
    finally:
        server.terminate()
        server.wait(60)
        sim.stop()
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
