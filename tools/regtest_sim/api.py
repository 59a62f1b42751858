"""The simulator as tests use it: one object that owns the node state, the
RPC listener, the ZMQ publisher and the control port.

    sim = Simulator(datadir)            # generated chain, cookie auth
    sim.start()
    sim.mine(5)
    ...
    sim.stop()
"""

import json
import os
import threading

from . import blkfiles
from .chain import Node
from .codec import hash_hex
from .miner import Miner
from .rpc import Methods
from .server import Auth, RpcServer, Settings

FIXTURE_NAME = "core-regtest-a"
# Bitcoin Core's -rpcservertimeout default: a keep-alive connection idle
# that long is closed.
IDLE_TIMEOUT = 30


class ZmqPublisher:
    """Publishes "hashblock" as the node does: topic, hash in display order,
    sequence number as u32 LE counting this publisher's messages from 0."""

    def __init__(self, endpoint):
        import zmq
        self.ctx = zmq.Context.instance()
        self.sock = self.ctx.socket(zmq.PUB)
        self.sock.setsockopt(zmq.LINGER, 0)
        if endpoint.endswith(":0"):
            self.sock.bind(endpoint[:-2] + ":*")
            endpoint = self.sock.getsockopt_string(zmq.LAST_ENDPOINT)
        else:
            self.sock.bind(endpoint)
        self.endpoint = endpoint
        self.sequence = 0
        self.lock = threading.Lock()

    def publish(self, block_hash):
        with self.lock:
            seq = self.sequence
            self.sequence += 1
            self.sock.send_multipart([b"hashblock", block_hash[::-1], seq.to_bytes(4, "little")])

    def close(self):
        self.sock.close(0)


