"""The REST API in a real browser: a page served from another origin fetches a
block, transactions and an address's history from quarvex with fetch() and
writes what it got into the page, which headless Chromium loads and dumps.
With --cors naming the page's origin the browser hands the answers to the
page; from a server started without --cors it refuses them, although that
server answers the same requests."""

import html
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import urllib.parse

import pytest

from conftest import QuarvexProcess, base_env, free_port, isolated_args, port_of, scrape, start_fixture_node, wait_for_port

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools"))

from regtest_sim import fixture_dir  # noqa: E402

CHROMIUM = shutil.which("chromium")

# Every answer is recorded with the status, the content type the page can
# read and the parsed body; a request the browser refuses is recorded as
# the error fetch() threw.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>pending</title></head>
<body><pre id="out">pending</pre>
<script>
const q = new URLSearchParams(location.search);
const api = q.get("api");
async function get(path, kind) {
  try {
    const r = await fetch(api + path);
    const text = await r.text();
    let body = text;
    if (kind === "json") {
      try { body = JSON.parse(text); } catch (e) { body = {unparsed: text}; }
    }
    return {status: r.status, type: r.headers.get("content-type"), body: body};
  } catch (e) {
    return {error: e.name};
  }
}
(async () => {
  const out = {
    height: await get("/blocks/tip/height", "text"),
    block: await get("/block/" + q.get("block"), "json"),
    tx: await get("/tx/" + q.get("tx"), "json"),
    mempool_tx: await get("/tx/" + q.get("mempool_tx"), "json"),
    history: await get("/address/" + q.get("address") + "/txs", "json"),
  };
  document.getElementById("out").textContent = JSON.stringify(out);
  document.title = "done";
})();
</script></body></html>
"""


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def fixture_data():
    with open(os.path.join(fixture_dir(), "manifest.json")) as f:
        manifest = json.load(f)
    with open(os.path.join(fixture_dir(), "expected.json")) as f:
        expected = json.load(f)
    txs = {}
    with open(os.path.join(fixture_dir(), "txs.jsonl")) as f:
        for line in f:
            tx = json.loads(line)
            txs[tx["txid"]] = tx
    return manifest, expected, txs


@pytest.fixture(scope="module")
def page_origin():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), PageHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def servers(tmp_path_factory, quarvex_bin, page_origin):
    """Two servers over the fixture's chain and mempool: one allowing the
    page's origin, one started without --cors."""
    tmp = tmp_path_factory.mktemp("browser")
    sim, home = start_fixture_node(tmp)
    started = {}
    try:
        for name, extra in (("cors", ["--cors", page_origin]), ("plain", [])):
            d = tmp / name
            d.mkdir()
            args = isolated_args(d)
            args[args.index("--daemon-dir") + 1] = str(tmp / "node")
            args[args.index("--daemon-rpc-addr") + 1] = sim.rpc_addr
            args += ["--cookie", sim.credentials(), "--blocks-dir", os.path.join(fixture_dir(), "blocks"),
                     "-vv", *extra]
            started[name] = (QuarvexProcess(quarvex_bin, args, base_env(home), str(d)), args)
        bases = {}
        for name, (proc, args) in started.items():
            proc.wait_for_line(r"REST server running on", timeout=120)
            port = port_of(args, "--http-addr")
            wait_for_port(port)
            bases[name] = f"http://127.0.0.1:{port}"
        yield bases
    finally:
        for proc, _ in started.values():
            proc.kill()
        sim.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def load_in_chromium(tmp_path, url):
    """The results the page wrote, read back from Chromium's dump of the DOM."""
    profile = tmp_path / "chromium-profile"
    cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
           "--no-first-run", "--no-default-browser-check", "--disable-extensions",
           "--disable-background-networking", "--disable-component-update",
           f"--user-data-dir={profile}", "--virtual-time-budget=30000", "--dump-dom", url]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    m = re.search(r'<pre id="out">(.*?)</pre>', out.stdout, re.S)
    assert m, out.stdout[-2000:]
    assert m.group(1) != "pending", "the page's requests had not finished when the DOM was dumped"
    return json.loads(html.unescape(m.group(1)))


