"""All 32 REST routes in the real binary over the captured regtest chain and
its mempool, served by the simulator: every answer checked against the
fixture's manifest, txs.jsonl and expected.json (sizes, weights, fees,
values, heights, histories, raw bytes against the blk files, merkle proofs
with hashlib), the failures of each route, and broadcasts and package
submissions that the simulator judges.

One server serves the whole module. The tests that change the mempool
(broadcasts, packages) come last, and each reads only what it changed."""

import hashlib
import http.client
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import QuarvexProcess, base_env, binary_path, free_port, port_of, start_fixture_node, wait_for_port

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools"))

from bitcoin.core import CTransaction  # noqa: E402
from regtest_sim import fixture_dir  # noqa: E402
from regtest_sim.address import segwit_address  # noqa: E402
from regtest_sim.builder import build_tx  # noqa: E402

CURL = "/usr/bin/curl"
IMMUTABLE = "public, max-age=157784630"
VOLATILE = "public, max-age=10"


def load(name):
    with open(os.path.join(fixture_dir(), name)) as f:
        if name.endswith(".jsonl"):
            return [json.loads(line) for line in f if line.strip()]
        return json.load(f)


class Api:
    """GETs and POSTs over one keep-alive connection (bulk checks), and curl
    for what a client on the command line sees."""

    def __init__(self, port):
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        self.conn = None

    def request(self, method, path, body=None):
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            try:
                self.conn.request(method, path, body=body)
                resp = self.conn.getresponse()
                return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
            except (http.client.HTTPException, ConnectionError):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise

    def get(self, path):
        return self.request("GET", path)

    def json(self, path):
        status, headers, body = self.get(path)
        assert status == 200, (path, body)
        assert headers["content-type"] == "application/json"
        return json.loads(body)

    def text(self, path):
        status, headers, body = self.get(path)
        assert status == 200, (path, body)
        assert headers["content-type"] == "text/plain"
        return body.decode()

    def curl(self, *args):
        """(status, headers, body) of one curl call."""
        out = subprocess.run([CURL, "-sS", "-i", *args], capture_output=True, timeout=60)
        assert out.returncode == 0, out.stderr
        head, body = out.stdout.split(b"\r\n\r\n", 1)
        while head.startswith(b"HTTP/1.1 100"):
            head, body = body.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:])
        return int(lines[0].split()[1]), headers, body


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    quarvex_bin = binary_path()
    if not os.access(quarvex_bin, os.X_OK):
        pytest.skip(f"quarvex binary not found at {quarvex_bin}")
    tmp = tmp_path_factory.mktemp("rest-routes")
    sim, home = start_fixture_node(tmp)
    http_port = free_port()
    args = ["--network", "regtest", "--db-dir", str(tmp / "db"), "--db-write-buffer-size-mb", "8",
            "--daemon-dir", str(tmp / "node"), "--daemon-rpc-addr", sim.rpc_addr,
            "--electrum-rpc-addr", f"127.0.0.1:{free_port()}",
            "--http-addr", f"127.0.0.1:{http_port}",
            "--monitoring-addr", f"127.0.0.1:{free_port()}",
            "--cookie", sim.credentials(), "--blocks-dir", os.path.join(fixture_dir(), "blocks"),
            "--address-search", "--index-unspendables", "--cors", "*", "-vv"]
    q = QuarvexProcess(quarvex_bin, args, base_env(home), str(tmp))
    try:
        q.wait_for_line(r"REST server running on", timeout=120)
        wait_for_port(port_of(args, "--http-addr"))
        yield Api(http_port), q, sim
    finally:
        q.kill()
        sim.stop()


@pytest.fixture(scope="module")
def manifest():
    return load("manifest.json")


@pytest.fixture(scope="module")
def txs():
    return load("txs.jsonl")


@pytest.fixture(scope="module")
def expected():
    return load("expected.json")


