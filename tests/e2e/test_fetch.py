"""The block fetchers in the real binary: the first import from the
node's block files (obfuscated, with a pre-allocated tail) and over RPC,
including the retries of "Block not found on disk", and the line that
says the first update is over.
"""

import os
import signal
import sys

import pytest

from conftest import isolated_args

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools"))

from regtest_sim import Shape, Simulator  # noqa: E402

SYNCED = r"DEBUG updating synced tip to "


@pytest.fixture
def chain(tmp_path):
    network_dir = tmp_path / "node" / "regtest"
    network_dir.mkdir(parents=True)
    sim = Simulator(str(network_dir), xor_key=bytes.fromhex("01fc3678b9aed262"),
                    max_file_size=16 << 10, prealloc_chunk=4 << 10)
    sim.mine(101)
    sim.mine(20, shape=Shape(txs=8, inputs=1, outputs=3))
    sim.start()
    yield sim
    sim.stop()


def args_for(tmp_path, sim, *extra):
    args = isolated_args(tmp_path)
    args[args.index("--daemon-rpc-addr") + 1] = sim.rpc_addr
    return args + ["-vvv", *extra]


def test_first_import_from_block_files(tmp_path, chain, quarvex):
    files = sorted(f for f in os.listdir(chain.blocks_dir) if f.startswith("blk"))
    assert len(files) > 2, files
    q = quarvex(args_for(tmp_path, chain))
    q.wait_for_line(r"INFO block file reading 0/%d 0\.00%%" % len(files), timeout=60)
    q.wait_for_line(SYNCED + chain.tip(), timeout=60)
    q.wait_for_line(r"INFO index synced to height 121 in \d+\.\ds; now following the node's tip")
    # Only block files were read: no block came over RPC.
    assert chain.requests("getblock") == []
    # Following the tip afterwards says nothing of the kind again.
    chain.mine(1)
    q.signal(signal.SIGUSR1)
    q.wait_for_line(SYNCED + chain.tip(), timeout=60)
    assert q.stderr_text().count("index synced to height") == 1


def test_rpc_import_retries_block_not_on_disk(tmp_path, chain, quarvex):
    # One failed request fails its whole batch attempt, which is retried.
    chain.block_not_on_disk(1)
    q = quarvex(args_for(tmp_path, chain, "--jsonrpc-import"))
    q.wait_for_line(r'WARN getblocks failing with: .*Block not found on disk.* trying 4 more time',
                    timeout=60)
    q.wait_for_line(SYNCED + chain.tip(), timeout=60)
    assert "trying 3 more time" not in q.stderr_text()
    # Batches of at most 100 blocks.
    assert len(chain.requests("getblock")) >= 122
