"""Command line: serve, demo and generate. Run `/usr/bin/python3 tools/regtest-sim -h`."""

import argparse
import hashlib
import json
import os
import random
import signal
import sys
import threading
import time

from .address import address_to_script, segwit_address
from .api import IDLE_TIMEOUT, Simulator, fixture_dir
from .miner import Shape


def _shape_args(p):
    p.add_argument("--txs", type=int, default=0, help="transactions per block")
    p.add_argument("--inputs", type=int, default=1, help="inputs per transaction")
    p.add_argument("--outputs", type=int, default=2, help="outputs per transaction")
    p.add_argument("--spend-age", type=int, default=1, help="minimum confirmations of spent outputs")
    p.add_argument("--chain", type=int, default=0, help="in-block spend chain length")
    p.add_argument("--reuse", type=float, default=0.0, help="chance of paying an earlier script again")
    p.add_argument("--kinds", default=None, help="comma-separated script kinds")
    p.add_argument("--seed", default="regtest-sim")


def _shape(a):
    return Shape(txs=a.txs, inputs=a.inputs, outputs=a.outputs, spend_age=a.spend_age,
                 chain=a.chain, kinds=a.kinds.split(",") if a.kinds else None)


def _key(text):
    if text is None:
        return None
    if text == "random":
        return os.urandom(8)
    key = bytes.fromhex(text)
    if len(key) != 8:
        raise SystemExit("--xor needs 16 hex digits")
    return key


def _wait_for_signal():
    done = threading.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, lambda *_: done.set())
    while not done.is_set():
        done.wait(1)


def _print_details(sim, **extra):
    details = {"rpc_addr": sim.rpc_addr, "rpc_port": sim.port, "datadir": sim.datadir,
               "network_dir": sim.network_dir,
               "cookie_path": sim.cookie_path, "blocks_dir": sim.blocks_dir,
               "zmq": sim.zmq.endpoint if sim.zmq else None,
               "zmq_addr": sim.zmq_addr, "control_port": sim.control.port if sim.control else None,
               "height": sim.height(), "tip": sim.tip(), **extra}
    print(json.dumps(details), flush=True)


def _idle_arg(p):
    p.add_argument("--idle-timeout", type=float, default=IDLE_TIMEOUT,
                   help="close RPC connections idle this many seconds, as the node's "
                        "-rpcservertimeout (default %(default)s; 0: never)")


def cmd_serve(a):
    if a.fixture and a.user is None:
        a.user, a.password = "fixture", "fixturepass"    # the captured node's credentials
    kw = dict(port=a.port, zmq=a.zmq, control_port=a.control_port, user=a.user,
              password=a.password, xor_key=_key(a.xor), max_file_size=a.max_file_size,
              seed=a.seed, reuse=a.reuse, idle_timeout=a.idle_timeout)
    if a.fixture:
        sim = Simulator(datadir=a.datadir, fixture=fixture_dir(), **kw)
    else:
        sim = Simulator(datadir=a.datadir, blocks_dir=a.blocks_dir, **kw)
    if a.mine:
        sim.mine(a.mine, shape=_shape(a))
    sim.start()
    _print_details(sim)
    _wait_for_signal()
    sim.stop()


# The address the demo pays in its first blocks and again after every new
# block, so that it always has a history, a balance and a mempool payment.
DEMO_PAYEE = segwit_address(0, hashlib.sha256(b"quarvex demo payee").digest()[:20])


def _pay_demo_payee(sim, rng):
    sim.send_to([(DEMO_PAYEE, rng.randint(1, 9) * 1_000_000)])


def _mine_older_than(sim, pending, shape):
    """A block of the mempool transactions that were there at the previous
    block (parents first, as the node lists them): those that came since
    stay in the mempool for one interval, where the server sees them."""
    older = [bytes.fromhex(t)[::-1] for t in sim.mempool() if t in pending]
    sim.mine(1, shape=shape, txs=[sim.node.mempool[t].raw for t in older],
             include_mempool=False)
    return set(sim.mempool())


