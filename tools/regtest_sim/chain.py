"""The simulated node's state: block tree, best chain, UTXO set and mempool.

All state sits behind one re-entrant lock (`Node.lock`). Blocks are kept as
index records (header, height, work, where the bytes live); the bytes are read
and scanned only when asked for, so that a directory of big block files loads
quickly. The UTXO set is built on first need (a mempool or mining call) and
kept up to date from then on.
"""

import collections
import threading
import time as _time

from . import blkfiles
from .codec import (REGTEST_BITS, DecodeError, bits_to_target, decode_tx,
                    hash_hex, scan_block, sha256d, work_of)

GENESIS_HEX = (
    "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b2"
    "7ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4adae5494dffff7f20020000000101000000010000"
    "000000000000000000000000000000000000000000000000000000000000ffffffff4d04ffff001d0104455468"
    "652054696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e6b206f66207365"
    "636f6e64206261696c6f757420666f722062616e6b73ffffffff0100f2052a01000000434104678afdb0fe5548"
    "271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38c4f35504e51ec112de5c384df7"
    "ba0b8d578a4c702b6bf11d5fac00000000")
GENESIS_RAW = bytes.fromhex(GENESIS_HEX)
GENESIS_HASH = sha256d(GENESIS_RAW[:80])
ZERO_HASH = b"\0" * 32
COIN = 100_000_000


class RejectError(Exception):
    """A transaction the node refuses: the RPC error code and message."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class BlockRec:
    __slots__ = ("hash", "header", "prev", "height", "chainwork", "seq",
                 "path", "offset", "size", "key", "raw", "_mtp", "invalid")

    @property
    def version(self):
        return int.from_bytes(self.header[0:4], "little")

    @property
    def merkle(self):
        return self.header[36:68]

    @property
    def time(self):
        return int.from_bytes(self.header[68:72], "little")

    @property
    def bits(self):
        return int.from_bytes(self.header[72:76], "little")

    @property
    def nonce(self):
        return int.from_bytes(self.header[76:80], "little")


class BlockInfo:
    """What a scan of one block's bytes gives."""

    __slots__ = ("txs", "size", "stripped_size", "weight")


class MempoolEntry:
    __slots__ = ("txid", "wtxid", "raw", "view", "fee", "time", "height",
                 "unbroadcast", "seq")

    @property
    def vsize(self):
        return self.view.vsize

    @property
    def weight(self):
        return self.view.weight


def subsidy(height):
    halvings = height // 150
    if halvings >= 64:
        return 0
    return (50 * COIN) >> halvings