def block_bytes(manifest, block):
    key = bytes.fromhex(manifest["xor_key"])
    with open(os.path.join(fixture_dir(), "blocks", block["file"]), "rb") as f:
        data = f.read()
    off = block["offset"]

    def plain(start, end):
        return bytes(b ^ key[i % len(key)] for i, b in zip(range(start, end), data[start:end]))

    size = int.from_bytes(plain(off + 4, off + 8), "little")
    return plain(off + 8, off + 8 + size)


def spends_of(txs, manifest):
    """(txid, vout) -> (spending txid, vin, height or None) over the best
    chain and the mempool."""
    out = {}
    for t in txs:
        for vin, i in enumerate(CTransaction.deserialize(bytes.fromhex(t["hex"])).vin):
            out[(i.prevout.hash[::-1].hex(), i.prevout.n)] = (t["txid"], vin, t["height"])
    for e in manifest["mempool"]:
        for vin, i in enumerate(CTransaction.deserialize(bytes.fromhex(e["hex"])).vin):
            out[(i.prevout.hash[::-1].hex(), i.prevout.n)] = (e["txid"], vin, None)
    return out


# ---- every route's headers -----------------------------------------------------


def test_every_get_route_sends_its_content_type_lifetime_and_cors(server, manifest, expected):
    api, _, _ = server
    deep = manifest["blocks"][105]
    top = manifest["blocks"][-1]
    tx = deep["txids"][1]
    pooled = manifest["mempool"][0]["txid"]
    busy = manifest["reused_addresses"]["R"]
    sh = expected["scripts"][busy["script"]]["scripthash"]
    json_t, text_t, bin_t = "application/json", "text/plain", "application/octet-stream"
    spender = api.json(f"/tx/{tx}/outspend/0")
    spent_at = spender["status"].get("block_height") if spender["spent"] else None

    def depth_lifetime(height):
        deep_enough = height is not None and top["height"] - height >= 10
        return IMMUTABLE if deep_enough else VOLATILE

    recent = "public, max-age=5"
    routes = [
        ("/blocks/tip/hash", text_t, VOLATILE),
        ("/blocks/tip/height", text_t, VOLATILE),
        ("/blocks", json_t, VOLATILE),
        ("/blocks/105", json_t, VOLATILE),
        ("/block-height/105", text_t, IMMUTABLE),
        (f"/block-height/{top['height']}", text_t, VOLATILE),
        (f"/block/{deep['hash']}", json_t, IMMUTABLE),
        (f"/block/{deep['hash']}/status", json_t, IMMUTABLE),
        (f"/block/{top['hash']}/status", json_t, VOLATILE),
        (f"/block/{deep['hash']}/txids", json_t, IMMUTABLE),
        (f"/block/{deep['hash']}/header", text_t, IMMUTABLE),
        (f"/block/{deep['hash']}/raw", bin_t, IMMUTABLE),
        (f"/block/{deep['hash']}/txid/0", text_t, IMMUTABLE),
        (f"/block/{deep['hash']}/txs", json_t, IMMUTABLE),
        (f"/block/{top['hash']}/txs/0", json_t, VOLATILE),
        (f"/tx/{tx}", json_t, IMMUTABLE),
        (f"/tx/{pooled}", json_t, VOLATILE),
        (f"/tx/{tx}/status", json_t, IMMUTABLE),
        (f"/tx/{tx}/hex", text_t, IMMUTABLE),
        (f"/tx/{tx}/raw", bin_t, IMMUTABLE),
        (f"/tx/{tx}/outspends", json_t, VOLATILE),
        (f"/tx/{tx}/outspend/0", json_t, depth_lifetime(spent_at)),
        (f"/tx/{tx}/merkle-proof", json_t, IMMUTABLE),
        (f"/tx/{tx}/merkleblock-proof", text_t, IMMUTABLE),
        (f"/address/{busy['address']}", json_t, VOLATILE),
        (f"/scripthash/{sh}/txs", json_t, VOLATILE),
        (f"/address/{busy['address']}/txs/chain", json_t, VOLATILE),
        (f"/scripthash/{sh}/txs/mempool", json_t, VOLATILE),
        (f"/address/{busy['address']}/utxo", json_t, VOLATILE),
        ("/address-prefix/bcrt1q", json_t, VOLATILE),
        ("/mempool", json_t, VOLATILE),
        ("/mempool/txids", json_t, VOLATILE),
        ("/mempool/recent", json_t, recent),
        ("/fee-estimates", json_t, VOLATILE),
    ]
    for path, content_type, lifetime in routes:
        status, headers, body = api.curl(f"{api.base}{path}")
        assert status == 200, (path, body)
        names = list(headers)
        assert names[:3] == ["content-type", "cache-control", "access-control-allow-origin"], path
        assert headers["content-type"] == content_type, path
        assert headers["cache-control"] == lifetime, path
        assert headers["access-control-allow-origin"] == "*"
        if content_type != bin_t:
            assert body.strip() == body and b'": ' not in body and b', "' not in body, path


