"""Generated chains and the block files they are written to, checked with
python-bitcoinlib and an independent reading of the file layout."""

import os

import pytest
from bitcoin.core import CBlock, CheckBlock, CTransaction
import bitcoin

from regtest_sim import Shape, Simulator
from regtest_sim.builder import KINDS

GENESIS = "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206"
MAGIC = bytes.fromhex("fabfb5da")
KEY = bytes.fromhex("01fc3678b9aed262")

bitcoin.SelectParams("regtest")


def read_records(blocks_dir):
    """blk files as (file name, offset, block bytes), read without the simulator's code."""
    key = None
    kpath = os.path.join(blocks_dir, "xor.dat")
    if os.path.exists(kpath):
        key = open(kpath, "rb").read()
    out = []
    for name in sorted(n for n in os.listdir(blocks_dir) if n.startswith("blk")):
        data = bytearray(open(os.path.join(blocks_dir, name), "rb").read())
        if key:
            for i in range(len(data)):
                data[i] ^= key[i % 8]
        p = 0
        while p + 8 <= len(data) and data[p:p + 4] == MAGIC:
            size = int.from_bytes(data[p + 4:p + 8], "little")
            out.append((name, p, bytes(data[p + 8:p + 8 + size])))
            p += 8 + size
        tail = data[p:]
        raw_tail = open(os.path.join(blocks_dir, name), "rb").read()[p:]
        assert raw_tail == b"\0" * len(tail), "a file ends in something else than zero padding"
    return out


@pytest.fixture(scope="module")
def grown(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("node"))
    sim = Simulator(d, xor_key=KEY, max_file_size=40_000, prealloc_chunk=16_384, reuse=0.3)
    sim.mine(101)
    sim.mine(6, shape=Shape(txs=6, inputs=2, outputs=3, kinds=KINDS, chain=2))
    sim.mine(3, shape=Shape(txs=4, inputs=3, outputs=12, spend_age=3))
    stale = sim.tip()
    sim.reorg(2)
    sim.writer.hold_next(1)      # the next block reaches the file after its child
    sim.mine(2, shape=Shape(txs=2))
    return sim, stale


def test_blocks_decode_link_and_carry_valid_merkle_roots(grown):
    sim, _ = grown
    prev = None
    for h in range(sim.height() + 1):
        raw = sim.raw_block(sim.block_hash(h))
        block = CBlock.deserialize(raw)
        assert block.serialize() == raw
        assert block.GetHash()[::-1].hex() == sim.block_hash(h)
        assert block.calc_merkle_root() == block.hashMerkleRoot
        if h == 0:
            assert sim.block_hash(0) == GENESIS
        else:
            assert block.hashPrevBlock == prev
            CheckBlock(block)      # proof of work, merkle root, coinbase, witness commitment
            ss = bytes(block.vtx[0].vin[0].scriptSig)
            bip34 = ss[0] - 0x50 if 0x51 <= ss[0] <= 0x60 else int.from_bytes(ss[1:1 + ss[0]], "little")
            assert bip34 == h
        prev = block.GetHash()


def test_shaped_blocks_have_the_asked_script_kinds_reuse_and_in_block_chains(grown):
    sim, _ = grown
    scripts = []
    chained = False
    for h in range(102, 108):
        block = CBlock.deserialize(sim.raw_block(sim.block_hash(h)))
        ids = {tx.GetTxid() for tx in block.vtx}
        for tx in block.vtx[1:]:
            scripts += [bytes(o.scriptPubKey) for o in tx.vout]
            chained |= any(i.prevout.hash in ids for i in tx.vin)
    firsts = {s[:1] for s in scripts}
    assert {b"\x21", b"\x76", b"\xa9", b"\x00", b"\x51", b"\x6a"} <= firsts
    assert b"\x6a" in scripts                       # OP_RETURN without data
    assert len(set(scripts)) < len(scripts)         # some scripts are paid again
    assert chained
    wide = CBlock.deserialize(sim.raw_block(sim.block_hash(108)))
    assert len(wide.vtx) > 1 and all(len(t.vout) == 12 and len(t.vin) == 3 for t in wide.vtx[1:])