class Node:
    def __init__(self, blk_writer=None, clock=None):
        self.lock = threading.RLock()
        self.blocks = {}
        self.active = []
        self.seq = 0
        self.writer = blk_writer
        self.clock = clock or (lambda: int(_time.time()))
        self.utxo = None
        self.undo = {}
        self.mempool = collections.OrderedDict()
        self.mempool_spends = {}
        self.mempool_seq = 0
        self.replaced = {}
        self.bad_signature = set()
        self.listeners = []        # called with each block hash connected to the best chain
        self.info_cache = collections.OrderedDict()
        self.extra_headers = 0
        self.txindex = False
        self.min_relay_fee = 100   # sat/kvB
        self.incremental_fee = 100
        self._add_genesis()

    # ---- block tree -------------------------------------------------

    def _add_genesis(self):
        r = self._new_rec(GENESIS_RAW[:80], None, 0, raw=GENESIS_RAW)
        self.blocks[r.hash] = r
        self.active = [r.hash]
        if self.writer is not None:
            loc = self.writer.append(GENESIS_RAW)
            if loc is not None:
                r.path, r.offset = loc
                r.key = self.writer.key
                r.raw = None

    def _new_rec(self, header, prev, height, raw=None, loc=None, key=None, size=None):
        r = BlockRec()
        r.hash = sha256d(header)
        r.header = bytes(header)
        r.prev = prev
        r.height = height
        parent_work = self.blocks[prev].chainwork if prev is not None else 0
        r.chainwork = parent_work + work_of(int.from_bytes(header[72:76], "little"))
        r.seq = self.seq
        self.seq += 1
        r.raw = raw
        r.path, r.offset = loc if loc else (None, 0)
        r.key = key
        r.size = size if size is not None else (len(raw) if raw is not None else 0)
        r._mtp = None
        r.invalid = False
        return r

    def load_records(self, key, records, tip=None):
        """Take block records scanned from a blocks directory as the block tree.

        The best chain ends at `tip` (display hex) when given, else at the
        block with the most work (the first seen among equals).
        """
        with self.lock:
            self.blocks = {}
            self.active = []
            self.seq = 0
            self.utxo = None
            self.undo = {}
            by_prev = collections.defaultdict(list)
            order = {id(r): i for i, r in enumerate(records)}
            self.seq = len(records)
            for r in records:
                by_prev[r.header[4:36]].append(r)
            queue = collections.deque()
            genesis = [r for r in by_prev.get(ZERO_HASH, []) if r.hash == GENESIS_HASH]
            if genesis:
                queue.append((genesis[0], None, 0))
            else:
                # Files written without the genesis block (as some generators
                # do): the genesis is served from memory.
                g = self._new_rec(GENESIS_RAW[:80], None, 0, raw=GENESIS_RAW)
                self.blocks[g.hash] = g
                for c in by_prev.get(GENESIS_HASH, []):
                    queue.append((c, g.hash, 1))
            while queue:
                r, prev, h = queue.popleft()
                if r.hash in self.blocks:
                    continue
                rec = self._new_rec(r.header, prev, h, loc=(r.path, r.offset), key=key, size=r.size)
                rec.seq = order[id(r)]      # equal work: the block first in the files wins
                self.blocks[rec.hash] = rec
                for c in by_prev.get(rec.hash, []):
                    queue.append((c, rec.hash, h + 1))
            if records and len(self.blocks) <= 1 and not any(r.hash == GENESIS_HASH for r in records):
                raise ValueError("no block of the %d found links to the regtest genesis block"
                                 % len(records))
            if tip is not None:
                best = self.blocks[bytes.fromhex(tip)[::-1]]
            else:
                best = max(self.blocks.values(), key=lambda b: (b.chainwork, -b.seq))
            self._set_active(best.hash)

    def _set_active(self, tip_hash):
        chain = []
        h = tip_hash
        while h is not None:
            chain.append(h)
            h = self.blocks[h].prev
        chain.reverse()
        self.active = chain

    def tip(self):
        return self.blocks[self.active[-1]]

    def height(self):
        return len(self.active) - 1

    def in_active(self, rec):
        return rec.height < len(self.active) and self.active[rec.height] == rec.hash

    def get(self, h):
        return self.blocks.get(h)

    def raw_block(self, rec):
        if rec.raw is not None:
            return rec.raw
        return blkfiles.read_record(rec.path, rec.offset, rec.size, rec.key)

    def block_info(self, rec):
        with self.lock:
            info = self.info_cache.get(rec.hash)
            if info is not None:
                self.info_cache.move_to_end(rec.hash)
                return info
        raw = self.raw_block(rec)
        _, txs = scan_block(raw)
        info = BlockInfo()
        info.txs = txs
        info.size = len(raw)
        base = 80 + len(_cs(len(txs))) + sum(t.base_size for t in txs)
        info.stripped_size = base
        info.weight = base * 3 + len(raw)
        with self.lock:
            self.info_cache[rec.hash] = info
            while len(self.info_cache) > 256:
                self.info_cache.popitem(last=False)
        return info

    def median_time(self, rec):
        if rec._mtp is None:
            times = []
            r = rec
            for _ in range(11):
                times.append(r.time)
                if r.prev is None:
                    break
                r = self.blocks[r.prev]
            times.sort()
            rec._mtp = times[len(times) // 2]
        return rec._mtp

    # ---- adding blocks ---------------------------------------------

    def submit_block(self, raw):
        """Store a block and make it the tip when it has the most work.

        Returns the block's record. The block must link to a known block;
        its transactions are not checked beyond decoding.
        """
        header = raw[:80]
        prev = header[4:36]
        with self.lock:
            h = sha256d(header)
            if h in self.blocks:
                return self.blocks[h]
            parent = self.blocks.get(prev)
            if parent is None:
                raise ValueError("block does not link to a known block")
            scan_block(raw)
            loc, key = None, None
            if self.writer is not None:
                loc = self.writer.append(raw)
                key = self.writer.key
            rec = self._new_rec(header, prev, parent.height + 1,
                                raw=None if loc else bytes(raw), loc=loc, key=key, size=len(raw))
            if loc is None:
                rec.raw = bytes(raw)
            self.blocks[h] = rec
            if rec.chainwork > self.tip().chainwork:
                self._reorg_to(rec)
            return rec

    def _reorg_to(self, new_tip):
        """Switch the best chain to end at new_tip, mempool kept as the node does."""
        branch = []
        r = new_tip
        while not self.in_active(r):
            branch.append(r)
            r = self.blocks[r.prev]
        fork = r
        disconnected = []
        while self.tip().hash != fork.hash:
            disconnected.append(self._disconnect_tip())
        for rec in reversed(branch):
            self._connect(rec)
        # Transactions of disconnected blocks go back into the mempool when
        # their inputs are still there, oldest block first.
        for txs in reversed(disconnected):
            for raw, view in txs:
                if view.txid in self.mempool:
                    continue
                try:
                    self.accept(raw, view=view, reorg=True)
                except RejectError:
                    pass
                else:
                    self.mempool[view.txid].unbroadcast = False
        self._evict_invalid()
        for rec in reversed(branch):
            for cb in list(self.listeners):
                cb(rec.hash)

    def _disconnect_tip(self):
        rec = self.tip()
        raw = self.raw_block(rec)
        info = self.block_info(rec)
        if self.utxo is not None:
            undo = self.undo.pop(rec.hash, None)
            if undo is None:
                self.utxo = None
            else:
                made = {t.txid for t in info.txs}
                for t in info.txs:
                    for n in range(len(t.outputs)):
                        self.utxo.pop((t.txid, n), None)
                # An output both made and spent in this block goes with it.
                for op, coin in undo:
                    if op[0] not in made:
                        self.utxo[op] = coin
        self.active.pop()
        return [(raw[t.start:t.end], t) for t in info.txs[1:]]

    def _connect(self, rec):
        info = self.block_info(rec)
        if self.utxo is not None:
            undo = []
            for i, t in enumerate(info.txs):
                if i > 0:
                    for prev, vout, _ in t.inputs:
                        coin = self.utxo.pop((prev, vout), None)
                        if coin is not None:
                            undo.append(((prev, vout), coin))
                for n, (value, script) in enumerate(t.outputs):
                    if not script.startswith(b"\x6a"):
                        self.utxo[(t.txid, n)] = (value, script, rec.height, i == 0)
            self.undo[rec.hash] = undo
        self.active.append(rec.hash)
        # Confirmed transactions and their conflicts leave the mempool.
        for t in info.txs:
            if t.txid in self.mempool:
                self._remove(t.txid)
        for t in info.txs[1:]:
            for prev, vout, _ in t.inputs:
                other = self.mempool_spends.get((prev, vout))
                if other is not None:
                    self._remove_with_descendants(other)

    def ensure_utxo(self):
        """Build the UTXO set of the best chain when not built yet."""
        with self.lock:
            if self.utxo is not None:
                return
            utxo = {}
            for height, h in enumerate(self.active):
                if height == 0:
                    continue   # the genesis output is not spendable
                info = self.block_info(self.blocks[h])
                for i, t in enumerate(info.txs):
                    if i > 0:
                        for prev, vout, _ in t.inputs:
                            utxo.pop((prev, vout), None)
                    for n, (value, script) in enumerate(t.outputs):
                        if not script.startswith(b"\x6a"):
                            utxo[(t.txid, n)] = (value, script, height, i == 0)
            self.utxo = utxo
            self.undo = {}

    def invalidate(self, block_hash):
        """Mark a block and its descendants invalid and move to the best valid tip."""
        with self.lock:
            rec = self.blocks[block_hash]
            bad = {rec.hash}
            for r in sorted(self.blocks.values(), key=lambda b: b.height):
                if r.prev in bad:
                    bad.add(r.hash)
            for h in bad:
                self.blocks[h].invalid = True
            if self.in_active(rec):
                disconnected = []
                while self.tip().height >= rec.height:
                    disconnected.append(self._disconnect_tip())
                best = max((b for b in self.blocks.values() if not b.invalid),
                           key=lambda b: (b.chainwork, -b.seq))
                if best.chainwork > self.tip().chainwork:
                    self._reorg_to(best)
                for txs in reversed(disconnected):
                    for raw, view in txs:
                        try:
                            self.accept(raw, view=view, reorg=True)
                        except RejectError:
                            pass
                        else:
                            self.mempool[view.txid].unbroadcast = False

    # ---- transaction lookups -----------------------------------------

    def find_in_block(self, rec, txid):
        info = self.block_info(rec)
        for t in info.txs:
            if t.txid == txid:
                return self.raw_block(rec)[t.start:t.end]
        return None

    def find_confirmed(self, txid):
        """(raw, block rec) of a best-chain transaction; a full scan, for -txindex."""
        for h in reversed(self.active):
            rec = self.blocks[h]
            raw = self.find_in_block(rec, txid)
            if raw is not None:
                return raw, rec
        return None

    def coin(self, outpoint):
        """(value, script) of an output the mempool may spend, or None."""
        if outpoint in self.mempool_spends:
            return None
        e = self.mempool.get(outpoint[0])
        if e is not None:
            outs = e.view.outputs
            if outpoint[1] < len(outs):
                return outs[outpoint[1]][0], outs[outpoint[1]][1]
            return None
        self.ensure_utxo()
        c = self.utxo.get(outpoint)
        if c is None:
            return None
        return c[0], c[1]

    # ---- mempool -------------------------------------------------------

    def accept(self, raw, view=None, reorg=False, max_fee_rate=None, test_only=False):
        """Add a transaction to the mempool, or raise RejectError as the node would.

        Returns (txid, replaced txids).
        """
        with self.lock:
            if view is None:
                try:
                    view = decode_tx(raw)
                except (DecodeError, KeyError, IndexError):
                    raise RejectError(-22, "TX decode failed. Make sure the tx has at least one input.")
            txid = view.txid
            existing = self.mempool.get(txid)
            if existing is not None:
                if existing.wtxid == view.wtxid:
                    return txid, []
                raise RejectError(-26, "txn-same-nonwitness-data-in-mempool")
            self.ensure_utxo()
            for n in range(len(view.outputs)):
                if (txid, n) in self.utxo:
                    raise RejectError(-27, "Transaction outputs already in utxo set")
            conflicts = set()
            value_in = 0
            for prev, vout, _ in view.inputs:
                op = (prev, vout)
                spender = self.mempool_spends.get(op)
                if spender is not None:
                    conflicts.add(spender)
                    parent = self.mempool.get(prev)
                    if parent is not None:
                        outs = parent.view.outputs
                        c = outs[vout] if vout < len(outs) else None
                    else:
                        c = self.utxo.get(op)
                else:
                    c = self.coin(op)
                if c is None:
                    raise RejectError(-25, "bad-txns-inputs-missingorspent")
                value_in += c[0]
            if txid in self.bad_signature:
                prev, vout, _ = view.inputs[0]
                raise RejectError(
                    -26, "mempool-script-verify-flag-failed (Signature must be zero for failed "
                    "CHECK(MULTI)SIG operation), input 0 of %s (wtxid %s), spending %s:%d"
                    % (hash_hex(txid), hash_hex(view.wtxid), hash_hex(prev), vout))
            value_out = sum(v for v, _ in view.outputs)
            if value_in < value_out:
                raise RejectError(-26, "bad-txns-in-belowout, value in (%s) < value out (%s)"
                                  % (format_money(value_in), format_money(value_out)))
            fee = value_in - value_out
            vsize = view.vsize
            if max_fee_rate is not None and fee * 1000 > max_fee_rate * vsize:
                raise RejectError(-25, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)")
            min_fee = -(-self.min_relay_fee * vsize // 1000)
            if fee < min_fee and not reorg:
                raise RejectError(-26, "min relay fee not met, %d < %d" % (fee, min_fee))
            replaced = []
            if conflicts:
                new_rate = fee * 1000 // vsize
                evict = set()
                for c in conflicts:
                    old = self.mempool[c]
                    old_rate = old.fee * 1000 // old.vsize
                    if new_rate <= old_rate:
                        raise RejectError(
                            -26, "insufficient fee, rejecting replacement %s; new feerate %s <= old feerate %s"
                            % (hash_hex(txid), fee_rate_text(new_rate), fee_rate_text(old_rate)))
                    evict |= self._descendants(c)
                old_fees = sum(self.mempool[e].fee for e in evict)
                need = old_fees + -(-self.incremental_fee * vsize // 1000)
                if fee < need:
                    raise RejectError(
                        -26, "insufficient fee, rejecting replacement %s, not enough additional fees to relay; %s < %s"
                        % (hash_hex(txid), format_money(fee - old_fees),
                           format_money(-(-self.incremental_fee * vsize // 1000))))
                replaced = sorted(evict, key=lambda t: self.mempool[t].seq)
            if test_only:
                return txid, replaced
            for t in replaced:
                self.replaced[t] = txid
                self._remove(t)
            e = MempoolEntry()
            e.txid, e.wtxid = txid, view.wtxid
            e.raw = bytes(raw)
            e.view = view
            e.fee = fee
            e.time = self.clock()
            e.height = self.height()
            e.unbroadcast = True
            e.seq = self.mempool_seq
            self.mempool_seq += 1
            self.mempool[txid] = e
            for prev, vout, _ in view.inputs:
                self.mempool_spends[(prev, vout)] = txid
            return txid, replaced

    def add_entry(self, raw, fee, entry_time, height=None, unbroadcast=True):
        """Put a transaction into the mempool as given, without any check."""
        with self.lock:
            view = decode_tx(raw)
            e = MempoolEntry()
            e.txid, e.wtxid, e.raw, e.view = view.txid, view.wtxid, bytes(raw), view
            e.fee = fee
            e.time = entry_time
            e.height = self.height() if height is None else height
            e.unbroadcast = unbroadcast
            e.seq = self.mempool_seq
            self.mempool_seq += 1
            self.mempool[view.txid] = e
            for prev, vout, _ in view.inputs:
                self.mempool_spends[(prev, vout)] = view.txid
            return view.txid

    def _remove(self, txid):
        e = self.mempool.pop(txid, None)
        if e is None:
            return
        for prev, vout, _ in e.view.inputs:
            if self.mempool_spends.get((prev, vout)) == txid:
                del self.mempool_spends[(prev, vout)]

    def _descendants(self, txid):
        out = {txid}
        stack = [txid]
        while stack:
            t = stack.pop()
            e = self.mempool[t]
            for n in range(len(e.view.outputs)):
                s = self.mempool_spends.get((t, n))
                if s is not None and s not in out:
                    out.add(s)
                    stack.append(s)
        return out

    def _remove_with_descendants(self, txid):
        if txid in self.mempool:
            for t in self._descendants(txid):
                self._remove(t)

    def evict(self, txid):
        """Drop a transaction and everything that spends it from the mempool."""
        with self.lock:
            if txid not in self.mempool:
                return []
            gone = sorted(self._descendants(txid), key=lambda t: self.mempool[t].seq)
            for t in gone:
                self._remove(t)
            return gone

    def _evict_invalid(self):
        """Drop mempool transactions whose inputs vanished (after a reorg)."""
        changed = True
        while changed:
            changed = False
            for txid, e in list(self.mempool.items()):
                for prev, vout, _ in e.view.inputs:
                    if prev in self.mempool:
                        continue
                    if self.utxo is not None and (prev, vout) not in self.utxo:
                        self._remove_with_descendants(txid)
                        changed = True
                        break
                if changed:
                    break

    def parents(self, e):
        return sorted({p for p, _, _ in e.view.inputs if p in self.mempool},
                      key=lambda t: self.mempool[t].seq)

    def children(self, e):
        out = set()
        for n in range(len(e.view.outputs)):
            s = self.mempool_spends.get((e.txid, n))
            if s is not None:
                out.add(s)
        return sorted(out, key=lambda t: self.mempool[t].seq)

    def ancestors(self, txid):
        out = set()
        stack = [txid]
        while stack:
            t = stack.pop()
            for p in self.parents(self.mempool[t]):
                if p not in out:
                    out.add(p)
                    stack.append(p)
        return out

    def replaceable(self, txid, seen=None):
        e = self.mempool[txid]
        if any(seq < 0xFFFFFFFE for _, _, seq in e.view.inputs):
            return True
        return any(self.replaceable(p) for p in self.parents(e))

    def sorted_mempool(self):
        """Mempool txids in the node's listing order: by ancestor count, then
        by fee rate (highest first), then by txid bytes (highest first)."""
        def key(t):
            e = self.mempool[t]
            return (len(self.ancestors(t)), _Rate(e.fee, e.vsize), bytes(255 - b for b in t))
        return sorted(self.mempool, key=key)


class _Rate:
    __slots__ = ("fee", "size")

    def __init__(self, fee, size):
        self.fee, self.size = fee, size

    def __lt__(self, other):
        return self.fee * other.size > other.fee * self.size

    def __eq__(self, other):
        return self.fee * other.size == other.fee * self.size


def _cs(n):
    from .codec import compact_size
    return compact_size(n)


def format_money(sat):
    sign = "-" if sat < 0 else ""
    s = "%d.%08d" % (abs(sat) // COIN, abs(sat) % COIN)
    while s.endswith("0") and s[-3] != ".":
        s = s[:-1]
    return sign + s


def fee_rate_text(sat_per_kvb):
    return "%d.%08d BTC/kvB" % (sat_per_kvb // COIN, sat_per_kvb % COIN)


def target_hex(bits):
    return "%064x" % bits_to_target(bits)


__all__ = ["Node", "RejectError", "GENESIS_HASH", "REGTEST_BITS", "subsidy", "COIN"]
