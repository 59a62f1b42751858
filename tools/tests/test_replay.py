"""The captured exchanges with a real node, replayed against the simulator
serving the same chain: the replies must be the same bytes."""

import glob
import json
import os
import re

import pytest

from regtest_sim import serve_fixture, fixture_dir
from regtest_sim.client import RpcClient

RPC = os.path.join(fixture_dir(), "rpc")
CAPTURE_TIME = 1735820753


def captures():
    out = []
    for path in glob.glob(os.path.join(RPC, "*.request")):
        name = os.path.basename(path)[:-len(".request")]
        req = open(path, "rb").read()
        resp = open(path[:-len(".request")] + ".response", "rb").read()
        body = req.split(b"\n\n", 1)[1]
        try:
            rid = json.loads(body)["id"]
        except ValueError:
            rid = 10_000
        # The warm-up reply was captured first, the bad-credential and
        # malformed requests last.
        order = {"warmup": -1, "wrong-password": 10_001}.get(name, rid)
        out.append((order, name, req, resp))
    out.sort()
    return out


def normalise(data, name):
    data = re.sub(rb"Date: [^\r]*\r\n", b"Date: -\r\n", data)
    if name == "getblockchaininfo":
        # rev files are not simulated: the size on disk counts blk files only.
        data = re.sub(rb'"size_on_disk":\d+', b'"size_on_disk":-', data)
        data = re.sub(rb"Content-Length: \d+", b"Content-Length: -", data)
    return data


@pytest.fixture(scope="module")
def replayed():
    sim = serve_fixture(fixture_state="before-captures", clock=lambda: CAPTURE_TIME)
    sim.mark_bad_signature("27a3cb6904ff469f861c1fd1bb8cdab4d5b254c94c80c3c5ef7b794b569ee3d4")
    sim.warmup(1)
    sim.start()
    client = RpcClient(sim.port, "fixture:fixturepass")
    results = {}
    for _, name, req, resp in captures():
        results[name] = (client.send_raw(req).data, resp)
    yield sim, results
    client.close()
    sim.stop()


@pytest.mark.parametrize("name", [c[1] for c in captures()])
def test_reply_matches_capture(replayed, name):
    _, results = replayed
    got, want = results[name]
    assert normalise(got, name) == normalise(want, name)


def test_mempool_after_replay_is_the_captured_one(replayed):
    sim, _ = replayed
    manifest = json.load(open(os.path.join(fixture_dir(), "manifest.json")))
    assert sorted(sim.mempool()) == sorted(e["txid"] for e in manifest["mempool"])
