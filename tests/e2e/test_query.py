"""The query layer in the real binary: the start-up pre-cache of script
statistics over the captured regtest chain, served by the simulator, and
the failure path of a pre-cache file that cannot be loaded.
"""

import json
import os
import re
import signal
import struct
import sys

import pytest

from conftest import dump, isolated_args

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools"))

from regtest_sim import Simulator, fixture_dir  # noqa: E402


@pytest.fixture
def fixture_node(tmp_path):
    network_dir = tmp_path / "node" / "regtest"
    network_dir.mkdir(parents=True)
    sim = Simulator(datadir=str(network_dir), fixture=fixture_dir()).start()
    yield sim
    sim.stop()


@pytest.fixture(scope="module")
def expected():
    with open(os.path.join(fixture_dir(), "expected.json")) as f:
        return json.load(f)


@pytest.fixture(scope="module")
def manifest():
    with open(os.path.join(fixture_dir(), "manifest.json")) as f:
        return json.load(f)


def args_for(tmp_path, sim, *extra):
    args = isolated_args(tmp_path)
    args[args.index("--daemon-rpc-addr") + 1] = sim.rpc_addr
    args += ["--cookie", sim.credentials(), "--blocks-dir", os.path.join(fixture_dir(), "blocks")]
    return args + list(extra)


def test_precache_computes_the_listed_statistics_before_going_on(
        tmp_path, fixture_node, quarvex, dump_bin, expected, manifest):
    busy = manifest["reused_addresses"]["R"]["script"]
    busy_entry = expected["scripts"][busy]
    small = "00149698c371e06a73c4a8dc89fc0144f89caa493c98"
    lines = ["scriptpubkey," + small] * 10
    lines[2] = "scripthash," + busy_entry["scripthash"]           # digest order, as written
    lines[7] = "address," + busy_entry["address"] + ",a comment"  # the same script again
    lines += ["scripthash," + expected["scripts"][small]["scripthash"], "scriptpubkey," + busy]
    path = tmp_path / "scripts.txt"
    path.write_text("\r\n".join(lines))  # CRLF, no line feed at the end
    db_dir = tmp_path / "db"
    args = args_for(tmp_path, fixture_node, "--precache-scripts", str(path), "-vvvv")
    q = quarvex(args)
    q.wait_for_line(r"INFO index synced to height 203", timeout=120)
    q.wait_for_line(r"INFO Pre-caching stats and utxo set for 12 scripthashes")
    for pos in (1, 6, 11):
        q.wait_for_line(r"INFO running pre-cache for scripthash %d/12$" % pos)
    q.signal(signal.SIGTERM)
    assert q.wait(timeout=60) == 0, q.stderr_text()[-4000:]
    text = q.stderr_text()
    assert len(re.findall(r"running pre-cache for scripthash", text)) == 3
    # Sixteen named workers, all ended before start-up went on.
    for i in range(16):
        assert f"thread precache-{i} started" in text
        assert f"thread precache-{i} stopped" in text
    assert text.index("Pre-caching stats") > text.index("index synced to height 203")

    # The busy script's statistics row holds its confirmed totals at the tip
    # of its history; the small script (two rows) has none, and the
    # pre-cache leaves the unspent-output rows alone.
    rows = dump(dump_bin, db_dir)["cache"]
    want = busy_entry["chain_stats"]
    value = rows["41" + busy_entry["scripthash"]]
    fields = struct.unpack("<6Q", bytes.fromhex(value)[:48])
    assert fields == (want["tx_count"], want["funded_txo_count"], want["spent_txo_count"],
                      want["funded_txo_sum"], want["spent_txo_sum"], 32)
    last_height = busy_entry["history"][-1]["height"]
    last_hash = manifest["blocks"][last_height]["hash"]
    assert value[96:] == bytes.fromhex(last_hash)[::-1].hex()
    assert "41" + expected["scripts"][small]["scripthash"] not in rows
    assert not any(k.startswith("55") for k in rows)


@pytest.mark.parametrize("content,causes", [
    ("scriptpubkey,51\nScriptPubKey,51\n", ["Invalid script type"]),
    ("scripthash, 6da74f4cba617ded45c11037e8a7d7b569a262756ca01f6b84c979dfbb5d0fb8\n",
     ["invalid hex", "odd number of digits (65)"]),
    ("scriptpubkey,51\n\nscriptpubkey,52\n", ["missing script value"]),
    ("address,bc1qnotanaddress\n", ["invalid address"]),
    (b"scriptpubkey,5\xff\n", ["cannot read scripthash line", "stream did not contain valid UTF-8"]),
    (None, ["cannot open precache scripthash file", "No such file or directory"]),
])
def test_a_file_that_cannot_be_loaded_stops_start_up(tmp_path, fixture_node, quarvex, content,
                                                     causes):
    path = tmp_path / "scripts.txt"
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    q = quarvex(args_for(tmp_path, fixture_node, "--precache-scripts", str(path)))
    assert q.wait(timeout=120) == 1
    text = q.stderr_text()
    chain = "\n".join(["server failed: Error: cannot load scripts to precache"] +
                      ["Caused by: " + c for c in causes])
    assert chain in text, text[-3000:]
    assert "Pre-caching" not in text
