"""First import over RPC, and the latency of new blocks, through the real
binary against the regtest simulator.

Serves a chain written by bench/tools/gen_chain (default: generated into
/tmp/qv-bench/chain-<txs> as index_bench does), runs quarvex with
--jsonrpc-import until its tip_height reaches the chain's height, then mines
QV_BENCH_NEW_BLOCKS (default 5) blocks of 3000 transactions one at a time
and measures how long after each block's ZMQ notification the index holds
it (median, lowest, highest). Prints wall time, transactions, inputs and
outputs per second, peak RSS, the database sizes and nproc.

Usage: /usr/bin/python3 bench/rpc_import.py BUILD_DIR [TXS]
QV_BENCH_SERVER_CPUS (say "0-7") pins the server to those processors.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))

from bench_server import free_port, tip_height  # noqa: E402
from regtest_sim import Shape, Simulator  # noqa: E402


def dir_size(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0


def main():
    build = sys.argv[1]
    txs = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    chain = os.path.join(os.environ.get("QV_BENCH_DIR", "/tmp/qv-bench"), f"chain-{txs}")
    if not os.path.exists(os.path.join(chain, "info.json")):
        os.makedirs(chain, exist_ok=True)
        out = subprocess.run([os.path.join(build, "gen_chain"), "--out", chain, "--txs", str(txs)],
                             check=True, capture_output=True, text=True).stdout
        with open(os.path.join(chain, "info.json"), "w") as f:
            f.write(out)
    info = json.load(open(os.path.join(chain, "info.json")))

    t = time.monotonic()
    sim = Simulator(user="bench", password="bench", blocks_dir=chain, tip=None,
                    zmq="tcp://127.0.0.1:0", mempool=False).start()
    print(f"simulator loaded {sim.height() + 1} blocks in {time.monotonic() - t:.1f} s", flush=True)
    tmp = tempfile.mkdtemp(prefix="qv-rpc-bench-")
    mon = free_port()
    args = [os.path.join(build, "quarvex"), "--network", "regtest", "--db-dir", os.path.join(tmp, "db"),
            "--daemon-dir", os.path.join(tmp, "node"), "--daemon-rpc-addr", sim.rpc_addr,
            "--cookie", "bench:bench", "--jsonrpc-import",
            "--zmq-addr", sim.zmq.endpoint[len("tcp://"):],
            "--electrum-rpc-addr", f"127.0.0.1:{free_port()}", "--http-addr", f"127.0.0.1:{free_port()}",
            "--monitoring-addr", f"127.0.0.1:{mon}"]
    t0 = time.monotonic()
    cpus = os.environ.get("QV_BENCH_SERVER_CPUS")
    if cpus:
        # The server on these processors alone (say "0-7"), apart from the
        # simulator, which then runs wherever this script was started.
        args = ["taskset", "-c", cpus] + args
    proc = subprocess.Popen(args, stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    height = sim.height()
    while tip_height(mon) != height:
        if proc.poll() is not None:
            raise SystemExit("quarvex exited")
        time.sleep(0.05)
    wall = time.monotonic() - t0
    rss = peak_rss_mib(proc.pid)
    nproc = len(os.sched_getaffinity(proc.pid))

    # Coins of the simulator's own keys for the transactions of the block.
    sim.mine(101, shape=Shape(txs=0))
    height += 101
    while tip_height(mon) != height:
        time.sleep(0.01)
    latencies = []
    for _ in range(int(os.environ.get("QV_BENCH_NEW_BLOCKS", "5"))):
        new_block = sim.mine(1, shape=Shape(txs=3000, inputs=1, outputs=2))[0]
        t1 = time.monotonic()  # the notification goes out as mine() returns
        new_txs = len(sim.block_txids(new_block))
        if new_txs < 3000:
            # Regtest halves the subsidy every 150 blocks: past a few thousand
            # blocks the simulator's coinbases cannot pay for the block.
            print(f"note: the new block holds only {new_txs} transactions (no subsidy left at "
                  f"height {height + 1}); measure its latency on a shorter chain", flush=True)
        height += 1
        while tip_height(mon) != height:
            time.sleep(0.002)
        latencies.append((time.monotonic() - t1) * 1000)
    latencies.sort()

    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=120)
    sim.stop()
    base = os.path.join(tmp, "db", "regtest", "newindex")
    sizes = {name: round(dir_size(os.path.join(base, name)) / 2**20, 1)
             for name in ("txstore", "history", "cache")}
    shutil.rmtree(tmp, ignore_errors=True)  # an 8M-transaction index is gigabytes
    print(json.dumps({
        "txs": info["txs"], "wall_s": round(wall, 2), "tx_per_s": round(info["txs"] / wall),
        "inputs_per_s": round(info["inputs"] / wall), "outputs_per_s": round(info["outputs"] / wall),
        "peak_rss_mib": round(rss),
        "nproc": nproc,
        "txstore_mib": sizes["txstore"], "history_mib": sizes["history"],
        "cache_mib": sizes["cache"],
        "new_block_txs": new_txs, "new_blocks": len(latencies),
        "new_block_latency_ms": round(latencies[len(latencies) // 2], 1),
        "new_block_latency_min_ms": round(latencies[0], 1),
        "new_block_latency_max_ms": round(latencies[-1], 1),
    }))


if __name__ == "__main__":
    main()