def test_block_files_hold_every_block_obfuscated_rolled_over_and_padded(grown):
    sim, stale = grown
    records = read_records(sim.blocks_dir)
    names = {n for n, _, _ in records}
    assert len(names) > 1
    for n in names:
        assert os.path.getsize(os.path.join(sim.blocks_dir, n)) <= 40_000 or n == max(names)
    last = os.path.join(sim.blocks_dir, max(names))
    assert os.path.getsize(last) % 16_384 == 0
    hashes = [CBlock.deserialize(r).GetHash()[::-1].hex() for _, _, r in records]
    assert len(hashes) == len(sim.node.blocks)
    assert stale in hashes and not sim.node.in_active(sim.node.blocks[bytes.fromhex(stale)[::-1]])
    pos = {h: i for i, h in enumerate(hashes)}
    tip, parent = sim.block_hash(sim.height()), sim.block_hash(sim.height() - 1)
    assert pos[tip] < pos[parent]                   # written out of order
    assert open(os.path.join(sim.blocks_dir, "xor.dat"), "rb").read() == KEY


def test_a_blocks_directory_loads_back_as_the_same_chain(grown):
    sim, _ = grown
    sim.writer.flush_held()
    again = Simulator(None, user="u", password="p", blocks_dir=sim.blocks_dir)
    assert again.height() == sim.height()
    assert [again.block_hash(h) for h in range(again.height() + 1)] == \
        [sim.block_hash(h) for h in range(sim.height() + 1)]
    h = sim.block_hash(105)
    assert again.block_txids(h) == sim.block_txids(h) == \
        [CTransaction.deserialize(t.serialize()).GetTxid()[::-1].hex()
         for t in CBlock.deserialize(sim.raw_block(h)).vtx]


def test_no_key_file_means_plain_files(tmp_path):
    sim = Simulator(str(tmp_path), prealloc_chunk=0)
    sim.mine(3)
    assert not os.path.exists(os.path.join(sim.blocks_dir, "xor.dat"))
    records = read_records(sim.blocks_dir)
    assert [CBlock.deserialize(r).GetHash()[::-1].hex() for _, _, r in records] == \
        [sim.block_hash(h) for h in range(4)]


@pytest.mark.parametrize("kw,new_blocks,back_in_mempool,confirmed", [
    ({}, None, 4, 0),                       # dropped transactions return to the mempool
    ({"move_txs": True}, None, 0, 4),       # ... or are confirmed again in the new branch
    ({"double_spend": 1}, 2, 3, 0),         # a conflict confirmed in the branch drops one
    ({}, 1, 4, 0),                          # a shorter branch after invalidating the old one
])
def test_reorganisations(kw, new_blocks, back_in_mempool, confirmed):
    sim = Simulator(user="u", password="p")
    sim.mine(101)
    sim.mine(1, shape=Shape(txs=2, outputs=4))
    base = sim.height()
    txids = [sim.add_tx() for _ in range(2)]
    old = sim.mine(1, shape=Shape(txs=2, spend_age=1))
    dropped = sim.block_txids(old[0])[1:]
    assert len(dropped) == 4 and set(txids) <= set(dropped)
    sim.mine(1)
    new = sim.reorg(2, new_blocks=new_blocks, **kw)
    assert sim.height() == base + len(new)
    assert sim.node.in_active(sim.node.blocks[bytes.fromhex(new[-1])[::-1]])
    assert sim.methods.getblockheader([old[0]])["confirmations"] == -1
    assert len(set(sim.mempool()) & set(dropped)) == back_in_mempool
    in_branch = {t for h in new for t in sim.block_txids(h)}
    assert len(in_branch & set(dropped)) == confirmed
    # the mempool only holds transactions whose inputs exist
    node = sim.node
    for e in node.mempool.values():
        for prev, vout, _ in e.view.inputs:
            assert prev in node.mempool or (prev, vout) in node.utxo


