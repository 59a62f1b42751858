"""Steering a running simulator from another process.

A loopback HTTP port: POST /<command> with a JSON object of keyword arguments
runs that Simulator method and answers {"result": ...}, or {"error": text}
with status 400. GET /info gives the connection details. `RemoteSimulator`
is the client.
"""

import http.client
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COMMANDS = (
    "mine", "mine_to_address", "reorg", "invalidate", "height", "tip", "block_hash",
    "block_txids", "send_to", "add_tx", "make_tx", "replace_tx", "evict", "mempool",
    "mark_bad_signature", "warmup", "initial_block_download", "headers_ahead", "set_version",
    "set_pruned", "refuse_connections", "drop_connections", "blocks_out_of_order", "stay_silent", "release_silence", "close_mid_reply",
    "block_not_on_disk", "fail_method", "set_fee_estimates", "restart", "info", "requests",
    "clear_requests", "malformed_reply", "mine_during", "vanish_on_fetch",
)


def info(sim):
    return {"rpc_port": sim.port, "rpc_addr": sim.rpc_addr, "datadir": sim.datadir,
            "cookie_path": sim.cookie_path, "blocks_dir": sim.blocks_dir,
            "zmq": sim.zmq.endpoint if sim.zmq else None, "height": sim.height(),
            "tip": sim.tip()}


def _run(sim, command, kwargs):
    if command == "info":
        return info(sim)
    if command == "requests":
        return [r.as_dict() for r in sim.requests(kwargs.get("method"))]
    return getattr(sim, command)(**kwargs)


class ControlServer:
    def __init__(self, sim, port=0):
        self.sim = sim
        handler = self._handler()
        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = None

    def _handler(self):
        sim = self.sim

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def _reply(self, status, obj):
                body = json.dumps(obj).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/info":
                    self._reply(200, {"result": info(sim)})
                else:
                    self._reply(404, {"error": "unknown path"})

            def do_POST(self):
                command = self.path.strip("/")
                if command not in COMMANDS:
                    self._reply(404, {"error": "unknown command %r" % command})
                    return
                try:
                    n = int(self.headers.get("Content-Length", "0"))
                    kwargs = json.loads(self.rfile.read(n) or b"{}")
                    if not isinstance(kwargs, dict):
                        raise ValueError("arguments must be a JSON object")
                    self._reply(200, {"result": _run(sim, command, kwargs)})
                except Exception as e:      # reported to the caller, never ends the server
                    self._reply(400, {"error": "%s: %s" % (type(e).__name__, e)})

        return Handler

    def start(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, name="sim-control",
                                       daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class RemoteSimulator:
    """Client of a control port: remote.mine(n=3), remote.warmup(n=2), ..."""

    def __init__(self, port, host="127.0.0.1"):
        self.host, self.port = host, port

    def call(self, command, **kwargs):
        c = http.client.HTTPConnection(self.host, self.port, timeout=60)
        try:
            c.request("POST", "/" + command, body=json.dumps(kwargs),
                      headers={"Content-Type": "application/json"})
            r = c.getresponse()
            reply = json.loads(r.read())
        finally:
            c.close()
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply["result"]

    def __getattr__(self, name):
        if name not in COMMANDS:
            raise AttributeError(name)
        return lambda **kw: self.call(name, **kw)
