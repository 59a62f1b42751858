"""Growing the simulated chain: mining, shaped transactions, reorganisations.

`Miner` keeps a wallet of outputs it can spend (coinbases and the outputs of
transactions it made) and checks each against the node before spending it,
so that reorganisations and evictions never make it spend a missing coin.
"""

import threading

from . import builder
from .builder import Coin, KINDS, SPENDABLE
from .chain import subsidy
from .codec import decode_tx

MATURITY = 100


class Shape:
    """How generated blocks look.

    txs: transactions per block; inputs/outputs: per transaction; kinds: the
    script kinds paid to, in turn; spend_age: minimum confirmations of spent
    outputs; chain: transactions per block that spend an output of the
    transaction before them in the same block; fee_rate in sat/vB; reuse:
    the chance of paying a script paid before (None: the simulator's).
    """

    def __init__(self, txs=0, inputs=1, outputs=2, kinds=None, spend_age=1,
                 chain=0, fee_rate=2, reuse=None):
        self.txs, self.inputs, self.outputs = txs, inputs, outputs
        self.kinds = list(kinds) if kinds else list(KINDS[:7])
        self.spend_age, self.chain, self.fee_rate = spend_age, chain, fee_rate
        self.reuse = reuse

    @classmethod
    def of(cls, value):
        if value is None:
            return cls()
        if isinstance(value, Shape):
            return value
        return cls(**value)