def spends_only_its_own_outputs(sim):
    """Whether every input of the best chain spends an earlier output of it."""
    made = set()
    for h in range(sim.height() + 1):
        for i, tx in enumerate(CBlock.deserialize(sim.raw_block(sim.block_hash(h))).vtx):
            if i and any((p.prevout.hash, p.prevout.n) not in made for p in tx.vin):
                return False
            made.update((tx.GetTxid(), n) for n in range(len(tx.vout)))
    return True


def test_a_reorganised_parent_and_child_of_one_block_both_return():
    sim = Simulator(user="u", password="p")
    sim.mine(101)
    parent = sim.add_tx()
    child = sim.add_tx(parent=parent)
    sim.mine(1)
    sim.mine(1, shape=Shape(txs=2))  # the utxo set is kept from here on
    sim.reorg(2)
    assert {parent, child} <= set(sim.mempool())
    sim.mine(1)
    assert spends_only_its_own_outputs(sim)


def test_a_block_on_a_reorganisation_spends_no_coin_sent_back_to_the_mempool():
    sim = Simulator(user="u", password="p")
    sim.mine(101)
    sim.mine(3, shape=Shape(txs=8, inputs=2, outputs=3))
    sim.reorg(3, shape=Shape(txs=8, inputs=2, outputs=3))
    assert sim.mempool()
    assert spends_only_its_own_outputs(sim)


@pytest.mark.parametrize("key", [None, KEY])
@pytest.mark.parametrize("gap", [b"", b"\x00" * 5, b"junk", MAGIC + b"\xff\xff\xff\x7f"])
def test_directory_scan_resyncs_after_gaps_and_stops_at_the_zero_tail(tmp_path, key, gap):
    from regtest_sim import blkfiles
    sim = Simulator(user="u", password="p")
    sim.mine(2)
    blocks = [sim.raw_block(sim.block_hash(h)) for h in range(3)]
    plain = b""
    for i, b in enumerate(blocks):
        plain += (gap if i == 2 else b"") + MAGIC + len(b).to_bytes(4, "little") + b
    data = blkfiles.xor_bytes(plain, key, 0) + b"\0" * 1000
    (tmp_path / "blk00000.dat").write_bytes(data)
    if key:
        (tmp_path / "xor.dat").write_bytes(key)
    _, records = blkfiles.scan_dir(str(tmp_path))
    assert [r.hash[::-1].hex() for r in records] == [sim.block_hash(h) for h in range(3)]


def test_a_used_data_directory_keeps_its_chain_and_appends_to_it(tmp_path):
    first = Simulator(str(tmp_path), xor_key=KEY)
    first.mine(5)
    hashes = [first.block_hash(h) for h in range(6)]
    first.stop()
    second = Simulator(str(tmp_path), xor_key=bytes(8))     # the existing key is kept
    assert [second.block_hash(h) for h in range(6)] == hashes
    second.mine(2)
    second.stop()
    records = read_records(second.blocks_dir)
    assert [CBlock.deserialize(r).GetHash()[::-1].hex() for _, _, r in records] == \
        [second.block_hash(h) for h in range(8)]


def test_loading_takes_equal_forks_in_file_order_and_files_without_genesis(tmp_path):
    from regtest_sim import blkfiles
    sim = Simulator(user="u", password="p")
    sim.mine(3)
    a = sim.tip()
    sim.reorg(1, new_blocks=1)          # an equal-work sibling, the old tip invalidated
    b = sim.tip()
    assert a != b
    for name, order, want in (("ab", [a, b], a), ("ba", [b, a], b)):
        d = tmp_path / name
        w = blkfiles.BlkWriter(str(d), prealloc_chunk=0)
        for h in range(1, 3):               # no genesis in these files
            w.append(sim.raw_block(sim.block_hash(h)))
        for h in order:
            w.append(sim.raw_block(h))
        loaded = Simulator(user="u", password="p", blocks_dir=str(d))
        assert loaded.tip() == want and loaded.height() == 3
        assert loaded.block_hash(0) == GENESIS
    alien = tmp_path / "alien"
    w = blkfiles.BlkWriter(str(alien), prealloc_chunk=0)
    w.append(sim.raw_block(sim.block_hash(3)))
    with pytest.raises(ValueError):
        Simulator(user="u", password="p", blocks_dir=str(alien))
