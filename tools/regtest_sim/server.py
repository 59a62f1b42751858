"""The node's HTTP/1.1 JSON-RPC framing, written by hand on sockets.

One thread per connection; connections are kept open between requests.
Request lines may end in LF or CRLF; replies use CRLF header lines and a body
of JSON followed by one LF that Content-Length counts. Faults tests ask for
(warm-up errors, silence, a reply cut short, refused connections) are applied
here, before or instead of calling the method.
"""

import base64
import email.utils
import json
import os
import secrets
import socket
import threading
import time
import traceback

from . import jsonfmt
from .rpc import RpcError

MAX_HEAD = 1 << 16
MAX_BODY = 256 << 20
STATUS_TEXT = {200: "OK", 401: "Unauthorized", 404: "Not Found", 400: "Bad Request",
               405: "Method Not Allowed", 500: "Internal Server Error"}


class Settings:
    """What tests change at run time. Counters count down one per use."""

    def __init__(self):
        self.lock = threading.Lock()
        self.version = 300000
        self.subversion = "/Satoshi:30.0.0/"
        self.pruned = False
        self.prune_height = 0
        self.verification_progress = 1
        self.size_on_disk = None
        self.fee_estimates = {2: 1000, 6: 1000, 25: 1000, 1008: 1000}
        self.warmup_message = "Loading P2P addresses\u2026"
        self.counters = {}
        self.hooks = []  # [method, fn, uses left]: see add_hook

    def add_hook(self, method, fn, n=1):
        """fn(params) runs before each call of `method` is answered; a call
        for which it returns true uses it up once."""
        with self.lock:
            self.hooks.append([method, fn, n])

    def run_hooks(self, method, params):
        with self.lock:
            hooks = [h for h in self.hooks if h[0] == method]
        for h in hooks:
            if h[1](params):
                with self.lock:
                    h[2] -= 1
                    if h[2] <= 0 and h in self.hooks:
                        self.hooks.remove(h)

    def set_counter(self, name, n):
        """n: a count, or (count, value) for behaviours that carry a value."""
        with self.lock:
            count = n[0] if isinstance(n, tuple) else n
            if count <= 0:
                self.counters.pop(name, None)
            else:
                self.counters[name] = n

    def take(self, name, default):
        """One use of a counted behaviour: its value while the count lasts."""
        with self.lock:
            c = self.counters.get(name)
            if not c:
                return default
            n, value = c if isinstance(c, tuple) else (c, True)
            n -= 1
            if n <= 0:
                self.counters.pop(name, None)
            else:
                self.counters[name] = (n, value) if isinstance(c, tuple) else n
            return value


class RequestRecord:
    __slots__ = ("raw", "method", "params", "id", "time", "peer", "status")

    def as_dict(self):
        return {"raw": self.raw.decode("latin-1"), "method": self.method,
                "params": self.params, "id": self.id, "time": self.time,
                "status": self.status}


def http_date():
    return email.utils.formatdate(usegmt=True)


def reply_bytes(status, body):
    head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nDate: %s\r\n"
            "Content-Length: %d\r\n\r\n" % (status, STATUS_TEXT[status], http_date(), len(body)))
    return head.encode() + body


def unauthorized_bytes():
    return ("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"jsonrpc\"\r\n"
            "Date: %s\r\nContent-Length: 0\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n"
            % http_date()).encode()


