"""The index the real binary builds and keeps: the first import from the
node's block files and over RPC, following new blocks and reorganisations,
crash safety under SIGKILL, the light-mode guard and the index metrics.

The databases are compared through full dumps made by the dump_index tool
(built next to the binary), which opens them read-only.
"""

import hashlib
import json
import os
import random
import resource
import signal
import struct
import sys
import time

import pytest

from conftest import dump, isolated_args, metric, parse_metrics, port_of, scrape, wait_for_port

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools"))

from regtest_sim import Shape, Simulator, fixture_dir  # noqa: E402


# ---------------------------------------------------------------------------
# helpers


def rev(hex_text):
    return bytes.fromhex(hex_text)[::-1].hex()


def le16(n):
    return struct.pack("<H", n & 0xFFFF).hex()


def compact_size(n):
    if n < 0xFD:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


class Server:
    """One quarvex run over a simulator, with its metrics port."""

    def __init__(self, quarvex, tmp_path, sim, db_dir, extra=(), blocks_dir=None):
        args = isolated_args(tmp_path)
        args[args.index("--db-dir") + 1] = str(db_dir)
        args[args.index("--daemon-dir") + 1] = str(tmp_path / "node")
        args[args.index("--daemon-rpc-addr") + 1] = sim.rpc_addr
        if blocks_dir is not None:
            args += ["--blocks-dir", str(blocks_dir)]
        if sim.auth.user is not None:
            args += ["--cookie", sim.credentials()]
        extra = list(extra)
        # A flag of `extra` that isolated_args already gives replaces its value.
        for flag in [a for a in extra if a.startswith("--") and a in args]:
            i = extra.index(flag)
            args[args.index(flag) + 1] = extra[i + 1]
            del extra[i:i + 2]
        self.args = args + extra + ["-vvv"]
        self.proc = quarvex(self.args)
        self.port = port_of(self.args, "--monitoring-addr")

    def samples(self):
        try:
            return parse_metrics(scrape(self.port, timeout=5)[2])
        except OSError:
            return {}

    def tip_height(self):
        return metric(self.samples(), "tip_height")

    def wait_height(self, height, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.proc.poll() is not None:
                pytest.fail("quarvex exited early:\n" + self.proc.stderr_text())
            if self.tip_height() == height:
                return
            time.sleep(0.05)
        pytest.fail(f"tip_height never reached {height}:\n" + self.proc.stderr_text()[-4000:])

    def stop(self):
        self.proc.signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=60)
        assert rc == 0, self.proc.stderr_text()[-4000:]

    def kill(self):
        self.proc.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)


def node_dir(tmp_path):
    d = tmp_path / "node" / "regtest"
    d.mkdir(parents=True, exist_ok=True)
    return d


# ---------------------------------------------------------------------------
# the captured Core chain


@pytest.fixture(scope="module")
def fixture_data():
    base = fixture_dir()
    with open(os.path.join(base, "manifest.json")) as f:
        manifest = json.load(f)
    with open(os.path.join(base, "expected.json")) as f:
        expected = json.load(f)
    txs = [json.loads(line) for line in open(os.path.join(base, "txs.jsonl"))]
    stale = [json.loads(line) for line in open(os.path.join(base, "stale_txs.jsonl"))]
    return manifest, expected, txs, stale


def import_fixture(quarvex, tmp_path, dump_bin, name, extra):
    sim = Simulator(datadir=str(node_dir(tmp_path)), fixture=fixture_dir()).start()
    try:
        db_dir = tmp_path / name
        s = Server(quarvex, tmp_path, sim, db_dir, extra=extra,
                   blocks_dir=os.path.join(fixture_dir(), "blocks"))
        s.wait_height(203)
        s.stop()
        return dump(dump_bin, db_dir), s.proc.stderr_text()
    finally:
        sim.stop()