# ---- blocks ------------------------------------------------------------------


def test_block_routes_answer_as_the_manifest(server, manifest):
    api, _, _ = server
    tip = manifest["tip"]
    status, headers, body = api.curl(f"{api.base}/blocks/tip/hash")
    assert (status, body.decode()) == (200, tip["hash"])
    assert headers["cache-control"] == VOLATILE
    assert headers["access-control-allow-origin"] == "*"
    assert api.text("/blocks/tip/height") == str(tip["height"])

    for block in manifest["blocks"]:
        h = block["hash"]
        value = api.json(f"/block/{h}")
        assert (value["id"], value["height"], value["tx_count"], value["size"], value["weight"],
                value["mediantime"], value["timestamp"]) == (
                    h, block["height"], block["nTx"], block["size"], block["weight"],
                    block["mediantime"], block["time"])
        assert value["previousblockhash"] == (block["prev"] if block["height"] else None)
        assert value["difficulty"] == 4.6565423739069247e-10
        assert api.json(f"/block/{h}/txids") == block["txids"]
        assert api.text(f"/block/{h}/header") == block["header"]
        assert api.text(f"/block-height/{block['height']}") == h
        status = api.json(f"/block/{h}/status")
        nxt = manifest["blocks"][block["height"] + 1]["hash"] if block["height"] < tip["height"] else None
        assert status == {"in_best_chain": True, "height": block["height"], "next_best": nxt}

    block = manifest["blocks"][105]
    status, headers, raw = api.curl(f"{api.base}/block/{block['hash']}/raw")
    assert headers["content-type"] == "application/octet-stream"
    assert headers["cache-control"] == IMMUTABLE
    assert raw == block_bytes(manifest, block)
    assert api.text(f"/block/{block['hash']}/txid/2") == block["txids"][2]
    # Ten blocks down is final, nine is not.
    assert api.get(f"/block-height/{tip['height'] - 10}")[1]["cache-control"] == IMMUTABLE
    assert api.get(f"/block-height/{tip['height'] - 9}")[1]["cache-control"] == VOLATILE

    heights = [b["height"] for b in api.json("/blocks")]
    assert heights == list(range(tip["height"], tip["height"] - 10, -1))
    assert [b["height"] for b in api.json("/blocks/5")] == [5, 4, 3, 2, 1, 0]
    stale = manifest["stale_blocks"][0]["hash"]
    assert api.json(f"/block/{stale}/status") == {"in_best_chain": False, "height": None,
                                                  "next_best": None}


