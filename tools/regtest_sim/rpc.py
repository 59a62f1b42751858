"""The node's JSON-RPC methods over the simulated state.

Each method takes the parameter list and returns the result value (written
with jsonfmt) or raises RpcError with the node's code and message.
"""

from decimal import Decimal

from .chain import COIN, RejectError, target_hex
from .codec import DecodeError, decode_tx, difficulty_of, hash_hex
from .jsonfmt import Amount, Raw


class RpcError(Exception):
    def __init__(self, code, message, http_status=500):
        super().__init__(message)
        self.code = code
        self.message = message
        self.http_status = http_status


def _type_name(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float, Decimal)):
        return "number"
    if isinstance(v, str):
        return "string"
    if isinstance(v, list):
        return "array"
    return "object"


def _expect(v, kind):
    if _type_name(v) != kind:
        raise RpcError(-3, "JSON value of type %s is not of expected type %s" % (_type_name(v), kind))
    return v


def _hash_param(v, name):
    _expect(v, "string")
    if len(v) != 64:
        raise RpcError(-8, "%s must be of length 64 (not %d, for '%s')" % (name, len(v), v))
    try:
        return bytes.fromhex(v)[::-1]
    except ValueError:
        raise RpcError(-8, "%s must be hexadecimal string (not '%s')" % (name, v))


def _int_param(v):
    if isinstance(v, bool) or not isinstance(v, (int, Decimal)):
        raise RpcError(-3, "JSON value of type %s is not of expected type number" % _type_name(v))
    if isinstance(v, Decimal):
        if v != v.to_integral_value():
            raise RpcError(-3, "JSON integer out of range")
        v = int(v)
    return v


def _verbosity(v, default):
    if v is None:
        return default
    if isinstance(v, bool):
        return 1 if v else 0
    return _int_param(v)


def _amount_param(v):
    if isinstance(v, str):
        try:
            v = Decimal(v)
        except Exception:
            raise RpcError(-3, "Invalid amount")
    if isinstance(v, bool) or not isinstance(v, (int, Decimal)):
        raise RpcError(-3, "Amount is not a number or string")
    sat = Decimal(v) * COIN
    if sat != sat.to_integral_value() or sat < 0:
        raise RpcError(-3, "Invalid amount")
    return int(sat)


def _check_burn(view, max_burn):
    limit = 0 if max_burn is None else _amount_param(max_burn)
    for value, script in view.outputs:
        if script.startswith(b"\x6a") and value > limit:
            raise RpcError(-25, "Unspendable output exceeds maximum configured by user (maxburnamount)")


