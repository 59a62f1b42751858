"""The REST routes answered from the confirmed chain, in the real binary over
the captured regtest chain served by the simulator, checked with curl
against the fixture's manifest and its blk-file bytes."""

import hashlib
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import isolated_args, port_of, wait_for_port

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools"))

from regtest_sim import Simulator, fixture_dir  # noqa: E402

CURL = "/usr/bin/curl"


@pytest.fixture
def served(tmp_path, quarvex):
    network_dir = tmp_path / "node" / "regtest"
    network_dir.mkdir(parents=True)
    sim = Simulator(datadir=str(network_dir), fixture=fixture_dir()).start()
    args = isolated_args(tmp_path)
    args[args.index("--daemon-rpc-addr") + 1] = sim.rpc_addr
    args += ["--cookie", sim.credentials(), "--blocks-dir", os.path.join(fixture_dir(), "blocks"),
             "--address-search", "--cors", "*", "-vv"]
    q = quarvex(args)
    q.wait_for_line(r"REST server running on", timeout=120)
    port = port_of(args, "--http-addr")
    wait_for_port(port)
    yield f"http://127.0.0.1:{port}", q
    sim.stop()


@pytest.fixture(scope="module")
def manifest():
    with open(os.path.join(fixture_dir(), "manifest.json")) as f:
        return json.load(f)


def get(url):
    """(status, headers, body bytes) of one GET with curl."""
    out = subprocess.run([CURL, "-sS", "-i", url], capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    head, body = out.stdout.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return int(lines[0].split()[1]), headers, body


def block_bytes(manifest, block):
    key = bytes.fromhex(manifest["xor_key"])
    with open(os.path.join(fixture_dir(), "blocks", block["file"]), "rb") as f:
        data = f.read()
    off = block["offset"]
    raw = bytes(b ^ key[(i) % len(key)] for i, b in enumerate(data[:off + 8]))
    size = int.from_bytes(raw[off + 4:off + 8], "little")
    chunk = data[off + 8:off + 8 + size]
    return bytes(b ^ key[(off + 8 + i) % len(key)] for i, b in enumerate(chunk))


def test_chain_routes_answer_as_the_fixture(served, manifest):
    base, q = served
    tip = manifest["tip"]
    status, headers, body = get(f"{base}/blocks/tip/hash")
    assert (status, body.decode()) == (200, tip["hash"])
    assert headers["cache-control"] == "public, max-age=10"
    assert headers["access-control-allow-origin"] == "*"
    assert get(f"{base}/blocks/tip/height")[2].decode() == str(tip["height"])

    block = manifest["blocks"][105]
    status, headers, body = get(f"{base}/block/{block['hash']}")
    value = json.loads(body)
    assert headers["content-type"] == "application/json"
    assert headers["cache-control"] == "public, max-age=157784630"
    for key, ours in (("size", "size"), ("weight", "weight"), ("nTx", "tx_count"),
                      ("mediantime", "mediantime"), ("height", "height")):
        assert value[ours] == block[key]
    assert value["difficulty"] == 4.6565423739069247e-10
    assert json.loads(get(f"{base}/block/{block['hash']}/txids")[2]) == block["txids"]
    assert get(f"{base}/block/{block['hash']}/header")[2].decode() == block["header"]
    status, headers, raw = get(f"{base}/block/{block['hash']}/raw")
    assert headers["content-type"] == "application/octet-stream"
    assert raw == block_bytes(manifest, block)

    heights = [b["height"] for b in json.loads(get(f"{base}/blocks/5")[2])]
    assert heights == [5, 4, 3, 2, 1, 0]

    # A merkle proof that verifies with hashlib up to the header's root.
    txid = block["txids"][2]
    proof = json.loads(get(f"{base}/tx/{txid}/merkle-proof")[2])
    node = bytes.fromhex(txid)[::-1]
    pos = proof["pos"]
    for h in proof["merkle"]:
        sib = bytes.fromhex(h)[::-1]
        pair = sib + node if pos & 1 else node + sib
        node = hashlib.sha256(hashlib.sha256(pair).digest()).digest()
        pos >>= 1
    assert node[::-1].hex() == bytes.fromhex(block["header"])[36:68][::-1].hex()
    status = json.loads(get(f"{base}/tx/{txid}/status")[2])
    assert status["block_height"] == 105 and status["block_hash"] == block["hash"]

    prefix = json.loads(get(f"{base}/address-prefix/bcrt1q")[2])
    assert 0 < len(prefix) <= 10 and all(a.startswith("bcrt1q") for a in prefix)

    for url, code, text in (
            (f"{base}/block/{'e' * 64}", 404, "Block not found"),
            (f"{base}/block/{'e' * 63}", 400, "Invalid hex string"),
            (f"{base}/block-height/-1", 400, "Invalid number"),
            (f"{base}/TX/{txid}", 404, f'endpoint does not exist "/TX/{txid}"')):
        status, headers, body = get(url)
        assert (status, body.decode()) == (code, text)
        assert "cache-control" not in headers