def test_block_transaction_pages_equal_txs_jsonl(server, manifest, txs):
    api, _, _ = server
    by_txid = {t["txid"]: t for t in txs}
    tip = manifest["tip"]["height"]
    for block in manifest["blocks"]:
        status, headers, body = api.get(f"/block/{block['hash']}/txs")
        assert status == 200
        assert headers["cache-control"] == (IMMUTABLE if tip - block["height"] >= 10 else VOLATILE)
        page = json.loads(body)
        assert [t["txid"] for t in page] == block["txids"][:25]
        for t in page:
            want = by_txid[t["txid"]]
            assert (t["size"], t["weight"], t["fee"]) == (want["size"], want["weight"],
                                                         want["fee"] or 0)
            assert t["status"] == {"confirmed": True, "block_height": block["height"],
                                   "block_hash": block["hash"], "block_time": block["time"]}
    big = max(manifest["blocks"], key=lambda b: b["nTx"])  # 15 transactions
    assert api.json(f"/block/{big['hash']}/txs/0") == api.json(f"/block/{big['hash']}/txs/abc")
    for start, code, text in ((10, 400, "start index must be a multipication of 25"),
                              (25, 404, "start index out of range")):
        status, headers, body = api.get(f"/block/{big['hash']}/txs/{start}")
        assert (status, body.decode()) == (code, text)


def test_merkle_proofs_verify_with_hashlib(server, manifest):
    api, _, _ = server
    for height in (0, 105, 153, 180):
        block = manifest["blocks"][height]
        root = bytes.fromhex(block["header"])[36:68]
        for txid in block["txids"]:
            proof = api.json(f"/tx/{txid}/merkle-proof")
            assert proof["block_height"] == height
            node = bytes.fromhex(txid)[::-1]
            pos = proof["pos"]
            assert block["txids"][pos] == txid
            for h in proof["merkle"]:
                sib = bytes.fromhex(h)[::-1]
                node = hashlib.sha256(hashlib.sha256(sib + node if pos & 1 else node + sib)
                                      .digest()).digest()
                pos >>= 1
            assert node == root
            mb = bytes.fromhex(api.text(f"/tx/{txid}/merkleblock-proof"))
            assert mb[:80].hex() == block["header"]


# ---- transactions ------------------------------------------------------------


def test_every_transaction_equals_txs_jsonl(server, manifest, txs):
    api, _, _ = server
    tip = manifest["tip"]["height"]
    for t in txs:
        status, headers, body = api.get(f"/tx/{t['txid']}")
        assert status == 200, body
        v = json.loads(body)
        assert (v["txid"], v["size"], v["weight"], v["fee"]) == (
            t["txid"], t["size"], t["weight"], t["fee"] or 0)
        assert v["status"]["block_height"] == t["height"]
        assert v["status"]["block_hash"] == t["block_hash"]
        assert headers["cache-control"] == (IMMUTABLE if tip - t["height"] >= 10 else VOLATILE)
        # The spent outputs' values add up to the fee.
        if t["fee"] is not None:
            assert sum(i["prevout"]["value"] for i in v["vin"]) - sum(
                o["value"] for o in v["vout"]) == t["fee"]
    sample = txs[300]
    assert api.text(f"/tx/{sample['txid']}/hex") == sample["hex"]
    status, headers, raw = api.curl(f"{api.base}/tx/{sample['txid']}/raw")
    assert headers["content-type"] == "application/octet-stream"
    assert raw == bytes.fromhex(sample["hex"])
    assert api.json(f"/tx/{sample['txid']}/status")["block_hash"] == sample["block_hash"]


def test_mempool_transactions_show_unconfirmed_with_the_manifest_fees(server, manifest):
    api, _, _ = server
    for e in manifest["mempool"]:
        status, headers, body = api.get(f"/tx/{e['txid']}")
        assert status == 200
        assert headers["cache-control"] == VOLATILE
        v = json.loads(body)
        assert (v["fee"], v["weight"], v["status"]) == (e["fee"], e["weight"], {"confirmed": False})
        assert all(i["prevout"] is not None for i in v["vin"])
        assert api.text(f"/tx/{e['txid']}/hex") == e["hex"]
        assert api.json(f"/tx/{e['txid']}/status") == {"confirmed": False}


