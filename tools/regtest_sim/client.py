"""A small raw JSON-RPC client for tests: sends the server's exact request
framing (LF line ends, no Host header) and reads one framed reply."""

import base64
import json
import re
import socket

from .jsonfmt import loads


class RawReply:
    def __init__(self, data):
        self.data = data
        head, _, self.body = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.status_line = lines[0].decode()
        self.status = int(self.status_line.split(" ")[1])
        self.headers = {}
        for line in lines[1:]:
            k, _, v = line.decode().partition(": ")
            self.headers[k] = v

    def json(self):
        return loads(self.body.decode())


class RpcClient:
    def __init__(self, port, credentials, host="127.0.0.1", timeout=10):
        self.addr = (host, port)
        self.credentials = credentials
        self.timeout = timeout
        self.sock = None
        self.buf = b""
        self.next_id = 0

    def connect(self):
        self.sock = socket.create_connection(self.addr, timeout=self.timeout)
        self.buf = b""

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def request_bytes(self, method, params, rid=None, credentials=None):
        if rid is None:
            self.next_id += 1
            rid = self.next_id
        body = json.dumps({"id": rid, "method": method, "params": params},
                          separators=(",", ":"), sort_keys=True).encode()
        auth = base64.b64encode((credentials or self.credentials).encode()).decode()
        return ("POST / HTTP/1.1\nAuthorization: Basic %s\nContent-Length: %d\n\n"
                % (auth, len(body))).encode() + body

    def send_raw(self, data):
        if self.sock is None:
            self.connect()
        self.sock.sendall(data)
        return self.read_reply()

    def read_reply(self):
        while True:
            m = re.search(rb"Content-Length: (\d+)\r\n(?:[^\r\n]*\r\n)*\r\n", self.buf)
            if m:
                end = m.end() + int(m.group(1))
                if len(self.buf) >= end:
                    data, self.buf = self.buf[:end], self.buf[end:]
                    return RawReply(data)
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("connection closed with %d bytes pending" % len(self.buf))
            self.buf += chunk

    def call_raw(self, method, *params):
        return self.send_raw(self.request_bytes(method, list(params)))

    def call(self, method, *params):
        """The result, or raises RuntimeError(code, message)."""
        r = self.call_raw(method, *params).json()
        if r.get("error"):
            raise RuntimeError(r["error"]["code"], r["error"]["message"])
        return r["result"]
