"""REST throughput and latency through the real binary, measured with wrk.

Indexes a chain written by bench/tools/gen_chain (default 1,000,000
transactions, with one address paid in exactly 500 of them: gen_chain
--address-txs 500) from its block files, served by the regtest simulator
with an empty mempool, then runs wrk with 64 keep-alive connections against

  GET /tx/:txid               varied over the txids of 60 blocks spread over
                              the chain (about 120,000 transactions)
  GET /address/:address/txs   the address with 500 transactions
  GET /block/:hash/txs/0      a full block from the middle of the chain
  GET /fee-estimates

and prints requests per second with the p50/p90/p99 latency of each route,
the server's processor time per request (user and system, which depends
less than the rest on what else the machine runs), the machine's load
average before and after, and one JSON line of it all.
Every route is checked to answer 200 first; a run with errors or non-2xx
answers says so. The targets are /tx >= 30,000 requests/s with p99 < 5 ms,
and the address page >= 5,000 requests/s with p99 < 20 ms.

Usage: /usr/bin/python3 bench/rest_bench.py BUILD_DIR [TXS]
Environment:
  QV_BENCH_DIR          chains and the kept index (default /tmp/qv-bench);
                        the index is reused by later runs on the same chain
  QV_BENCH_SERVER_CPUS  processors of the server (default 0-7)
  QV_BENCH_CLIENT_CPUS  processors of wrk (default: the next four, 8-11)
  QV_BENCH_SECONDS      length of each measured run (default 10)
  QV_BENCH_BLOCK_CACHE_MB  the server's --db-block-cache-mb (default: its own
                        default of 8 MiB per database)
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))

from bench_server import free_port, tip_height  # noqa: E402
from regtest_sim import Simulator  # noqa: E402

ADDRESS_TXS = 500
CONNECTIONS = 64
WRK_THREADS = 4
LUA = os.path.join(REPO, "bench", "rest", "paths.lua")


def get(base, path, timeout=30):
    with urllib.request.urlopen(base + path, timeout=timeout) as r:
        assert r.status == 200, (path, r.status)
        return r.read().decode()


def bech32_address(script_hex):
    from bitcoin import SelectParams
    from bitcoin.core.script import CScript
    from bitcoin.wallet import CBitcoinAddress
    SelectParams("regtest")
    return str(CBitcoinAddress.from_scriptPubKey(CScript(bytes.fromhex(script_hex))))


def chain_dir(build, txs):
    chain = os.path.join(os.environ.get("QV_BENCH_DIR", "/tmp/qv-bench"), f"chain-{txs}-a{ADDRESS_TXS}")
    info_path = os.path.join(chain, "info.json")
    if not os.path.exists(info_path):
        os.makedirs(chain, exist_ok=True)
        out = subprocess.run([os.path.join(build, "gen_chain"), "--out", chain, "--txs", str(txs),
                              "--address-txs", str(ADDRESS_TXS)],
                             check=True, capture_output=True, text=True).stdout
        with open(info_path, "w") as f:
            f.write(out)
    with open(info_path) as f:
        return chain, json.load(f)


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(base, paths, seconds, client_cpus, tmp):
    paths_file = os.path.join(tmp, "paths.txt")
    with open(paths_file, "w") as f:
        f.write("\n".join(paths) + "\n")
    cmd = ["taskset", "-c", client_cpus, "wrk", "-t", str(WRK_THREADS), "-c", str(CONNECTIONS),
           "-d", f"{seconds}s", "--timeout", "10s", "-s", LUA, base + paths[0]]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True,
                         env=dict(os.environ, QV_BENCH_PATHS=paths_file))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    build = sys.argv[1]
    txs = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    server_cpus = os.environ.get("QV_BENCH_SERVER_CPUS", "0-7")
    client_cpus = os.environ.get("QV_BENCH_CLIENT_CPUS", "8-11")
    seconds = int(os.environ.get("QV_BENCH_SECONDS", "10"))
    if shutil.which("wrk") is None:
        raise SystemExit("wrk is not installed (scripts/install-deps.sh)")

    chain, info = chain_dir(build, txs)
    address = bech32_address(info["address_script"])
    sim = Simulator(user="bench", password="bench", blocks_dir=chain, tip=None, mempool=False).start()
    tmp = tempfile.mkdtemp(prefix="qv-rest-bench-")
    db = os.path.join(os.path.dirname(chain), f"rest-db-{txs}-a{ADDRESS_TXS}")
    http, mon = free_port(), free_port()
    args = ["taskset", "-c", server_cpus, os.path.join(build, "quarvex"), "--network", "regtest",
            "--db-dir", db, "--daemon-dir", os.path.join(tmp, "node"), "--blocks-dir", chain,
            "--daemon-rpc-addr", sim.rpc_addr, "--cookie", "bench:bench",
            "--electrum-rpc-addr", f"127.0.0.1:{free_port()}", "--http-addr", f"127.0.0.1:{http}",
            "--monitoring-addr", f"127.0.0.1:{mon}"]
    block_cache = os.environ.get("QV_BENCH_BLOCK_CACHE_MB")
    if block_cache:
        args += ["--db-block-cache-mb", block_cache]
    t0 = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        height = sim.height()
        while tip_height(mon) != height:
            if proc.poll() is not None:
                raise SystemExit("quarvex exited")
            time.sleep(0.1)
        base = f"http://127.0.0.1:{http}"
        while True:
            try:
                get(base, "/blocks/tip/height")
                break
            except OSError:
                time.sleep(0.05)
        print(f"index of {info['txs']} transactions in {height + 1} blocks ready after "
              f"{time.monotonic() - t0:.1f} s", flush=True)

        # Transactions of 60 blocks spread over the spending part of the chain.
        txids = []
        for h in range(101, height + 1, max(1, (height - 100) // 60)):
            block_hash = get(base, f"/block-height/{h}")
            txids += json.loads(get(base, f"/block/{block_hash}/txids"))
        middle = get(base, f"/block-height/{(height + 101) // 2}")
        stats = json.loads(get(base, f"/address/{address}"))
        assert stats["chain_stats"]["tx_count"] == ADDRESS_TXS, stats
        assert len(json.loads(get(base, f"/address/{address}/txs"))) == 25

        routes = [
            ("/tx/:txid", [f"/tx/{t}" for t in txids]),
            (f"/address/:address/txs ({ADDRESS_TXS} txs)", [f"/address/{address}/txs"]),
            ("/block/:hash/txs/0", [f"/block/{middle}/txs/0"]),
            ("/fee-estimates", ["/fee-estimates"]),
        ]
        load_before = os.getloadavg()
        results = {}
        for name, paths in routes:
            wrk(base, paths, 2, client_cpus, tmp)  # warm the caches
            cpu = cpu_seconds(proc.pid)
            results[name] = wrk(base, paths, seconds, client_cpus, tmp)
            results[name]["server_cpu_us_per_request"] = round(
                (cpu_seconds(proc.pid) - cpu) * 1e6 / max(1, results[name]["requests"]))
        load_after = os.getloadavg()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
        sim.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"server on processors {server_cpus}, wrk on {client_cpus} ({WRK_THREADS} threads), "
          f"{CONNECTIONS} keep-alive connections, {seconds} s per route; {len(txids)} txids; "
          f"block cache {block_cache or 'default'} MiB per database")
    print(f"load average before {load_before[0]:.2f} {load_before[1]:.2f} {load_before[2]:.2f}, "
          f"after {load_after[0]:.2f} {load_after[1]:.2f} {load_after[2]:.2f} "
          f"({os.cpu_count()} processors)")
    print(f"{'route':38} {'req/s':>10} {'p50 ms':>8} {'p90 ms':>8} {'p99 ms':>8} {'errors':>7} "
          f"{'cpu us/req':>10}")
    for name, r in results.items():
        errors = r["non2xx"] + r["connect_errors"] + r["read_errors"] + r["write_errors"] + r["timeouts"]
        print(f"{name:38} {r['rps']:10.0f} {r['p50_us'] / 1000:8.2f} {r['p90_us'] / 1000:8.2f} "
              f"{r['p99_us'] / 1000:8.2f} {errors:7d} {r['server_cpu_us_per_request']:10d}")
    tx = results["/tx/:txid"]
    addr = results[routes[1][0]]
    print("targets: /tx >= 30000 req/s, p99 < 5 ms: "
          f"{'met' if tx['rps'] >= 30000 and tx['p99_us'] < 5000 else 'MISSED'}; "
          "address page >= 5000 req/s, p99 < 20 ms: "
          f"{'met' if addr['rps'] >= 5000 and addr['p99_us'] < 20000 else 'MISSED'}")
    print(json.dumps({"txs": info["txs"], "server_cpus": server_cpus, "client_cpus": client_cpus,
                      "block_cache_mb": block_cache,
                      "load_before": load_before, "load_after": load_after, "routes": results}))


if __name__ == "__main__":
    main()