class Simulator:
    """A regtest node stand-in.

    datadir: the node's directory of this network (a real node's
    <-datadir>/regtest): .cookie and the generated blocks/ go there. The
    server finds it with --daemon-dir <its parent> --network regtest. None
    keeps blocks in memory and needs user/password. fixture: path of a captured
    node directory (blocks/ and manifest.json) to serve instead of a
    generated chain. blocks_dir: any blocks directory to load as the chain.
    blocks_out: where generated blocks are written (default datadir/blocks).
    idle_timeout: seconds after which an idle connection is closed, as the
    node does after its -rpcservertimeout (default 30, the node's default;
    None or 0: never).
    """

    def __init__(self, datadir=None, user=None, password=None, port=0, zmq=None,
                 fixture=None, blocks_dir=None, write_blocks=True, xor_key=None,
                 max_file_size=128 << 20, prealloc_chunk=16 << 20, seed="regtest-sim",
                 reuse=0.0, start_time=1735689600, spacing=600, wall_clock=False,
                 control_port=None, tip=None, mempool=True, clock=None, fixture_state="end",
                 blocks_out=None, idle_timeout=IDLE_TIMEOUT):
        self.settings = Settings()
        self.datadir = datadir
        self.network_dir = datadir
        writer = None
        self.fixture = fixture
        self.manifest = None
        if fixture is not None:
            blocks_dir = os.path.join(fixture, "blocks")
            with open(os.path.join(fixture, "manifest.json")) as f:
                self.manifest = json.load(f)
        if blocks_out is not None or (blocks_dir is None and datadir is not None and write_blocks):
            bdir = blocks_out if blocks_out is not None else os.path.join(self.network_dir, "blocks")
            writer = blkfiles.BlkWriter(bdir, max_file_size=max_file_size, xor_key=xor_key,
                                        prealloc_chunk=prealloc_chunk)
        self.blocks_dir = blocks_dir if blocks_dir is not None else (writer.dir if writer else None)
        self.writer = writer
        if writer is not None and blocks_dir is None and writer.has_blocks():
            # A data directory used before: its chain is taken up again (the
            # wallet starts empty) and new blocks are appended to its files.
            blocks_dir = writer.dir
            self.node = Node(clock=clock)
            self.node.writer = writer
        else:
            self.node = Node(blk_writer=writer, clock=clock)
        if blocks_dir is not None:
            key, records = blkfiles.scan_dir(blocks_dir)
            if tip is None and self.manifest is not None:
                tip = self.manifest["tip"]["hash"]
            self.node.load_records(key, records, tip=tip)
        if self.manifest is not None:
            self._load_manifest(mempool, fixture_state)
        self.miner = Miner(self.node, seed=seed, reuse=reuse, start_time=start_time,
                           spacing=spacing, wall_clock=wall_clock)
        self.methods = Methods(self.node, self.settings)
        self.auth = Auth(self.network_dir, user, password)
        self.server = RpcServer(self.methods, self.settings, self.auth, port=port,
                                idle_timeout=idle_timeout)
        self.zmq_endpoint = zmq
        self.zmq = None
        self.control = None
        self.control_port = control_port
        self.node.listeners.append(self._on_block)

    def _load_manifest(self, with_mempool, state):
        """Settings and mempool of the captured node.

        state "end" is the mempool as captured at the end; "before-captures"
        is the mempool before the captured requests changed it (the
        replacement, the package and the sent transaction not yet there,
        the replaced transaction still there), for replaying them in order.
        """
        m = self.manifest
        node = self.node
        node.min_relay_fee = int(round(float(m["node"]["relayfee"]) * 1e8))
        self.settings.version = m["node"]["version"]
        self.settings.subversion = m["node"]["subversion"]
        self.settings.pruned = m["node"]["pruned"]
        node.txindex = m["node"]["txindex"]
        # The captured node's fee estimator answered these (see the captures).
        self.settings.fee_estimates = {2: 995, 49: 991}
        notes = m.get("mempool_notes", {})
        package = set(notes.get("package", []))
        later = set()
        if state == "before-captures":
            later = package | {notes["sent_through_capture"], notes["rbf"]["replacement"]}
        elif state != "end":
            raise ValueError("unknown fixture state %r" % state)
        if with_mempool:
            entries = [e for e in m["mempool"] if e["txid"] not in later]
            # Transactions that came back from stale blocks entered at the
            # fork height and were never announced by this node.
            back = {t: r["fork_height"] for r in m.get("reorgs", [])
                    for t in r.get("left_in_mempool", [])}
            pending = {e["txid"] for e in entries}
            done = set()
            while entries:
                progressed = False
                for e in list(entries):
                    if all(d in done or d not in pending for d in e.get("depends", [])):
                        node.add_entry(bytes.fromhex(e["hex"]), e["fee"], e["time"],
                                       height=back.get(e["txid"]),
                                       unbroadcast=e["txid"] not in package and e["txid"] not in back)
                        done.add(e["txid"])
                        entries.remove(e)
                        progressed = True
                if not progressed:
                    raise ValueError("mempool entries with a dependency cycle")
            if state == "before-captures":
                for r in m.get("replaced", []):
                    node.accept(bytes.fromhex(r["hex"]))
            for r in m.get("replaced", []) if state == "end" else []:
                node.replaced[bytes.fromhex(r["txid"])[::-1]] = bytes.fromhex(r["replaced_by"])[::-1]

    def _on_block(self, block_hash):
        if self.zmq is not None:
            self.zmq.publish(block_hash)

    # ---- life cycle ------------------------------------------------------

    def start(self):
        if self.zmq_endpoint and self.zmq is None:
            self.zmq = ZmqPublisher(self.zmq_endpoint)
        self.auth.write_cookie()
        self.server.start()
        if self.control_port is not None and self.control is None:
            from .control import ControlServer
            self.control = ControlServer(self, port=self.control_port)
            self.control.start()
        return self

    def stop(self, clean=True):
        """Stop serving; a clean stop removes the cookie, a crash leaves it."""
        self.server.stop()
        if clean:
            self.auth.remove_cookie()
        if self.control is not None:
            self.control.stop()
            self.control = None
        if self.zmq is not None:
            self.zmq.close()
            self.zmq = None
        if self.writer is not None:
            self.writer.close()

    def restart(self, new_cookie=True):
        """Stop and start again on the same port, with a fresh cookie."""
        self.server.stop()
        if new_cookie:
            self.auth.remove_cookie()
            self.auth.write_cookie()
        self.server.start()

    def crash(self):
        """Stop without removing the cookie (it goes stale)."""
        self.server.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- connection details ----------------------------------------------

    @property
    def port(self):
        return self.server.port

    @property
    def rpc_addr(self):
        return "127.0.0.1:%d" % self.server.port

    @property
    def zmq_addr(self):
        """The ZMQ endpoint as host:port (None without ZMQ)."""
        if self.zmq is None:
            return None
        return self.zmq.endpoint.split("://", 1)[1]

    @property
    def cookie(self):
        return self.auth.cookie

    @property
    def cookie_path(self):
        return self.auth.cookie_path

    def credentials(self):
        """user:password text for Basic auth (the cookie when there is one)."""
        if self.auth.user is not None:
            return "%s:%s" % (self.auth.user, self.auth.password)
        return self.auth.cookie

    # ---- chain -------------------------------------------------------------

    def mine(self, n=1, shape=None, txs=None, include_mempool=True, payout=None):
        """Mine n blocks; returns their hashes as display hex.

        txs: raw transactions (bytes or hex) for the first block; payout: the
        coinbase's script (bytes) or address (default: the wallet's).
        """
        if txs is not None:
            txs = [bytes.fromhex(t) if isinstance(t, str) else t for t in txs]
        if isinstance(payout, str):
            from .address import address_to_script
            payout = address_to_script(payout)
        return [hash_hex(h) for h in self.miner.mine(n, shape=shape, txs=txs,
                                                      include_mempool=include_mempool,
                                                      payout=payout)]

    def mine_to_address(self, n, address):
        from .address import address_to_script
        return self.mine(n, payout=address_to_script(address))

    def reorg(self, depth, new_blocks=None, shape=None, include_mempool=False, move_txs=False,
              double_spend=0):
        """Replace the top depth blocks (see Miner.reorg); returns the new hashes."""
        return [hash_hex(h) for h in self.miner.reorg(depth, new_blocks, shape, include_mempool,
                                                      move_txs, double_spend)]

    def invalidate(self, block_hex):
        self.node.invalidate(bytes.fromhex(block_hex)[::-1])

    def height(self):
        return self.node.height()

    def tip(self):
        return hash_hex(self.node.tip().hash)

    def block_hash(self, height):
        return hash_hex(self.node.active[height])

    def raw_block(self, block_hex):
        rec = self.node.blocks[bytes.fromhex(block_hex)[::-1]]
        return self.node.raw_block(rec)

    def block_txids(self, block_hex):
        rec = self.node.blocks[bytes.fromhex(block_hex)[::-1]]
        return [hash_hex(t.txid) for t in self.node.block_info(rec).txs]

    # ---- mempool -------------------------------------------------------------

    def send_to(self, pay, fee_rate=2, sequence=0xFFFFFFFD):
        """Pay [(address or script bytes, satoshis)] through the mempool; returns txid."""
        from .address import address_to_script
        outs = [(v, address_to_script(a) if isinstance(a, str) else a) for a, v in pay]
        txid, _ = self.miner.send(outs, fee_rate=fee_rate, sequence=sequence)
        return hash_hex(txid)

    def add_tx(self, n_outputs=2, kinds=None, fee_rate=2, parent=None, sequence=0xFFFFFFFD):
        """A new wallet transaction in the mempool (spending `parent` when given)."""
        if parent is not None:
            txid, _ = self.miner.spend_unconfirmed(bytes.fromhex(parent)[::-1], fee_rate, kinds)
            return hash_hex(txid)
        c = self.miner.fund(20_000)
        if c is None:
            raise ValueError("no confirmed wallet coin: mine 101 blocks first")
        txid, _ = self.miner.send([], fee_rate=fee_rate, n_change=n_outputs, kinds=kinds,
                                  coins=[c], sequence=sequence)
        return hash_hex(txid)

    def make_tx(self, n_outputs=1, kinds=None, fee_rate=2):
        """A valid-looking wallet transaction (raw hex) that is not broadcast."""
        c = self.miner.fund(20_000)
        if c is None:
            raise ValueError("no confirmed wallet coin: mine 101 blocks first")
        txid, raw = self.miner.send([], fee_rate=fee_rate, n_change=n_outputs, kinds=kinds,
                                    coins=[c], broadcast=False)
        return raw.hex()

    def replace_tx(self, txid, fee_rate=None):
        new, _ = self.miner.replace(bytes.fromhex(txid)[::-1], fee_rate)
        return hash_hex(new)

    def evict(self, txid):
        return [hash_hex(t) for t in self.node.evict(bytes.fromhex(txid)[::-1])]

    def mempool(self):
        with self.node.lock:
            return [hash_hex(t) for t in self.node.sorted_mempool()]

    def mark_bad_signature(self, txid):
        self.node.bad_signature.add(bytes.fromhex(txid)[::-1])

    # ---- faults ----------------------------------------------------------------

    def warmup(self, n, message=None):
        """The next n calls answer -28."""
        self.settings.set_counter("warmup", (n, message) if message else n)

    def initial_block_download(self, n):
        """The next n getblockchaininfo calls report initialblockdownload true."""
        self.settings.set_counter("ibd", n)

    def headers_ahead(self, n, ahead=1):
        """The next n getblockchaininfo calls report headers above blocks."""
        self.settings.set_counter("headers_ahead", (n, ahead))

    def set_version(self, version, subversion=None):
        self.settings.version = version
        if subversion is not None:
            self.settings.subversion = subversion

    def set_pruned(self, pruned=True, prune_height=0):
        self.settings.pruned = pruned
        self.settings.prune_height = prune_height

    def refuse_connections(self, refuse=True):
        """Stop (or resume) listening: new connections are refused."""
        if refuse:
            self.server.stop(close_connections=True)
        else:
            self.server.start()

    def stay_silent(self, n=1):
        """The next n requests get no reply (the connection stays open until
        release_silence or stop)."""
        self.server.release.clear()
        self.settings.set_counter("silent", n)

    def release_silence(self):
        self.server.release.set()

    def drop_connections(self, n=1):
        """The next n connections are accepted and closed at once."""
        self.settings.set_counter("refuse", n)

    def blocks_out_of_order(self, n=1):
        """The next n blocks reach the blk files only after the block that
        follows them (as blocks received out of order)."""
        if self.writer is None:
            raise ValueError("this simulator writes no block files")
        self.writer.hold_next(n)

    def close_mid_reply(self, n=1):
        self.settings.set_counter("close_mid_reply", n)

    def block_not_on_disk(self, k):
        """The next k getblock calls answer -1 "Block not found on disk"."""
        self.settings.set_counter("block_not_on_disk", k)

    def fail_method(self, method, n, code, message):
        """The next n calls of method answer the given error."""
        self.settings.set_counter("error:" + method, (n, (code, message)))

    def malformed_reply(self, method, n=1, result=None, body=None):
        """The next n calls of method answer 200 with `result` as their result,
        or with `body` (text, sent as it is) instead of a JSON-RPC reply."""
        value = ("body", body) if body is not None else ("result", result)
        self.settings.set_counter("malformed:" + method, (n, value))

    def on_call(self, method, fn, n=1):
        """fn(params) runs before a call of method is answered, until it has
        returned true n times."""
        self.settings.add_hook(method, fn, n)

    def mine_during(self, method, n=1, blocks=1):
        """The next n calls of method first mine `blocks` blocks (the mempool
        left out): the tip moves while the caller is busy."""
        def hook(params):
            self.mine(blocks, include_mempool=False)
            return True
        self.on_call(method, hook, n)

    def vanish_on_fetch(self, txid):
        """The transaction (display hex) leaves the mempool, with its
        descendants, just before the first getrawtransaction that asks for
        it: listed, then gone when fetched."""
        def hook(params):
            if not params or params[0] != txid:
                return False
            self.evict(txid)
            return True
        self.on_call("getrawtransaction", hook)

    def set_fee_estimates(self, estimates):
        """{blocks: sat/kvB}; an empty dict gives the node's no-estimate reply."""
        self.settings.fee_estimates = {int(k): int(v) for k, v in estimates.items()}

    # ---- request log -------------------------------------------------------------

    def requests(self, method=None):
        return self.server.requests(method)

    def idle_closes(self):
        """How many connections were closed for sitting idle."""
        return self.server.idle_closes

    def clear_requests(self):
        self.server.clear_log()


# The repository's copy of the captured node data; QV_FIXTURES_DIR overrides.
DEFAULT_FIXTURES_DIR = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tests", "fixtures")


def fixture_dir():
    """The captured Core fixture; a missing one raises at once with its path."""
    path = os.path.join(os.environ.get("QV_FIXTURES_DIR") or DEFAULT_FIXTURES_DIR, FIXTURE_NAME)
    if not os.path.isfile(os.path.join(path, "manifest.json")):
        raise FileNotFoundError("the captured node fixture is missing: no manifest.json in " + path)
    return path


def serve_fixture(user="fixture", password="fixturepass", datadir=None, **kw):
    """A simulator serving the captured Core chain and mempool."""
    return Simulator(datadir=datadir, user=user, password=password, fixture=fixture_dir(), **kw)