def test_outspends_follow_the_spends_of_chain_and_mempool(server, manifest, txs):
    api, _, _ = server
    spends = spends_of(txs, manifest)
    heights = {b["height"]: b for b in manifest["blocks"]}
    checked = set()
    for t in txs[100:400] + [{"txid": e["txid"], "hex": e["hex"]} for e in manifest["mempool"]]:
        outs = api.json(f"/tx/{t['txid']}/outspends")
        tx = CTransaction.deserialize(bytes.fromhex(t["hex"]))
        assert len(outs) == len(tx.vout)
        for vout, got in enumerate(outs):
            spender = spends.get((t["txid"], vout))
            if spender is None:
                assert got == {"spent": False}
                continue
            txid, vin, height = spender
            status = ({"confirmed": False} if height is None else
                      {"confirmed": True, "block_height": height,
                       "block_hash": heights[height]["hash"], "block_time": heights[height]["time"]})
            assert got == {"spent": True, "txid": txid, "vin": vin, "status": status}
            checked.add(height is None)
            if len(checked) < 3:
                assert api.json(f"/tx/{t['txid']}/outspend/{vout}") == got
    assert checked == {True, False}
    assert api.json(f"/tx/{'e' * 64}/outspend/0") == {"spent": False}
    assert api.json(f"/tx/{txs[300]['txid']}/outspend/4000") == {"spent": False}


# ---- addresses and script hashes ---------------------------------------------


def test_script_statistics_equal_expected(server, expected):
    api, _, _ = server
    for script, s in expected["scripts"].items():
        v = api.json(f"/scripthash/{s['scripthash']}")
        assert v == {"scripthash": s["scripthash"], "chain_stats": s["chain_stats"],
                     "mempool_stats": s["mempool_stats"]}, script
        if s["address"]:
            assert api.json(f"/address/{s['address']}") == {
                "address": s["address"], "chain_stats": s["chain_stats"],
                "mempool_stats": s["mempool_stats"]}


def test_script_histories_and_pages_equal_expected(server, expected, manifest):
    api, _, _ = server
    busy = manifest["reused_addresses"]["R"]
    scripts = [busy["script"]] + [k for k, s in expected["scripts"].items() if s["mempool_history"]]
    scripts += list(expected["scripts"])[:200]
    for script in scripts:
        s = expected["scripts"][script]
        newest = [h["txid"] for h in reversed(s["history"])]
        mempool = sorted(h["txid"] for h in s["mempool_history"])
        combined = [t["txid"] for t in api.json(f"/scripthash/{s['scripthash']}/txs")]
        assert sorted(combined[:len(mempool)]) == mempool
        assert combined[len(mempool):] == newest[:25]
        assert sorted(t["txid"] for t in api.json(f"/scripthash/{s['scripthash']}/txs/mempool")) == mempool
        # The chain pages, 25 at a time after the last one seen.
        pages, last = [], ""
        while True:
            page = api.json(f"/scripthash/{s['scripthash']}/txs/chain{last}")
            assert all(t["status"]["confirmed"] for t in page)
            pages += [t["txid"] for t in page]
            if len(page) < 25:
                break
            last = "/" + page[-1]["txid"]
        assert pages == newest
        utxos = api.json(f"/scripthash/{s['scripthash']}/utxo")
        want = {(u["txid"], u["vout"], u["value"], u["height"]) for u in s["utxos_with_mempool"]}
        assert {(u["txid"], u["vout"], u["value"], u["status"].get("block_height", 0))
                for u in utxos} == want
    a = busy["address"]
    assert len(expected["scripts"][busy["script"]]["history"]) > 50  # several chain pages
    assert api.json(f"/address/{a}/txs") == api.json(f"/scripthash/{expected['scripts'][busy['script']]['scripthash']}/txs")
    first = api.json(f"/address/{a}/txs/chain")
    assert api.json(f"/address/{a}/txs/chain/zz") == first  # an unparsable last seen: none
    assert api.json(f"/address/{a}/txs/chain/{first[24]['txid']}/x/y") == api.json(
        f"/address/{a}/txs/chain/{first[24]['txid']}")
    prefix = api.json("/address-prefix/bcrt1q")
    assert 0 < len(prefix) <= 10 and all(p.startswith("bcrt1q") for p in prefix)


# ---- mempool and fees ----------------------------------------------------------