def check_fixture_rows(rows, manifest, expected, txs, stale):
    from bitcoin.core import CTransaction

    txstore, history = rows["txstore"], rows["history"]
    assert txstore["74"] == rev(manifest["tip"]["hash"])
    assert txstore["56"] == "01000000" and history["56"] == "01000000"
    for name in ("txstore", "history", "cache"):
        assert rows[name]["46"] == "", name

    for b in manifest["blocks"]:
        h = rev(b["hash"])
        assert txstore["42" + h] == b["header"]
        assert "44" + h in txstore and "44" + h in history
        tx_list = struct.pack("<Q", len(b["txids"])).hex() + "".join(
            "2000000000000000" + rev(t) for t in b["txids"])
        assert txstore["58" + h] == tx_list
        assert txstore["4d" + h] == struct.pack("<III", b["nTx"], b["size"], b["weight"]).hex()

    for t in txs:
        txid = rev(t["txid"])
        assert txstore["54" + txid] == t["hex"]
        assert ("43" + txid + rev(t["block_hash"])) in txstore
        tx = CTransaction.deserialize(bytes.fromhex(t["hex"]))
        for i, out in enumerate(tx.vout):
            script = bytes(out.scriptPubKey)
            key = "4f" + txid + le16(i)
            if script[:1] == b"\x6a":
                assert key not in txstore
            else:
                value = struct.pack("<q", out.nValue) + compact_size(len(script)) + script
                assert txstore[key] == value.hex()

    best = {rev(t["txid"]) for t in txs}
    for t in stale:
        txid = rev(t["txid"])
        if txid in best:
            continue
        assert not any(k.startswith("54" + txid) or k.startswith("43" + txid) or
                       k.startswith("4f" + txid) for k in txstore), t["txid"]

    # History: per script, the (height, txid) pairs of its rows are exactly
    # the expected confirmed history; funding and spending counts agree.
    by_script = {}
    for key in history:
        if key[:2] != "48":
            continue
        sh, height, tag, txid = key[2:66], int(key[66:74], 16), key[74:82], key[82:146]
        by_script.setdefault(sh, []).append((height, tag, txid))
    for script_hex, e in expected["scripts"].items():
        sh = e["scripthash"]
        assert sh == hashlib.sha256(bytes.fromhex(script_hex)).hexdigest()
        got = by_script.get(sh, [])
        if e["unspendable"]:
            assert got == []
            continue
        assert {(r["height"], rev(r["txid"])) for r in e["history"]} == {(h, t) for h, _, t in got}
        stats = e["chain_stats"]
        assert sum(1 for _, tag, _ in got if tag == "00000000") == stats["funded_txo_count"]
        assert sum(1 for _, tag, _ in got if tag == "00000001") == stats["spent_txo_count"]


def test_fixture_imports_from_blk_files_and_rpc_agree(quarvex, tmp_path, dump_bin, fixture_data):
    manifest, expected, txs, stale = fixture_data
    blk_rows, blk_log = import_fixture(quarvex, tmp_path, dump_bin, "db-blk", [])
    assert "using BlkFiles" in blk_log
    rpc_rows, rpc_log = import_fixture(quarvex, tmp_path, dump_bin, "db-rpc", ["--jsonrpc-import"])
    assert "using BlkFiles" not in rpc_log
    for name in ("txstore", "history", "cache"):
        assert blk_rows[name] == rpc_rows[name], name
    check_fixture_rows(blk_rows, manifest, expected, txs, stale)


def test_restart_after_import_uses_rpc_and_keeps_rows(quarvex, tmp_path, dump_bin):
    sim = Simulator(datadir=str(node_dir(tmp_path))).start()
    try:
        sim.mine(30, shape=Shape(txs=3))
        db_dir = tmp_path / "db"
        s = Server(quarvex, tmp_path, sim, db_dir)
        s.wait_height(30)
        s.stop()
        log = s.proc.stderr_text()
        assert "using BlkFiles" in log
        # 31 blocks in one batch (one block file): one progress line first.
        assert log.count("adding txes from blocks ") == 1
        assert "adding txes from blocks 0/31 (0.0%)" in log
        before = dump(dump_bin, db_dir)
        s = Server(quarvex, tmp_path, sim, db_dir)
        s.wait_height(30)
        s.stop()
        assert "using BlkFiles" not in s.proc.stderr_text()
        assert dump(dump_bin, db_dir) == before
    finally:
        sim.stop()


# ---------------------------------------------------------------------------
# following the node


def best_chain_checks(rows, sim):
    txstore, history = rows["txstore"], rows["history"]
    assert txstore["74"] == rev(sim.tip())
    for h in range(sim.height() + 1):
        bh = rev(sim.block_hash(h))
        assert "44" + bh in txstore and "44" + bh in history, h
        for txid in sim.block_txids(sim.block_hash(h)):
            assert "43" + rev(txid) + bh in txstore