class Methods:
    """The RPC surface. `settings` carries what tests change (version, fee
    estimates, pruned flag, initial block download polls, ...)."""

    def __init__(self, node, settings):
        self.node = node
        self.s = settings
        self.table = {
            "getblockchaininfo": self.getblockchaininfo,
            "getnetworkinfo": self.getnetworkinfo,
            "getbestblockhash": self.getbestblockhash,
            "getblockcount": self.getblockcount,
            "getblockhash": self.getblockhash,
            "getblockheader": self.getblockheader,
            "getblock": self.getblock,
            "getrawtransaction": self.getrawtransaction,
            "getrawmempool": self.getrawmempool,
            "getmempoolentry": self.getmempoolentry,
            "getmempoolinfo": self.getmempoolinfo,
            "sendrawtransaction": self.sendrawtransaction,
            "submitpackage": self.submitpackage,
            "estimatesmartfee": self.estimatesmartfee,
            "getchaintips": self.getchaintips,
            "getconnectioncount": lambda p: 0,
            "uptime": lambda p: 1,
        }

    def call(self, method, params):
        f = self.table.get(method)
        if f is None:
            raise RpcError(-32601, "Method not found", 404)
        if params is None:
            params = []
        if not isinstance(params, list):
            raise RpcError(-32602, "Params must be an array")
        return f(params)

    # ---- chain ---------------------------------------------------------

    def getblockcount(self, p):
        return self.node.height()

    def getbestblockhash(self, p):
        with self.node.lock:
            return hash_hex(self.node.tip().hash)

    def getblockchaininfo(self, p):
        s = self.s
        with self.node.lock:
            tip = self.node.tip()
            blocks = tip.height
            headers = blocks + s.take("headers_ahead", 0)
            ibd = bool(s.take("ibd", False))
            size = s.size_on_disk if s.size_on_disk is not None else self._size_on_disk()
            r = {
                "chain": "regtest",
                "blocks": blocks,
                "headers": headers,
                "bestblockhash": hash_hex(tip.hash),
                "bits": "%08x" % tip.bits,
                "target": target_hex(tip.bits),
                "difficulty": difficulty_of(tip.bits),
                "time": tip.time,
                "mediantime": self.node.median_time(tip),
                "verificationprogress": s.verification_progress if not ibd else 0.9,
                "initialblockdownload": ibd,
                "chainwork": "%064x" % tip.chainwork,
                "size_on_disk": size,
                "pruned": s.pruned,
            }
            if s.pruned:
                r["pruneheight"] = s.prune_height
                r["automatic_pruning"] = False
            r["warnings"] = []
            return r

    def _size_on_disk(self):
        key = (len(self.node.blocks), self.node.tip().hash)
        cached = getattr(self, "_size_cache", None)
        if cached and cached[0] == key:
            return cached[1]
        total = self._count_size_on_disk()
        self._size_cache = (key, total)
        return total

    def _count_size_on_disk(self):
        import os
        total = 0
        seen = set()
        for rec in self.node.blocks.values():
            if rec.path and rec.path not in seen:
                seen.add(rec.path)
                try:
                    total += os.path.getsize(rec.path)
                except OSError:
                    pass
            elif not rec.path:
                total += rec.size + 8
        return total

    def getnetworkinfo(self, p):
        s = self.s
        nets = []
        for name, limited in (("ipv4", False), ("ipv6", False), ("onion", True), ("i2p", True), ("cjdns", True)):
            nets.append({"name": name, "limited": limited, "reachable": not limited,
                         "proxy": "", "proxy_randomize_credentials": False})
        return {
            "version": s.version,
            "subversion": s.subversion,
            "protocolversion": 70016,
            "localservices": "0000000000000c09",
            "localservicesnames": ["NETWORK", "WITNESS", "NETWORK_LIMITED", "P2P_V2"],
            "localrelay": True,
            "timeoffset": 0,
            "networkactive": True,
            "connections": 0,
            "connections_in": 0,
            "connections_out": 0,
            "networks": nets,
            "relayfee": Amount(self.node.min_relay_fee),
            "incrementalfee": Amount(self.node.incremental_fee),
            "localaddresses": [],
            "warnings": [],
        }

    def getblockhash(self, p):
        if not p:
            raise RpcError(-1, "getblockhash height")
        h = _int_param(p[0])
        with self.node.lock:
            if h < 0 or h > self.node.height():
                raise RpcError(-8, "Block height out of range")
            return hash_hex(self.node.active[h])

    def _block(self, p, name="blockhash"):
        if not p:
            raise RpcError(-1, "missing block hash")
        h = _hash_param(p[0], name)
        rec = self.node.get(h)
        if rec is None:
            raise RpcError(-5, "Block not found")
        return rec

    def _header_fields(self, rec, ntx):
        node = self.node
        active = node.in_active(rec)
        r = {
            "hash": hash_hex(rec.hash),
            "confirmations": node.height() - rec.height + 1 if active else -1,
            "height": rec.height,
            "version": rec.version,
            "versionHex": "%08x" % rec.version,
            "merkleroot": hash_hex(rec.merkle),
            "time": rec.time,
            "mediantime": node.median_time(rec),
            "nonce": rec.nonce,
            "bits": "%08x" % rec.bits,
            "target": target_hex(rec.bits),
            "difficulty": difficulty_of(rec.bits),
            "chainwork": "%064x" % rec.chainwork,
            "nTx": ntx,
        }
        if rec.prev is not None:
            r["previousblockhash"] = hash_hex(rec.prev)
        if active and rec.height < node.height():
            r["nextblockhash"] = hash_hex(node.active[rec.height + 1])
        return r

    def getblockheader(self, p):
        with self.node.lock:
            rec = self._block(p, "hash")
            verbose = True if len(p) < 2 or p[1] is None else _expect(p[1], "bool")
            if not verbose:
                return rec.header.hex()
            return self._header_fields(rec, len(self.node.block_info(rec).txs))

    def getblock(self, p):
        with self.node.lock:
            rec = self._block(p)
            verbosity = _verbosity(p[1] if len(p) > 1 else None, 1)
            if self.s.take("block_not_on_disk", 0):
                raise RpcError(-1, "Block not found on disk")
            if self.s.pruned and rec.height < self.s.prune_height:
                raise RpcError(-1, "Block not available (pruned data)")
        raw = self.node.raw_block(rec)
        if verbosity <= 0:
            # Written out as it stands: hex needs no escaping, and scanning a
            # block's hex for characters to escape costs more than the rest
            # of the reply.
            return Raw('"' + raw.hex() + '"')
        with self.node.lock:
            info = self.node.block_info(rec)
            r = self._header_fields(rec, len(info.txs))
            r["strippedsize"] = info.stripped_size
            r["size"] = info.size
            r["weight"] = info.weight
            if verbosity == 1:
                r["tx"] = [hash_hex(t.txid) for t in info.txs]
            else:
                r["tx"] = [self._tx_json(raw[t.start:t.end], t) for t in info.txs]
            return r

    def _tx_json(self, raw, v):
        from bitcoin.core import CTransaction
        tx = CTransaction.deserialize(raw)
        vin = []
        for i, txin in enumerate(tx.vin):
            wit = tx.wit.vtxinwit[i].scriptWitness.stack if not tx.wit.is_null() else []
            if txin.prevout.is_null():
                item = {"coinbase": bytes(txin.scriptSig).hex()}
            else:
                item = {"txid": hash_hex(txin.prevout.hash), "vout": txin.prevout.n,
                        "scriptSig": {"hex": bytes(txin.scriptSig).hex()}}
            if wit:
                item["txinwitness"] = [bytes(w).hex() for w in wit]
            item["sequence"] = txin.nSequence
            vin.append(item)
        vout = [{"value": Amount(val), "n": n, "scriptPubKey": {"hex": s.hex()}}
                for n, (val, s) in enumerate(v.outputs)]
        return {"txid": hash_hex(v.txid), "hash": hash_hex(v.wtxid),
                "version": int.from_bytes(raw[0:4], "little", signed=True),
                "size": v.size, "vsize": v.vsize, "weight": v.weight,
                "locktime": int.from_bytes(raw[-4:], "little"),
                "vin": vin, "vout": vout, "hex": raw.hex()}

    def getchaintips(self, p):
        with self.node.lock:
            node = self.node
            has_child = {r.prev for r in node.blocks.values()}
            tips = []
            for r in node.blocks.values():
                if r.hash in has_child:
                    continue
                if node.in_active(r):
                    tips.append({"height": r.height, "hash": hash_hex(r.hash), "branchlen": 0,
                                 "status": "active"})
                    continue
                a, n = r, 0
                while not node.in_active(a):
                    a = node.blocks[a.prev]
                    n += 1
                tips.append({"height": r.height, "hash": hash_hex(r.hash), "branchlen": n,
                             "status": "invalid" if r.invalid else "valid-fork"})
            tips.sort(key=lambda t: -t["height"])
            return tips

    # ---- transactions --------------------------------------------------

    def getrawtransaction(self, p):
        if not p:
            raise RpcError(-1, "missing txid")
        txid = _hash_param(p[0], "parameter 1")
        verbose = _verbosity(p[1] if len(p) > 1 else None, 0)
        node = self.node
        with node.lock:
            if len(p) > 2 and p[2] is not None:
                bh = _hash_param(p[2], "parameter 3")
                rec = node.get(bh)
                if rec is None:
                    raise RpcError(-5, "Block hash not found")
                raw = node.find_in_block(rec, txid)
                if raw is None:
                    raise RpcError(-5, "No such transaction found in the provided block. "
                                       "Use gettransaction for wallet transactions.")
                return self._tx_result(raw, verbose, rec)
            if txid == node.block_info(node.blocks[node.active[0]]).txs[0].txid:
                raise RpcError(-5, "The genesis block coinbase is not considered an ordinary "
                                   "transaction and cannot be retrieved")
            e = node.mempool.get(txid)
            if e is not None:
                return self._tx_result(e.raw, verbose, None)
            if node.txindex:
                found = node.find_confirmed(txid)
                if found:
                    return self._tx_result(found[0], verbose, found[1])
                raise RpcError(-5, "No such mempool or blockchain transaction. "
                                   "Use gettransaction for wallet transactions.")
            raise RpcError(-5, "No such mempool transaction. Use -txindex or provide a block hash "
                               "to enable blockchain transaction queries. Use gettransaction for "
                               "wallet transactions.")

    def _tx_result(self, raw, verbose, rec):
        if not verbose:
            return raw.hex()
        r = self._tx_json(raw, decode_tx(raw))
        if rec is not None:
            r["blockhash"] = hash_hex(rec.hash)
            active = self.node.in_active(rec)
            r["confirmations"] = self.node.height() - rec.height + 1 if active else 0
            if active:
                r["time"] = rec.time
                r["blocktime"] = rec.time
        return r

    def _entry(self, e):
        node = self.node
        anc = node.ancestors(e.txid)
        desc = node._descendants(e.txid)
        anc_e = [node.mempool[t] for t in anc]
        desc_e = [node.mempool[t] for t in desc]
        return {
            "vsize": e.vsize,
            "weight": e.weight,
            "time": e.time,
            "height": e.height,
            "descendantcount": len(desc_e),
            "descendantsize": sum(d.vsize for d in desc_e),
            "ancestorcount": len(anc_e) + 1,
            "ancestorsize": sum(a.vsize for a in anc_e) + e.vsize,
            "wtxid": hash_hex(e.wtxid),
            "fees": {
                "base": Amount(e.fee),
                "modified": Amount(e.fee),
                "ancestor": Amount(sum(a.fee for a in anc_e) + e.fee),
                "descendant": Amount(sum(d.fee for d in desc_e)),
            },
            "depends": [hash_hex(t) for t in node.parents(e)],
            "spentby": [hash_hex(t) for t in node.children(e)],
            "bip125-replaceable": node.replaceable(e.txid),
            "unbroadcast": e.unbroadcast,
        }

    def getrawmempool(self, p):
        verbose = _expect(p[0], "bool") if p and p[0] is not None else False
        seq = _expect(p[1], "bool") if len(p) > 1 and p[1] is not None else False
        with self.node.lock:
            order = self.node.sorted_mempool()
            if verbose:
                if seq:
                    raise RpcError(-8, "Verbose results cannot contain mempool sequence values.")
                return {hash_hex(t): self._entry(self.node.mempool[t]) for t in order}
            ids = [hash_hex(t) for t in order]
            if seq:
                return {"txids": ids, "mempool_sequence": self.node.mempool_seq}
            return ids

    def getmempoolentry(self, p):
        if not p:
            raise RpcError(-1, "missing txid")
        txid = _hash_param(p[0], "parameter 1")
        with self.node.lock:
            e = self.node.mempool.get(txid)
            if e is None:
                raise RpcError(-5, "Transaction not in mempool")
            return self._entry(e)

    def getmempoolinfo(self, p):
        with self.node.lock:
            m = self.node.mempool.values()
            return {"loaded": True, "size": len(m), "bytes": sum(e.vsize for e in m),
                    "usage": sum(len(e.raw) * 4 for e in m), "total_fee": Amount(sum(e.fee for e in m)),
                    "maxmempool": 300000000, "mempoolminfee": Amount(self.node.min_relay_fee),
                    "minrelaytxfee": Amount(self.node.min_relay_fee),
                    "incrementalrelayfee": Amount(self.node.incremental_fee),
                    "unbroadcastcount": sum(1 for e in m if e.unbroadcast),
                    "fullrbf": True}

    def _decode_hex(self, v):
        _expect(v, "string")
        try:
            raw = bytes.fromhex(v)
            view = decode_tx(raw)
        except (ValueError, DecodeError):
            raise RpcError(-22, "TX decode failed. Make sure the tx has at least one input.")
        return raw, view

    def sendrawtransaction(self, p):
        if not p:
            raise RpcError(-1, "missing hex")
        raw, view = self._decode_hex(p[0])
        max_rate = 10_000_000 if len(p) < 2 or p[1] is None else _amount_param(p[1])
        _check_burn(view, p[2] if len(p) > 2 else None)
        try:
            txid, _ = self.node.accept(raw, view=view, max_fee_rate=max_rate or None)
        except RejectError as e:
            raise RpcError(e.code, e.message)
        return hash_hex(txid)

    def submitpackage(self, p):
        if not p:
            raise RpcError(-1, "missing package")
        txs = _expect(p[0], "array")
        if not 1 <= len(txs) <= 25:
            raise RpcError(-8, "Array must contain between 1 and 25 transactions.")
        decoded = []
        for t in txs:
            _expect(t, "string")
            try:
                raw = bytes.fromhex(t)
                decoded.append((raw, decode_tx(raw)))
            except (ValueError, DecodeError):
                raise RpcError(-22, "TX decode failed: %s Make sure the prev outs exist." % t)
        max_rate = 10_000_000 if len(p) < 2 or p[1] is None else _amount_param(p[1])
        for _, v in decoded:
            _check_burn(v, p[2] if len(p) > 2 else None)
        if len(decoded) > 1:
            child = decoded[-1][1]
            child_parents = {prev for prev, _, _ in child.inputs}
            parent_ids = [v.txid for _, v in decoded[:-1]]
            ok = all(t in child_parents for t in parent_ids)
            pset = set(parent_ids)
            for _, v in decoded[:-1]:
                if any(prev in pset for prev, _, _ in v.inputs):
                    ok = False
            if not ok:
                raise RpcError(-25, "package topology disallowed. not child-with-parents or "
                                    "parents depend on each other.")
        # A package that names one transaction twice is refused as a whole,
        # before any member is looked at: no per-transaction results.
        if len({v.txid for _, v in decoded}) != len(decoded):
            return {"package_msg": "package-contains-duplicates", "tx-results": {},
                    "replaced-transactions": []}
        results = {}
        replaced_all = []
        failed = False
        node = self.node
        with node.lock:
            for raw, v in decoded:
                key = hash_hex(v.wtxid)
                if v.txid in node.mempool:
                    e = node.mempool[v.txid]
                    results[key] = {"txid": hash_hex(v.txid), "vsize": e.vsize,
                                    "fees": {"base": Amount(e.fee)}}
                    continue
                try:
                    _, replaced = node.accept(raw, view=v, max_fee_rate=max_rate or None)
                except RejectError as err:
                    failed = True
                    results[key] = {"txid": hash_hex(v.txid), "error": err.message}
                    continue
                replaced_all += replaced
                e = node.mempool[v.txid]
                e.unbroadcast = False
                results[key] = {"txid": hash_hex(v.txid), "vsize": e.vsize,
                                "fees": {"base": Amount(e.fee),
                                         "effective-feerate": Amount(e.fee * 1000 // e.vsize),
                                         "effective-includes": [key]}}
        return {"package_msg": "transaction failed" if failed else "success",
                "tx-results": results,
                "replaced-transactions": [hash_hex(t) for t in replaced_all]}

    def estimatesmartfee(self, p):
        if not p:
            raise RpcError(-1, "missing conf_target")
        target = _int_param(p[0])
        if not 1 <= target <= 1008:
            raise RpcError(-8, "Invalid conf_target, must be between 1 and 1008")
        if len(p) > 1 and p[1] is not None:
            mode = _expect(p[1], "string").lower()
            if mode not in ("unset", "economical", "conservative"):
                raise RpcError(-8, 'Invalid estimate_mode parameter, must be one of: "unset", '
                                   '"economical", "conservative"')
        est = self.s.fee_estimates
        if not est:
            return {"errors": ["Insufficient data or no feerate found"], "blocks": 0}
        top = max(est)
        blocks = min(max(target, 2), top)
        rate = est[max(k for k in est if k <= blocks)] if any(k <= blocks for k in est) else est[min(est)]
        rate = max(rate, self.node.min_relay_fee)
        return {"feerate": Amount(rate), "blocks": blocks}