def test_mempool_routes_equal_the_manifest_mempool(server, manifest):
    api, _, _ = server
    pool = {e["txid"]: e for e in manifest["mempool"]}
    summary = api.json("/mempool")
    assert (summary["count"], summary["vsize"], summary["total_fee"]) == (
        len(pool), sum(e["vsize"] for e in pool.values()), sum(e["fee"] for e in pool.values()))
    assert sum(row[1] for row in summary["fee_histogram"]) == summary["vsize"]
    assert sorted(api.json("/mempool/txids")) == sorted(pool)
    status, headers, body = api.get("/mempool/recent")
    assert headers["cache-control"] == "public, max-age=5"
    recent = json.loads(body)
    assert 0 < len(recent) <= 10
    for r in recent:
        e = pool[r["txid"]]
        assert (r["fee"], r["vsize"]) == (e["fee"], e["vsize"])
    estimates = api.json("/fee-estimates")
    assert len(estimates) == 28 and all(isinstance(v, float) for v in estimates.values())


# ---- failures ----------------------------------------------------------------


def test_each_route_refuses_bad_input_and_the_server_serves_on(server, manifest, expected):
    api, q, _ = server
    block = manifest["blocks"][105]["hash"]
    txid = manifest["blocks"][105]["txids"][1]
    unconfirmed = manifest["mempool"][0]["txid"]
    unknown = "e" * 64
    tip = manifest["tip"]["height"]
    # The busy address's program on testnet, and addresses of mainnet.
    testnet = segwit_address(0, bytes.fromhex(manifest["reused_addresses"]["R"]["script"])[2:], "tb")
    cases = [
        (f"/block/{unknown}", 404, "Block not found"),
        (f"/block/{'e' * 63}", 400, "Invalid hex string"),
        (f"/block/{'g' * 64}/txids", 400, "Invalid hex string"),
        (f"/block/{unknown}/txs", 404, "Block not found"),
        (f"/block/{unknown}/raw", 404, "Block not found"),
        (f"/block/{unknown}/header", 404, "Block not found"),
        (f"/block/{block}/txid/99", 404, "tx index out of range"),
        (f"/block/{block}/txid/x", 400, "Invalid number"),
        (f"/block-height/{tip + 1}", 404, "Block not found"),
        (f"/block-height/1.5", 400, "Invalid number"),
        (f"/blocks/{tip + 1}", 404, "Block not found"),
        (f"/tx/{unknown}", 404, "Transaction not found"),
        (f"/tx/{'e' * 65}", 400, "Invalid hex string"),
        (f"/tx/{unknown}/hex", 404, "Transaction not found"),
        (f"/tx/{unknown}/raw", 404, "Transaction not found"),
        (f"/tx/{unknown}/outspends", 404, "Transaction not found"),
        (f"/tx/{txid}/outspend/4294967296", 400, "Invalid number"),
        (f"/tx/{txid}/outspend/-1", 400, "Invalid number"),
        (f"/tx/{unconfirmed}/merkle-proof", 404, "Transaction not found or is unconfirmed"),
        (f"/tx/{unconfirmed}/merkleblock-proof", 404, "Transaction not found or is unconfirmed"),
        (f"/address/{testnet}", 400, "Address on invalid network"),
        ("/address/bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4/txs", 400,
         "Address on invalid network"),
        ("/address/1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2/utxo", 400, "Address on invalid network"),
        (f"/scripthash/{'e' * 63}/txs/chain", 400, "Invalid scripthash"),
        (f"/address/{unknown}/txs/mempool/x", 404,
         f'endpoint does not exist "/address/{unknown}/txs/mempool/x"'),
        (f"/tx/{txid}/", 404, f'endpoint does not exist "/tx/{txid}/"'),
        ("/broadcast", 400, "Missing tx"),
        ("/broadcast?tx=zz", 400,
         "sendrawtransaction RPC error -22: TX decode failed. Make sure the tx has at least one input."),
    ]
    for path, code, text in cases:
        status, headers, body = api.get(path)
        assert (status, body.decode()) == (code, text), path
        assert headers["content-type"] == "text/plain" and "cache-control" not in headers
    status, _, body = api.get("/address/bcrt1qnotanaddress")
    assert status == 400 and body
    # Unknown transactions are unconfirmed and unspent, not missing.
    assert api.json(f"/tx/{unknown}/status") == {"confirmed": False}
    # A testnet base58 address is one of regtest's.
    assert api.json("/address/mwnVi1S2U6kMWwi5E1f7eSJ3zyGtrS6Gfj")["chain_stats"]["tx_count"] >= 0

    posts = [
        ("/tx", b"\xff", "invalid utf-8 sequence of 1 bytes from index 0"),
        ("/txs/package", b"", "EOF while parsing a value at line 1 column 0"),
        ("/txs/package", b'{"a":1}', "invalid type: map, expected a sequence at line 1 column 0"),
        ("/txs/package", b'["ab",]', "trailing comma at line 1 column 7"),
        ("/txs/package", b'["ab"] x', "trailing characters at line 1 column 8"),
        ("/txs/package", b'["ab"]', "Invalid transaction size for item 0"),
        ("/txs/package?maxfeerate=abc", b'["ab"]', "Invalid maxfeerate"),
    ]
    for path, body, text in posts:
        status, headers, got = api.request("POST", path, body)
        assert (status, got.decode()) == (400, text), (path, body)
    # Past 32 MiB a declared body is refused before it is read.
    status, _, _ = api.request("POST", "/txs/package", b"[" + b" " * (32 << 20) + b"]")
    assert status == 413
    assert api.text("/blocks/tip/height") == str(tip)
    q.wait_for_line(r'WARN HttpError\(404, "Transaction not found"\)')