def test_follows_new_blocks_reorgs_and_a_tip_going_back(quarvex, tmp_path, dump_bin):
    sim = Simulator(datadir=str(node_dir(tmp_path)), zmq="tcp://127.0.0.1:0").start()
    try:
        sim.mine(110, shape=Shape(txs=2))
        db_dir = tmp_path / "db"
        s = Server(quarvex, tmp_path, sim, db_dir, extra=["--zmq-addr", sim.zmq.endpoint[len("tcp://"):]])
        s.wait_height(110)

        sim.mine(1, shape=Shape(txs=4))
        s.wait_height(111, timeout=30)

        replaced = []
        for depth in (1, 2, 6):
            old = [sim.block_hash(h) for h in range(sim.height() - depth + 1, sim.height() + 1)]
            replaced += old
            sim.reorg(depth, shape=Shape(txs=3))
            s.wait_height(sim.height(), timeout=30)
            deadline = time.monotonic() + 30
            while dump(dump_bin, db_dir)["txstore"].get("74") != rev(sim.tip()):
                assert time.monotonic() < deadline
                time.sleep(0.1)
            rows = dump(dump_bin, db_dir)
            best_chain_checks(rows, sim)
            for bh in replaced:  # rows of replaced blocks are never deleted
                assert "44" + rev(bh) in rows["txstore"] and "44" + rev(bh) in rows["history"]

        # The node goes back to an ancestor of the indexed tip.
        top = sim.height()
        sim.invalidate(sim.block_hash(top - 1))
        assert sim.height() == top - 2
        os.kill(s.proc.pid, signal.SIGUSR1)  # no block notification for a cut-back
        s.wait_height(top - 2, timeout=30)
        s.stop()
        rows = dump(dump_bin, db_dir)
        best_chain_checks(rows, sim)

        # A restart rebuilds the cut-back chain and goes on from it.
        s = Server(quarvex, tmp_path, sim, db_dir)
        s.wait_height(top - 2)
        sim.mine(2, shape=Shape(txs=2))
        os.kill(s.proc.pid, signal.SIGUSR1)
        s.wait_height(top, timeout=30)
        s.stop()
        best_chain_checks(dump(dump_bin, db_dir), sim)
    finally:
        sim.stop()


# ---------------------------------------------------------------------------
# crash safety


def test_sigkill_at_random_moments_leaves_a_complete_index(quarvex, tmp_path, dump_bin):
    rnd = random.Random(20261221)
    sim = Simulator(datadir=str(node_dir(tmp_path)), max_file_size=1 << 20).start()
    try:
        sim.mine(160, shape=Shape(txs=25, inputs=2, outputs=3))
        height = sim.height()

        # How long one uninterrupted first import takes here sets the window
        # in which the kills fall.
        probe_dir = tmp_path / "probe"
        t0 = time.monotonic()
        s = Server(quarvex, tmp_path, sim, probe_dir)
        s.wait_height(height)
        window = time.monotonic() - t0
        s.stop()

        # Small memtables, so that killed imports leave rows on disk.
        small = ["--db-write-buffer-size-mb", "1"]
        db_dir = tmp_path / "db"
        partial = 0
        for _ in range(10):
            s = Server(quarvex, tmp_path, sim, db_dir, extra=small)
            time.sleep(rnd.uniform(0, window))
            s.kill()
            base = db_dir / "regtest" / "newindex"
            if all((base / n / "CURRENT").exists() for n in ("txstore", "history", "cache")):
                rows = dump(dump_bin, db_dir)
                done = sum(1 for k in rows["txstore"] if k.startswith("44"))
                partial += "74" not in rows["txstore"] and 0 < done
        print(f"kills that left a partial first import: {partial} of 10")
        s = Server(quarvex, tmp_path, sim, db_dir, extra=small)
        s.wait_height(height)
        s.stop()

        for i in range(10):
            s = Server(quarvex, tmp_path, sim, db_dir, extra=small)
            s.wait_height(sim.height())
            sim.mine(3, shape=Shape(txs=25, inputs=2, outputs=3))
            os.kill(s.proc.pid, signal.SIGUSR1)
            time.sleep(rnd.uniform(0, 0.6))
            s.kill()
            if i % 3 == 0:  # blocks mined while the server is down
                sim.mine(2, shape=Shape(txs=10))
        s = Server(quarvex, tmp_path, sim, db_dir, extra=small)
        s.wait_height(sim.height())
        s.stop()
        crashed = dump(dump_bin, db_dir)

        ref_dir = tmp_path / "ref"
        s = Server(quarvex, tmp_path, sim, ref_dir)
        s.wait_height(sim.height())
        s.stop()
        reference = dump(dump_bin, ref_dir)
        for name in ("txstore", "history", "cache"):
            assert crashed[name] == reference[name], name
    finally:
        sim.stop()