class Miner:
    def __init__(self, node, seed="regtest-sim", reuse=0.0, start_time=1735689600,
                 spacing=600, wall_clock=False):
        self.node = node
        self.keys = builder.KeyChain(seed, reuse)
        self.coins = {}
        self.kind_turn = 0
        self.start_time = start_time
        self.spacing = spacing
        self.wall_clock = wall_clock
        self.extra = 0
        self.lock = threading.RLock()
        self.spent_log = {}
        self.payout_kind = "p2wpkh"
        _, self.payout_key, self.payout_script = self.keys.pick("p2wpkh")

    # ---- helpers -----------------------------------------------------

    def _next_time(self, prev):
        import time as _t
        if self.wall_clock:
            t = int(_t.time())
        elif prev.height == 0:
            t = self.start_time + self.spacing
        else:
            t = prev.time + self.spacing
        return max(t, self.node.median_time(prev) + 1)

    def _spendable(self, tip_height, spend_age, reserved, limit=None, min_value=0):
        """Wallet coins old enough to spend, oldest first, at most `limit`.

        The scan stops once `limit` coins are found, and coins found gone
        (spent by a dropped or replaced transaction) or too small to pay a
        fee are forgotten, so that long chains stay linear to generate.
        """
        out, forget = [], []
        for op, c in self.coins.items():
            if limit is not None and len(out) >= limit:
                break
            if op in reserved or c.height is None:
                continue
            conf = tip_height - c.height + 1
            if conf < spend_age or (c.coinbase and conf < MATURITY):
                continue
            if c.value < min_value or not self._alive(c):
                forget.append(op)
                continue
            out.append(c)
        for op in forget:
            del self.coins[op]
        return out

    def _alive(self, c):
        return self.node.coin((c.txid, c.vout)) is not None

    def _pick_kind(self, kinds):
        k = kinds[self.kind_turn % len(kinds)]
        self.kind_turn += 1
        return k

    def make_tx(self, inputs, n_outputs, kinds, fee_rate=2, pay=None, sequence=0xFFFFFFFD):
        """A transaction spending the given Coins, its outputs new wallet coins.

        pay: optional list of (value, script) paid first; the rest goes to
        n_outputs outputs of the wallet. Returns (raw, txid, wtxid, new coins).
        """
        total = sum(c.value for c in inputs)
        pay = list(pay or [])
        est = 11 + 68 * len(inputs) + 43 * (n_outputs + len(pay))
        fee = max(fee_rate * est, 1)
        rest = total - fee - sum(v for v, _ in pay)
        if rest < 0:
            raise ValueError("not enough funds for the payment")
        outs, meta = list(pay), [None] * len(pay)
        n_outputs = max(n_outputs, 0 if pay else 1)
        for i in range(n_outputs):
            kind = self._pick_kind(kinds)
            kind, key, script = self.keys.pick(kind)
            value = 0 if kind.startswith("op_return") else rest // n_outputs
            outs.append((value, script))
            meta.append((kind, key, script))
        # Put what value was left by unspendable outputs on the last output.
        spent = sum(v for v, _ in outs)
        left = total - fee - spent
        if left and len(outs) > len(pay):
            for j in range(len(outs) - 1, len(pay) - 1, -1):
                if meta[j] and not meta[j][0].startswith("op_return"):
                    outs[j] = (outs[j][0] + left, outs[j][1])
                    break
        raw = builder.build_tx(inputs, outs, sequence=sequence)
        view = decode_tx(raw)
        new = []
        for n, (value, script) in enumerate(outs):
            m = meta[n]
            if m is None or m[0] not in SPENDABLE:
                continue
            new.append(Coin(view.txid, n, value, m[0], m[1], script, None))
        return raw, view.txid, view.wtxid, new

    # ---- mining ------------------------------------------------------

    def mine(self, n=1, shape=None, txs=None, include_mempool=True, payout=None,
             parent=None, extra=None):
        """Mine n blocks on the tip (or on `parent`); returns their hashes.

        txs: raw transactions for the first block; include_mempool puts every
        mempool transaction into the first block (parents first).
        """
        shape = Shape.of(shape)
        hashes = []
        with self.node.lock, self.lock:
            for i in range(n):
                rec = self._mine_one(shape, txs if i == 0 else None,
                                     include_mempool and i == 0 and parent is None,
                                     payout, parent, extra)
                parent = rec.hash if parent is not None else None
                hashes.append(rec.hash)
        return hashes

    def _mine_one(self, shape, txs, include_mempool, payout, parent, extra):
        node = self.node
        prev = node.blocks[parent] if parent is not None else node.tip()
        height = prev.height + 1
        body = []          # (raw, txid, wtxid)
        fees = 0
        if include_mempool:
            for t in self._mempool_order():
                e = node.mempool[t]
                body.append((e.raw, e.txid, e.wtxid))
                fees += e.fee
        for raw in txs or []:
            v = decode_tx(raw)
            body.append((raw, v.txid, v.wtxid))
            fees += self._fee_of(raw, body)
        new_coins = []
        if shape.txs and parent is None:
            f, made = self._shaped(shape, height, body)
            fees += f
            new_coins += made
        script = payout if payout is not None else self.payout_script
        self.extra += 1
        ex = extra if extra is not None else builder.push(self.extra.to_bytes(4, "little"))
        raw = builder.assemble_block(prev.hash, height, self._next_time(prev), script,
                                     subsidy(height) + fees, body, extra=ex)
        rec = node.submit_block(raw)
        info = node.block_info(rec)
        for t in info.txs[1:]:
            for n in range(len(t.outputs)):
                c = self.coins.get((t.txid, n))
                if c is not None and c.height is None:
                    c.height = height
        cb = info.txs[0]
        if payout is None:
            self.coins[(cb.txid, 0)] = Coin(cb.txid, 0, cb.outputs[0][0], self.payout_kind,
                                            self.payout_key, script, height, coinbase=True)
        for c in new_coins:
            c.height = height
            self.coins[(c.txid, c.vout)] = c
        return rec

    def _fee_of(self, raw, body):
        v = decode_tx(raw)
        total = 0
        inblock = {}
        for r, t, _ in body:
            inblock[t] = r
        for prev, vout, _ in v.inputs:
            c = self.node.coin((prev, vout))
            if c is None and prev in inblock:
                c = decode_tx(inblock[prev]).outputs[vout]
            if c is None:
                return 0
            total += c[0]
        return max(total - sum(x for x, _ in v.outputs), 0)

    def _mempool_order(self):
        node = self.node
        done, order = set(), []

        def visit(t):
            if t in done:
                return
            done.add(t)
            for p in node.parents(node.mempool[t]):
                visit(p)
            order.append(t)
        for t in list(node.mempool):
            visit(t)
        return order

    def _shaped(self, shape, height, body):
        saved = self.keys.reuse
        if shape.reuse is not None:
            self.keys.reuse = shape.reuse
        try:
            return self._shaped_txs(shape, height, body)
        finally:
            self.keys.reuse = saved

    def _shaped_txs(self, shape, height, body):
        reserved = set()
        for raw, _, _ in body:
            for prev, vout, _ in decode_tx(raw).inputs:
                reserved.add((prev, vout))
        pool = self._spendable(height - 1, shape.spend_age, reserved,
                               limit=shape.txs * shape.inputs, min_value=shape.fee_rate * 400 + 1000)
        fees, made = 0, []
        last = []
        for i in range(shape.txs):
            ins = []
            if shape.chain and last and i % (shape.chain + 1) != 0:
                ins.append(last.pop(0))
            while len(ins) < shape.inputs and pool:
                ins.append(pool.pop(0))
            ins = [c for c in ins if c.value > 0]
            if not ins or sum(c.value for c in ins) < shape.fee_rate * 400 + 1000:
                break
            raw, txid, wtxid, new = self.make_tx(ins, shape.outputs, shape.kinds, shape.fee_rate)
            for c in ins:
                self.coins.pop((c.txid, c.vout), None)
                self.spent_log[(c.txid, c.vout)] = c
            body.append((raw, txid, wtxid))
            fees += sum(c.value for c in ins) - sum(o[0] for o in decode_tx(raw).outputs)
            made += new
            last = [c for c in new if c.value > 0]
            if not shape.chain:
                pool.extend(last)
                last = []
        return fees, made

    # ---- mempool and payments ------------------------------------------

    def fund(self, value=None, min_conf=1):
        """A wallet coin worth at least value (any when None), confirmed."""
        tip = self.node.height()
        for c in self._spendable(tip, min_conf, set()):
            if value is None or c.value >= value:
                return c
        return None

    def send(self, pay, fee_rate=2, n_change=1, sequence=0xFFFFFFFD, kinds=None, coins=None,
             broadcast=True):
        """Pay [(value, script)] from the wallet through the mempool; returns txid and raw."""
        with self.node.lock, self.lock:
            need = sum(v for v, _ in pay) + 10_000
            if coins is None:
                c = self.fund(need)
                if c is None:
                    raise ValueError("the wallet has no confirmed coin of %d sat" % need)
                coins = [c]
            raw, txid, wtxid, new = self.make_tx(coins, n_change, kinds or ["p2wpkh"], fee_rate,
                                                 pay=pay, sequence=sequence)
            if broadcast:
                self.node.accept(raw)
            for c in coins:
                self.coins.pop((c.txid, c.vout), None)
                self.spent_log[(c.txid, c.vout)] = c
            for c in new:
                c.height = None
                self.coins[(c.txid, c.vout)] = c
            return txid, raw

    def spend_unconfirmed(self, parent_txid, fee_rate=2, kinds=None):
        """A child spending a wallet output of a mempool transaction."""
        with self.node.lock, self.lock:
            for op, c in list(self.coins.items()):
                if c.txid == parent_txid and self._alive(c):
                    raw, txid, wtxid, new = self.make_tx([c], 1, kinds or ["p2wpkh"], fee_rate)
                    self.node.accept(raw)
                    del self.coins[op]
                    self.spent_log[op] = c
                    for n in new:
                        n.height = None
                        self.coins[(n.txid, n.vout)] = n
                    return txid, raw
        raise ValueError("no wallet output of that transaction")

    def replace(self, txid, fee_rate=None):
        """Replace a mempool transaction by one paying more from the same inputs."""
        with self.node.lock, self.lock:
            e = self.node.mempool[txid]
            ins = []
            for prev, vout, _ in e.view.inputs:
                c = self._find_spent(prev, vout)
                if c is None:
                    raise ValueError("the wallet did not make that transaction")
                ins.append(c)
            rate = fee_rate or (e.fee // e.vsize + 1) * 2 + 1
            raw, new_txid, wtxid, new = self.make_tx(ins, 1, ["p2tr"], rate)
            self.node.accept(raw)
            for n in new:
                n.height = None
                self.coins[(n.txid, n.vout)] = n
            return new_txid, raw

    def _find_spent(self, prev, vout):
        return self.spent_log.get((prev, vout))

    # ---- reorganisations -----------------------------------------------

    def reorg(self, depth, new_blocks=None, shape=None, include_mempool=False,
              move_txs=False, double_spend=0):
        """Replace the top `depth` blocks by a branch from their parent.

        The new branch has new_blocks blocks (default depth + 1, so that it has
        more work; fewer mark the old branch invalid first). The transactions
        of the dropped blocks return to the mempool unless the new branch
        holds them or conflicts with them: move_txs puts them all into the
        branch's first block; double_spend=k puts into it, for each of the
        first k dropped transactions the wallet can spend the inputs of, a
        transaction spending the same first input elsewhere. A shape or
        include_mempool adds one more block on top. Returns the new hashes.
        """
        with self.node.lock, self.lock:
            node = self.node
            if depth > node.height():
                raise ValueError("cannot reorganise below the genesis block")
            new_blocks = depth + 1 if new_blocks is None else new_blocks
            if new_blocks < 1:
                raise ValueError("the new branch needs at least one block")
            fork = node.blocks[node.active[node.height() - depth]]
            dropped = []
            for h in node.active[fork.height + 1:]:
                rec = node.blocks[h]
                raw = node.raw_block(rec)
                dropped += [(raw[t.start:t.end], t) for t in node.block_info(rec).txs[1:]]
            first = []
            if move_txs:
                first = [(r, t.txid, t.wtxid) for r, t in dropped]
            elif double_spend:
                for r, t in dropped:
                    if len(first) >= double_spend:
                        break
                    prev, vout, _ = t.inputs[0]
                    c = self.spent_log.get((prev, vout))
                    if c is None:
                        continue
                    raw, txid, wtxid, new = self.make_tx([c], 1, ["p2wpkh"], 3)
                    first.append((raw, txid, wtxid))
                    for n in new:
                        n.height = fork.height + 1
                        self.coins[(n.txid, n.vout)] = n
            if new_blocks <= depth and depth > 0:
                # A branch without more work wins only once the old one is invalid.
                node.invalidate(node.active[fork.height + 1])
            hashes = []
            parent = fork.hash
            for i in range(new_blocks):
                self.extra += 1
                prev = node.blocks[parent]
                raw = builder.assemble_block(
                    prev.hash, prev.height + 1, self._next_time(prev) + 1 + i, self.payout_script,
                    subsidy(prev.height + 1), first if i == 0 else [],
                    extra=builder.push(b"reorg" + self.extra.to_bytes(4, "little")))
                rec = node.submit_block(raw)
                hashes.append(rec.hash)
                parent = rec.hash
            self._unconfirm_returned()
            if shape is not None or include_mempool:
                hashes += self.mine(1, shape=shape, include_mempool=include_mempool)
            return hashes

    def _unconfirm_returned(self):
        """Coins of transactions that a reorganisation sent back to the
        mempool are unconfirmed again: a block must not spend them unless it
        takes their transaction too."""
        for c in self.coins.values():
            if c.height is not None and c.txid in self.node.mempool:
                c.height = None