def page_url(origin, api, block, tx, mempool_tx, address):
    query = urllib.parse.urlencode({"api": api, "block": block, "tx": tx, "mempool_tx": mempool_tx,
                                    "address": address})
    return f"{origin}/?{query}"


def choose(fixture_data):
    manifest, expected, txs = fixture_data
    block = manifest["blocks"][150]
    # A confirmed transaction that pays a fee, and one of the mempool's.
    tx = next(txs[t] for t in block["txids"][1:] if txs[t]["fee"] is not None)
    mempool_tx = manifest["mempool"][0]
    address = manifest["reused_addresses"]["R"]["address"]
    script = next(v for v in expected["scripts"].values() if v["address"] == address)
    return block, tx, mempool_tx, address, script


@pytest.mark.skipif(CHROMIUM is None, reason="Debian's chromium is not installed")
def test_page_from_another_origin_reads_the_fixture_through_cors(servers, page_origin, fixture_data,
                                                                tmp_path):
    manifest, _, _ = fixture_data
    block, tx, mempool_tx, address, script = choose(fixture_data)
    got = load_in_chromium(tmp_path, page_url(page_origin, servers["cors"], block["hash"], tx["txid"],
                                              mempool_tx["txid"], address))

    assert got["height"] == {"status": 200, "type": "text/plain", "body": str(manifest["tip"]["height"])}
    for key in ("block", "tx", "mempool_tx", "history"):
        assert (got[key].get("status"), got[key].get("type")) == (200, "application/json"), got[key]

    b = got["block"]["body"]
    assert (b["id"], b["height"], b["tx_count"], b["size"], b["weight"], b["previousblockhash"],
            b["mediantime"], b["timestamp"]) == \
        (block["hash"], block["height"], block["nTx"], block["size"], block["weight"], block["prev"],
         block["mediantime"], block["time"])
    assert b["merkle_root"] == bytes.fromhex(block["header"])[36:68][::-1].hex()

    t = got["tx"]["body"]
    assert (t["txid"], t["size"], t["weight"], t["fee"]) == (tx["txid"], tx["size"], tx["weight"], tx["fee"])
    assert t["status"] == {"confirmed": True, "block_height": block["height"], "block_hash": block["hash"],
                           "block_time": block["time"]}

    m = got["mempool_tx"]["body"]
    assert (m["txid"], m["weight"], m["fee"], m["status"]) == \
        (mempool_tx["txid"], mempool_tx["weight"], mempool_tx["fee"], {"confirmed": False})

    # Mempool transactions first, then the newest 25 of the chain, newest first.
    history = [entry["txid"] for entry in got["history"]["body"]]
    pooled = {e["txid"] for e in script["mempool_history"]}
    assert set(history[:len(pooled)]) == pooled
    assert history[len(pooled):] == [e["txid"] for e in reversed(script["history"])][:25]
    for entry in got["history"]["body"]:
        assert any(address == out.get("scriptpubkey_address") for out in entry["vout"]) or \
            any(address == (inp["prevout"] or {}).get("scriptpubkey_address") for inp in entry["vin"])


@pytest.mark.skipif(CHROMIUM is None, reason="Debian's chromium is not installed")
def test_browser_refuses_answers_without_the_cors_header(servers, page_origin, fixture_data, tmp_path):
    block, tx, mempool_tx, address, _ = choose(fixture_data)
    api = servers["plain"]
    got = load_in_chromium(tmp_path, page_url(page_origin, api, block["hash"], tx["txid"],
                                              mempool_tx["txid"], address))
    for key in ("height", "block", "tx", "mempool_tx", "history"):
        assert got[key] == {"error": "TypeError"}, (key, got[key])

    # The server itself answered: the browser withheld the answer from the
    # page for want of the header.
    port = int(api.rsplit(":", 1)[1])
    status, headers, body = scrape(port, path=f"/block/{block['hash']}")
    assert status == 200 and json.loads(body)["id"] == block["hash"]
    assert "access-control-allow-origin" not in headers