class Auth:
    """Basic credentials: a fixed user and password, or a .cookie file."""

    def __init__(self, datadir=None, user=None, password=None):
        self.datadir = datadir
        self.user = user
        self.password = password
        self.cookie = None

    @property
    def cookie_path(self):
        return os.path.join(self.datadir, ".cookie") if self.datadir else None

    def write_cookie(self):
        if self.datadir is None:
            return
        os.makedirs(self.datadir, exist_ok=True)
        self.cookie = "__cookie__:" + secrets.token_hex(32)
        tmp = self.cookie_path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(self.cookie)
        os.replace(tmp, self.cookie_path)

    def remove_cookie(self):
        if self.cookie_path and os.path.exists(self.cookie_path):
            os.remove(self.cookie_path)

    def credentials(self):
        out = []
        if self.user is not None:
            out.append("%s:%s" % (self.user, self.password))
        if self.cookie is not None:
            out.append(self.cookie)
        return out

    def check(self, header_value):
        if not header_value or not header_value.startswith("Basic "):
            return False
        try:
            given = base64.b64decode(header_value[6:].strip(), validate=True).decode()
        except Exception:
            return False
        return any(secrets.compare_digest(given, c) for c in self.credentials())


class RpcServer:
    def __init__(self, methods, settings, auth, host="127.0.0.1", port=0, idle_timeout=None):
        # settimeout(0) would make the sockets non-blocking: 0 means never.
        self.idle_timeout = idle_timeout or None
        self.idle_closes = 0
        self.methods = methods
        self.s = settings
        self.auth = auth
        self.host = host
        self.port = port
        self.log = []
        self.log_lock = threading.Lock()
        self.sock = None
        self.thread = None
        self.conns = set()
        self.conns_lock = threading.Lock()
        self.running = False
        self.release = threading.Event()   # ends a silent wait

    # ---- life cycle ----------------------------------------------------

    def start(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.port))
        s.listen(64)
        self.port = s.getsockname()[1]
        self.sock = s
        self.running = True
        self.release.clear()
        self.thread = threading.Thread(target=self._accept_loop, name="sim-rpc-accept", daemon=True)
        self.thread.start()

    def stop(self, close_connections=True):
        self.running = False
        self.release.set()
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
            self.sock = None
        if self.thread is not None:
            self.thread.join(5)
            self.thread = None
        if close_connections:
            with self.conns_lock:
                conns = list(self.conns)
            for c in conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _accept_loop(self):
        sock = self.sock
        while self.running:
            try:
                c, peer = sock.accept()
            except OSError:
                return
            if self.s.take("refuse", False):
                c.close()
                continue
            with self.conns_lock:
                self.conns.add(c)
            threading.Thread(target=self._serve, args=(c, peer), name="sim-rpc-conn",
                             daemon=True).start()

    # ---- one connection --------------------------------------------------

    def _serve(self, c, peer):
        buf = bytearray()
        # The node closes connections idle for longer than its server timeout.
        c.settimeout(self.idle_timeout)
        try:
            while self.running:
                req = self._read_request(c, buf)
                if req is None:
                    return
                if not self._handle(c, peer, *req):
                    return
        except socket.timeout:
            with self.conns_lock:
                self.idle_closes += 1
        except OSError:
            pass
        finally:
            with self.conns_lock:
                self.conns.discard(c)
            try:
                c.close()
            except OSError:
                pass

    def _read_request(self, c, buf):
        while True:
            end = buf.find(b"\n\n")
            end2 = buf.find(b"\r\n\r\n")
            cands = [(e, 2) for e in (end,) if e >= 0] + [(e, 4) for e in (end2,) if e >= 0]
            if cands:
                e, n = min(cands)
                head = bytes(buf[:e])
                body_start = e + n
                break
            if len(buf) > MAX_HEAD:
                return None
            data = c.recv(65536)
            if not data:
                return None
            buf += data
        lines = head.replace(b"\r\n", b"\n").split(b"\n")
        request_line = lines[0].decode("latin-1")
        headers = {}
        for line in lines[1:]:
            if b":" in line:
                k, v = line.split(b":", 1)
                headers[k.decode("latin-1").strip().lower()] = v.decode("latin-1").strip()
        try:
            length = int(headers.get("content-length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            c.sendall(reply_bytes(400, b""))
            return None
        while len(buf) < body_start + length:
            data = c.recv(max(65536, body_start + length - len(buf)))
            if not data:
                return None
            buf += data
        raw = bytes(buf[:body_start + length])
        body = raw[body_start:]
        del buf[:body_start + length]
        return raw, request_line, headers, body

    def _record(self, raw, peer):
        r = RequestRecord()
        r.raw, r.method, r.params, r.id, r.time, r.peer, r.status = raw, None, None, None, time.time(), peer, None
        with self.log_lock:
            self.log.append(r)
        return r

    def _handle(self, c, peer, raw, request_line, headers, body):
        """Answer one request; returns False when the connection must close."""
        rec = self._record(raw, peer)
        parts = request_line.split(" ")
        if len(parts) != 3 or parts[0] != "POST":
            rec.status = 405
            c.sendall(reply_bytes(405, b""))
            return False
        if not self.auth.check(headers.get("authorization")):
            rec.status = 401
            c.sendall(unauthorized_bytes())
            return True
        try:
            req = jsonfmt.loads(body.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            rec.status = 500
            c.sendall(reply_bytes(500, self._error_body(-32700, "Parse error", None)))
            return True
        if isinstance(req, list):
            out = []
            for item in req:
                status, result = self._dispatch(item, rec)
                out.append(jsonfmt.Raw(result.decode().rstrip("\n")))
            body_out = (jsonfmt.dumps(out) + "\n").encode()
            status = 200
        else:
            status, body_out = self._dispatch(req, rec)
        rec.status = status
        return self._send(c, status, body_out)

    def _send(self, c, status, body):
        if self.s.take("silent", False):
            self.release.wait()
            return False
        data = reply_bytes(status, body)
        cut = self.s.take("close_mid_reply", False)
        if cut:
            c.sendall(data[:max(1, len(data) // 2)])
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return False
        c.sendall(data)
        return True

    def _error_body(self, code, message, rid):
        return (jsonfmt.dumps({"result": None, "error": {"code": code, "message": message},
                               "id": rid}) + "\n").encode()

    def _dispatch(self, req, rec):
        if not isinstance(req, dict):
            return 400, self._error_body(-32600, "Invalid Request object", None)
        rid = req.get("id")
        method = req.get("method")
        params = req.get("params", [])
        rec.method = method
        rec.id = rid if not hasattr(rid, "as_integer_ratio") or isinstance(rid, int) else str(rid)
        try:
            rec.params = json.loads(jsonfmt.dumps(params)) if params is not None else None
        except Exception:
            rec.params = None
        if not isinstance(method, str):
            return 400, self._error_body(-32600, "Method must be a string", rid)
        warm = self.s.take("warmup", False)
        if warm:
            return 500, self._error_body(-28, self.s.warmup_message if warm is True else warm, rid)
        fault = self.s.take("error:" + method, None)
        if fault is not None:
            code, message = fault
            return 500, self._error_body(code, message, rid)
        bad = self.s.take("malformed:" + method, None)
        if bad is not None:
            kind, value = bad
            if kind == "body":
                return 200, value.encode()
            return 200, (jsonfmt.dumps({"result": value, "error": None, "id": rid}) + "\n").encode()
        self.s.run_hooks(method, params if isinstance(params, list) else [])
        try:
            result = self.methods.call(method, params)
        except RpcError as e:
            return e.http_status, self._error_body(e.code, e.message, rid)
        except Exception as e:
            # A fault of the simulator itself: shown to the caller and on
            # stderr, never a dead connection thread.
            traceback.print_exc()
            return 500, self._error_body(-1, "simulator fault: %s: %s" % (type(e).__name__, e), rid)
        body = jsonfmt.dumps({"result": result, "error": None, "id": rid}) + "\n"
        return 200, body.encode()

    # ---- request log -------------------------------------------------------

    def requests(self, method=None):
        with self.log_lock:
            return [r for r in self.log if method is None or r.method == method]

    def clear_log(self):
        with self.log_lock:
            self.log.clear()