# ---------------------------------------------------------------------------
# light mode and metrics


def test_light_mode_is_recorded_and_guarded(quarvex, tmp_path, dump_bin):
    sim = Simulator(datadir=str(node_dir(tmp_path))).start()
    try:
        sim.mine(5, shape=Shape(txs=2))
        for first, second in ((["--lightmode"], []), ([], ["--lightmode"])):
            db_dir = tmp_path / ("db-light" if first else "db-full")
            s = Server(quarvex, tmp_path, sim, db_dir, extra=first)
            s.wait_height(5)
            s.stop()
            rows = dump(dump_bin, db_dir)
            want = "0100000001" if first else "01000000"
            for name in ("txstore", "history", "cache"):
                assert rows[name]["56"] == want
            if first:
                assert not any(k[:2] in ("54", "58", "4d") for k in rows["txstore"])
            s = Server(quarvex, tmp_path, sim, db_dir, extra=second)
            assert s.proc.wait(timeout=60) == 1
            assert "Incompatible database found. Please reindex." in s.proc.stderr_text()
    finally:
        sim.stop()


ROCKSDB_GAUGES = [
    "rocksdb_num_immutable_mem_table",
    "rocksdb_mem_table_flush_pending",
    "rocksdb_cur_size_active_mem_table_bytes",
    "rocksdb_cur_size_all_mem_tables_bytes",
    "rocksdb_size_all_mem_tables_bytes",
    "rocksdb_num_entries_active_mem_table",
    "rocksdb_num_entries_imm_mem_tables",
    "rocksdb_num_deletes_active_mem_table",
    "rocksdb_num_deletes_imm_mem_tables",
    "rocksdb_compaction_pending",
    "rocksdb_estimate_pending_compaction_bytes",
    "rocksdb_num_running_compactions",
    "rocksdb_num_running_flushes",
    "rocksdb_background_errors_total",
    "rocksdb_estimate_num_keys",
    "rocksdb_estimate_live_data_size_bytes",
    "rocksdb_estimate_oldest_key_time_seconds",
    "rocksdb_estimate_table_readers_mem_bytes",
    "rocksdb_is_file_deletions_enabled",
    "rocksdb_total_sst_files_size_bytes",
    "rocksdb_live_sst_files_size_bytes",
    "rocksdb_min_obsolete_sst_number_to_keep",
    "rocksdb_num_snapshots",
    "rocksdb_oldest_snapshot_time_seconds",
    "rocksdb_num_live_versions",
    "rocksdb_current_super_version_number",
    "rocksdb_min_log_number_to_keep",
    "rocksdb_base_level",
    "rocksdb_actual_delayed_write_rate",
    "rocksdb_is_write_stopped",
    "rocksdb_block_cache_capacity_bytes",
    "rocksdb_block_cache_usage_bytes",
    "rocksdb_block_cache_pinned_usage_bytes",
]


def test_index_metrics_are_exposed(quarvex, tmp_path):
    sim = Simulator(datadir=str(node_dir(tmp_path))).start()
    try:
        sim.mine(3)
        s = Server(quarvex, tmp_path, sim, tmp_path / "db", extra=["--db-block-cache-mb", "8"])
        s.wait_height(3)
        deadline = time.monotonic() + 20
        while True:
            text = scrape(s.port)[2]
            samples = parse_metrics(text)
            if metric(samples, "rocksdb_block_cache_capacity_bytes", db="cache_db") is not None:
                break
            assert time.monotonic() < deadline
            time.sleep(0.2)
        assert "# TYPE index_duration histogram" in text
        for step in ("add_process", "add_write", "index_lookup", "index_process"):
            assert metric(samples, "index_duration_count", step=step) is not None, step
        # RocksDB reports the oldest key time only under FIFO compaction; a
        # family without members is left out of the exposition.
        missing = [n for n in ROCKSDB_GAUGES if f"# TYPE {n} gauge" not in text]
        assert missing in ([], ["rocksdb_estimate_oldest_key_time_seconds"]), missing
        for db in ("txstore_db", "history_db", "cache_db"):
            assert metric(samples, "rocksdb_block_cache_capacity_bytes", db=db) == 8388608
        s.stop()
    finally:
        sim.stop()