def cmd_demo(a):
    # The first blocks are back-dated ten minutes apart; new ones follow the clock.
    sim = Simulator(datadir=a.datadir, port=a.port, zmq=a.zmq, control_port=a.control_port,
                    seed="demo", xor_key=os.urandom(8), reuse=0.2,
                    start_time=int(time.time()) - 111 * 600, idle_timeout=a.idle_timeout)
    shape = Shape(txs=4, inputs=1, outputs=3)
    rng = random.Random(1)
    sim.mine(107, shape=shape)
    for _ in range(3):
        _pay_demo_payee(sim, rng)
        sim.mine(1, shape=shape)
    _pay_demo_payee(sim, rng)
    sim.miner.wall_clock = True
    sim.start()
    _print_details(sim, demo_address=DEMO_PAYEE,
                   demo_scripthash=hashlib.sha256(address_to_script(DEMO_PAYEE)).digest()[::-1].hex())
    print("demo: a block every %g s; bitcoind-style cookie at %s" % (a.interval, sim.cookie_path),
          file=sys.stderr, flush=True)
    stop = threading.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, lambda *_: stop.set())
    tick = 0
    pending = set()
    while not stop.wait(a.interval / 4):
        tick += 1
        try:
            if tick % 4 == 0:
                pending = _mine_older_than(sim, pending, Shape(
                    txs=rng.randint(1, 5), inputs=rng.randint(1, 2), outputs=rng.randint(1, 4)))
                _pay_demo_payee(sim, rng)
            else:
                txid = sim.add_tx(n_outputs=rng.randint(1, 3))
                roll = rng.random()
                if roll < 0.15:
                    sim.evict(txid)
                elif roll < 0.3:
                    sim.replace_tx(txid)
        except ValueError:
            pass
    sim.stop()


def cmd_generate(a):
    if os.path.isdir(a.blocks_dir) and any(n.startswith("blk") for n in os.listdir(a.blocks_dir)):
        raise SystemExit("%s already holds block files" % a.blocks_dir)
    sim = Simulator(blocks_out=a.blocks_dir, xor_key=_key(a.xor), max_file_size=a.max_file_size,
                    prealloc_chunk=a.prealloc, seed=a.seed, reuse=a.reuse)
    t = time.time()
    shape = _shape(a)
    for done in range(0, a.blocks, 1000):
        sim.mine(min(1000, a.blocks - done), shape=shape)
        print("generated %d/%d blocks" % (min(done + 1000, a.blocks), a.blocks),
              file=sys.stderr, flush=True)
    sim.writer.close()
    print(json.dumps({"blocks_dir": a.blocks_dir, "height": sim.height(), "tip": sim.tip(),
                      "seconds": round(time.time() - t, 2)}))


def main(argv=None):
    p = argparse.ArgumentParser(prog="regtest-sim", description="regtest node simulator")
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve", help="serve a generated, loaded or captured chain")
    s.add_argument("--datadir", default=None, help="where .cookie (and generated blocks/) go")
    s.add_argument("--port", type=int, default=18443)
    s.add_argument("--zmq", default=None, help="hashblock endpoint, e.g. tcp://127.0.0.1:28332")
    s.add_argument("--control-port", type=int, default=None)
    s.add_argument("--user", default=None)
    s.add_argument("--password", default=None)
    s.add_argument("--fixture", action="store_true",
                   help="serve the captured Core chain (user fixture, password fixturepass)")
    s.add_argument("--blocks-dir", default=None, help="load this blocks directory as the chain")
    s.add_argument("--mine", type=int, default=0, help="blocks to mine before serving")
    s.add_argument("--xor", default=None, help="16 hex digits, or 'random'")
    s.add_argument("--max-file-size", type=int, default=128 << 20)
    _idle_arg(s)
    _shape_args(s)
    s.set_defaults(func=cmd_serve)
    d = sub.add_parser("demo", help="a small chain that keeps growing")
    d.add_argument("--datadir", required=True)
    d.add_argument("--port", type=int, default=18443)
    d.add_argument("--zmq", default=None)
    d.add_argument("--control-port", type=int, default=None)
    d.add_argument("--interval", type=float, default=5.0, help="seconds between blocks")
    _idle_arg(d)
    d.set_defaults(func=cmd_demo)
    g = sub.add_parser("generate", help="write a generated chain to blk files")
    g.add_argument("--blocks-dir", required=True)
    g.add_argument("--blocks", type=int, required=True)
    g.add_argument("--xor", default=None)
    g.add_argument("--max-file-size", type=int, default=128 << 20)
    g.add_argument("--prealloc", type=int, default=16 << 20)
    _shape_args(g)
    g.set_defaults(func=cmd_generate)
    a = p.parse_args(argv)
    if a.cmd == "serve" and a.user is None and a.datadir is None and not a.fixture:
        p.error("serve needs --datadir (cookie) or --user/--password")
    a.func(a)


if __name__ == "__main__":
    main()