# ---- broadcasts and packages (they change the mempool) -------------------------


def spare_coins(expected, txs, n):
    """Confirmed non-coinbase outputs the mempool leaves unspent, the
    largest first, each of another transaction."""
    positions = {t["txid"]: t["position"] for t in txs}
    coins = {}
    for s in expected["scripts"].values():
        for u in s["utxos_with_mempool"]:
            if u["height"] > 0 and positions.get(u["txid"]) not in (None, 0):
                coins.setdefault(u["txid"], (u["value"], u["txid"], u["vout"]))
    return sorted(coins.values(), reverse=True)[:n]


def spend(coin, outputs):
    value, txid, vout = coin
    raw = build_tx([(bytes.fromhex(txid)[::-1], vout, b"", [])], outputs)
    tx = CTransaction.deserialize(raw)
    return raw.hex(), tx.GetTxid()[::-1].hex(), tx.GetHash()[::-1].hex()


P2WPKH = bytes.fromhex("0014") + bytes(range(20))


def test_broadcasts_through_get_and_post(server, expected, txs):
    api, q, sim = server
    big_coin, small_coin = spare_coins(expected, txs, 2)
    # A 30 kB transaction in GET /broadcast's query.
    n = 970
    big_hex, big_txid, _ = spend(big_coin, [(1000, P2WPKH)] * n +
                                 [(big_coin[0] - n * 1000 - 50_000, P2WPKH)])
    assert len(big_hex) // 2 > 30_000
    status, headers, body = api.curl(f"{api.base}/broadcast?tx={big_hex}")
    assert (status, body.decode()) == (200, big_txid)
    assert (headers["content-type"], headers["cache-control"]) == ("text/plain", "public, max-age=0")
    # The mirror has it at once.
    v = api.json(f"/tx/{big_txid}")
    assert (v["size"], v["status"], v["fee"]) == (len(big_hex) // 2, {"confirmed": False}, 50_000)
    assert big_txid in api.json("/mempool/txids")

    small_hex, small_txid, _ = spend(small_coin, [(small_coin[0] - 10_000, P2WPKH)])
    status, headers, body = api.curl("-H", "Content-Type: text/plain", "--data-binary", small_hex,
                                     f"{api.base}/tx")
    assert (status, body.decode()) == (200, small_txid)
    assert headers["cache-control"] == "public, max-age=0"
    assert big_txid in sim.mempool() and small_txid in sim.mempool()
    # The node's refusal: a replacement that pays less.
    again, _, _ = spend(small_coin, [(small_coin[0] - 9_000, P2WPKH)])
    status, _, body = api.request("POST", "/tx", again)
    assert status == 400 and body.startswith(b"sendrawtransaction RPC error -26: ")
    q.wait_for_line(r"WARN errors::Error: ")


def test_package_submission_passes_the_node_results_through(server, expected, txs):
    api, q, sim = server
    coins = spare_coins(expected, txs, 6)[2:]

    def family(coin):
        parent_hex, parent_txid, parent_wtxid = spend(coin, [(coin[0] - 2_000, P2WPKH)])
        raw = build_tx([(bytes.fromhex(parent_txid)[::-1], 0, b"", [])],
                       [(coin[0] - 5_000, P2WPKH)])
        child = CTransaction.deserialize(raw)
        return (parent_hex, parent_txid, parent_wtxid), (raw.hex(), child.GetTxid()[::-1].hex(),
                                                        child.GetHash()[::-1].hex())

    parent, child = family(coins[0])
    status, headers, body = api.request("POST", "/txs/package?maxfeerate=0.1",
                                        json.dumps([parent[0], child[0]]))
    assert status == 200, body
    assert (headers["content-type"], headers["cache-control"]) == ("application/json", VOLATILE)
    r = json.loads(body)
    assert r["package_msg"] == "success" and r["replaced-transactions"] == []
    assert set(r["tx-results"]) == {parent[2], child[2]}
    for (_, txid, wtxid), fee in ((parent, 2_000), (child, 3_000)):
        res = r["tx-results"][wtxid]
        assert list(res) == ["txid", "other-wtxid", "vsize", "fees", "error"]
        assert (res["txid"], res["other-wtxid"], res["error"]) == (txid, None, None)
        assert res["fees"]["base"] == fee / 1e8 and res["fees"]["effective-includes"] == [wtxid]
    assert parent[1] in sim.mempool() and child[1] in sim.mempool()
    # The mirror takes them with its next synchronisation.
    q.signal(signal.SIGUSR1)
    deadline = time.monotonic() + 60
    while api.get(f"/tx/{child[1]}")[0] != 200:
        assert time.monotonic() < deadline
        time.sleep(0.1)

    # Duplicates: the node refuses the package as a whole, with no results.
    parent, child = family(coins[1])
    status, _, body = api.request("POST", "/txs/package", json.dumps([parent[0], parent[0], child[0]]))
    assert (status, json.loads(body)) == (200, {"package_msg": "package-contains-duplicates",
                                                "tx-results": {}, "replaced-transactions": []})
    # A member whose input is missing fails alone, with the node's reason.
    missing = spend((10_000, "ab" * 32, 0), [(5_000, P2WPKH)])
    status, _, body = api.request("POST", "/txs/package", json.dumps([missing[0]]))
    r = json.loads(body)
    assert r["package_msg"] == "transaction failed"
    assert r["tx-results"][missing[2]]["error"] == "bad-txns-inputs-missingorspent"
    assert r["tx-results"][missing[2]]["fees"] is None
    # Malformed members: hex that is no transaction goes to the node, which
    # refuses it; bad hex never leaves the server.
    status, _, body = api.request("POST", "/txs/package", json.dumps([parent[0], "00" * 60]))
    assert (status, body) == (400, b"RPC error")
    status, _, body = api.request("POST", "/txs/package", json.dumps([parent[0], "0" * 121]))
    assert (status, body) == (400, b"Invalid transaction hex for item 1")
    status, _, body = api.request("POST", "/txs/package", json.dumps([parent[0]] * 26))
    assert (status, body) == (400, b"Exceeded maximum of 25 transactions")
    status, _, body = api.request("POST", "/txs/package", "[]")
    assert (status, body) == (400, b"RPC error")
    assert parent[1] not in sim.mempool()
    assert api.text("/blocks/tip/hash") == sim.tip()