# ---------------------------------------------------------------------------
# compaction during the first import, and a second process on the same index


def test_first_import_with_initial_sync_compaction(quarvex, tmp_path, dump_bin):
    # Small block files make many batches, so that RocksDB's own compactions
    # are busy with the ingested table files when the full compaction after
    # each pass starts.
    sim = Simulator(datadir=str(node_dir(tmp_path)), max_file_size=16 << 10).start()
    try:
        sim.mine(300, shape=Shape(txs=20, inputs=2, outputs=3))
        height = sim.height()
        db_dir = tmp_path / "db"
        s = Server(quarvex, tmp_path, sim, db_dir, extra=["--initial-sync-compaction"])
        s.wait_height(height)
        s.stop()
        log = s.proc.stderr_text()
        assert "using BlkFiles" in log
        for name in ("txstore", "history", "cache"):
            assert f"finished full compaction on RocksDB {{ path: \"{db_dir}/regtest/newindex/{name}\" }}" in log, name
        compacted = dump(dump_bin, db_dir)

        ref_dir = tmp_path / "ref"
        s = Server(quarvex, tmp_path, sim, ref_dir)
        s.wait_height(height)
        s.stop()
        reference = dump(dump_bin, ref_dir)
        for name in ("txstore", "history", "cache"):
            assert compacted[name] == reference[name], name
        best_chain_checks(compacted, sim)
    finally:
        sim.stop()


def test_second_process_is_refused_and_the_first_import_goes_on(quarvex, tmp_path, dump_bin):
    sim = Simulator(datadir=str(node_dir(tmp_path)), max_file_size=64 << 10).start()
    try:
        sim.mine(200, shape=Shape(txs=25, inputs=2, outputs=3))
        height = sim.height()
        db_dir = tmp_path / "db"
        first = Server(quarvex, tmp_path, sim, db_dir)
        base = db_dir / "regtest" / "newindex"
        first.proc.wait_for_line("adding transactions from", timeout=60)
        # A table file as the running import writes it before its ingestion:
        # the refused process must leave it alone.
        in_flight = base / "txstore" / f"bulk-{first.proc.pid}-999999.sst"
        in_flight.write_bytes(b"not yet ingested")
        refused = 0
        while refused == 0 or first.tip_height() != height:
            assert first.proc.proc.poll() is None, first.proc.stderr_text()[-4000:]
            second = Server(quarvex, tmp_path, sim, db_dir)
            assert second.proc.wait(timeout=60) == 1
            assert "failed to open RocksDB" in second.proc.stderr_text()
            assert in_flight.exists()
            refused += 1
        print(f"second processes refused during the import: {refused}")
        first.wait_height(height)
        first.stop()
        log = first.proc.stderr_text()
        assert "No such file or directory" not in log
        in_flight.unlink()
        best_chain_checks(dump(dump_bin, db_dir), sim)
    finally:
        sim.stop()


def test_soft_descriptor_limit_is_raised_to_the_hard_one(quarvex, tmp_path):
    sim = Simulator(datadir=str(node_dir(tmp_path))).start()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    low = min(256, hard)
    try:
        sim.mine(3)
        # The server inherits the limits in force when it starts.
        resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))
        try:
            s = Server(quarvex, tmp_path, sim, tmp_path / "db")
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        s.wait_height(3)
        with open(f"/proc/{s.proc.pid}/limits") as f:
            line = next(l for l in f if l.startswith("Max open files"))
        assert line.split()[3:5] == [str(hard), str(hard)], line
        s.stop()
        log = s.proc.stderr_text()
        if low < hard:
            assert log.count(f"raised the open file limit from {low} to {hard}") == 1, log
    finally:
        sim.stop()
