"""HTTP: the request handler and the server."""

import base64
import binascii
import hmac
import http.server
import json
import secrets
import select
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse

from .constants import (API_ROOT, CLIENTS_ROOT, CONTROL_ROOT, DAV_ROOT, DECIMAL, MAX_BATCH_BODY,
                        MAX_FRAME, MAX_REQUEST_BODY, REDIRECT_ROOT)
from .codecs import JsonProblem, dumps, parse_json
from .state import HttpError, State
from .operations import clients_page
from .replies import Reply, Request, error_reply, json_reply, wrong_value
from .api import Api
from .drive import Drive
from .control import Control


class BodyReader:
    """Reads a request body given by Content-Length or chunked transfer coding."""

    def __init__(self, rfile, headers):
        self.rfile = rfile
        self.chunked = "chunked" in (headers.get("Transfer-Encoding") or "").lower()
        self.length = None
        if not self.chunked:
            cl = headers.get("Content-Length")
            if cl is None:
                self.length = 0
            elif not DECIMAL.match(cl.strip()):
                raise HttpError(400, "bad_request", "bad Content-Length")
            else:
                self.length = int(cl.strip())

    def read_all(self, limit):
        """(bytes, complete)."""
        if not self.chunked:
            if self.length > limit:
                raise HttpError(413, "too_large", "body of %d bytes" % self.length)
            data = self._read(self.length)
            return data, len(data) == self.length
        out = bytearray()
        while True:
            line = self.rfile.readline(1024)
            if not line:
                return bytes(out), False
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                raise HttpError(400, "bad_request", "bad chunk size")
            if size == 0:
                while True:   # trailers
                    t = self.rfile.readline(8192)
                    if not t or t in (b"\r\n", b"\n"):
                        break
                return bytes(out), True
            if len(out) + size > limit:
                raise HttpError(413, "too_large", "chunked body over the limit")
            piece = self._read(size)
            out += piece
            self.rfile.readline(8)
            if len(piece) != size:
                return bytes(out), False

    def discard(self):
        left = self.length or 0
        while left > 0:
            try:
                piece = self.rfile.read(min(left, 1 << 20))
            except (ConnectionError, socket.timeout, OSError):
                return
            if not piece:
                return
            left -= len(piece)

    def _read(self, n):
        out = bytearray()
        while len(out) < n:
            try:
                piece = self.rfile.read(min(n - len(out), 1 << 20))
            except (ConnectionError, socket.timeout, OSError):
                break
            if not piece:
                break
            out += piece
        return bytes(out)


REDACTED = "Basic <redacted>"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Small replies must not wait for a delayed ACK from the client.
    disable_nagle_algorithm = True
    server_version = "VeskTestService/1"
    timeout = 600

    def version_string(self):
        return self.server_version

    def setup(self):
        # TLS connections finish their handshake here, in the connection's own thread.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            self.request.do_handshake()
        super().setup()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s - %s\n" % (self.address_string(), fmt % args))

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_HEAD = do_OPTIONS = do_PROPFIND = do_DELETE = do_PATCH = do_GET

    def do_CONNECT(self):
        """A tunnel to the HTTPS port, whatever host:port the request names."""
        state = self.server.state
        record = {"time": time.time(), "method": "CONNECT", "path": self.path, "query": "",
                  "headers": [[k, v] for k, v in self.headers.items()], "bodyBytes": 0,
                  "decodedBytes": 0, "gzip": False, "status": None, "error": None,
                  "fault": None, "redirected": False, "auth": "none", "user": None}
        with state.lock:
            state.add_log(record)
        tls_port = self.server.tls_port
        if tls_port is None:
            record["status"], record["error"] = 405, "method_not_allowed"
            self.close_connection = True
            self.send_reply(error_reply(405, "method_not_allowed", "no HTTPS port"), "CONNECT")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", tls_port), timeout=10)
        except OSError:
            record["status"] = 502
            self.close_connection = True
            self.send_reply(error_reply(502, "bad_gateway"), "CONNECT")
            return
        record["status"] = 200
        self.close_connection = True
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        client = self.connection
        try:
            client.settimeout(None)
            upstream.settimeout(None)
            ends = [client, upstream]
            while not state.stop_event.is_set():
                readable, _, _ = select.select(ends, [], [], 0.5)
                done = False
                for end in readable:
                    data = end.recv(65536)
                    if not data:
                        done = True
                        break
                    (upstream if end is client else client).sendall(data)
                if done:
                    break
        except OSError:
            pass
        finally:
            upstream.close()

    # -- entry

    def dispatch(self):
        state = self.server.state
        method = self.command
        raw_path, _, query = self.path.partition("?")
        try:
            self.reader = BodyReader(self.rfile, self.headers)
        except HttpError as e:
            self.close_connection = True
            self.send_reply(error_reply(e.status, e.code, e.detail), method)
            return
        if raw_path.startswith(CONTROL_ROOT):
            self.control(method, raw_path[len(CONTROL_ROOT):], query)
            return
        redirected = False
        path = raw_path
        if path.startswith(REDIRECT_ROOT):
            path = path[len(REDIRECT_ROOT) - 1:]
            redirected = True
        # Oversized batch bodies are refused before they are read.
        limit = MAX_BATCH_BODY if path == API_ROOT + "drifts/batch" else MAX_REQUEST_BODY
        if self.reader.length is not None and self.reader.length > limit:
            # Read and drop what fits the general limit so that the client sees the answer.
            self.close_connection = True
            if self.reader.length <= MAX_REQUEST_BODY:
                self.reader.discard()
            body, complete = b"", False
            too_large = True
        else:
            too_large = False
            try:
                body, complete = self.reader.read_all(limit)
            except HttpError as e:
                self.close_connection = True
                self.send_reply(error_reply(e.status, e.code, e.detail), method)
                return
            if not complete:
                self.close_connection = True
        headers = {}
        header_list = []
        for k, v in self.headers.items():
            headers.setdefault(k.lower(), v)
            header_list.append([k, REDACTED if k.lower() == "authorization" else v])
        record = {"time": time.time(), "method": method, "path": raw_path, "query": query,
                  "headers": header_list, "bodyBytes": len(body), "decodedBytes": len(body),
                  "gzip": False, "status": None, "error": None, "fault": None,
                  "redirected": redirected, "auth": "none", "user": None}
        try:
            req = Request(self, method, path, query, _Headers(headers), body)
        except HttpError as e:
            with state.lock:
                state.add_log(record)
            record["status"], record["error"] = e.status, e.code
            self.send_reply(error_reply(e.status, e.code, e.detail), method)
            return
        req.log = record
        req.incomplete = not complete
        with state.lock:
            state.add_log(record)
            rule = state.match_fault(method, raw_path, query)
        if rule:
            record["fault"] = rule.id
        if too_large:
            reply = error_reply(413, "too_large", "body over %d bytes" % limit)
        elif rule and not rule.after and rule.action in ("status", "drop", "redirect"):
            reply = None
        else:
            if rule and rule.action == "delay":
                state.hold(rule)
            reply = self.route(req, path)
        if rule:
            reply = self.apply_fault(rule, req, reply)
            if reply is None:
                record["status"] = "dropped"
                self.drop()
                return
        record["status"] = reply.status
        if reply.status >= 400 and reply.body:
            try:
                record["error"] = json.loads(reply.body).get("error")
            except (ValueError, AttributeError):
                pass
        self.send_reply(reply, method, rule)

    def route(self, req, path):
        state = self.server.state
        try:
            if path.startswith(API_ROOT):
                return self.api(req, path[len(API_ROOT):])
            if path == DAV_ROOT[:-1] or path.startswith(DAV_ROOT):
                return self.dav(req, path[len(DAV_ROOT):])
            if path == CLIENTS_ROOT[:-1] or path.startswith(CLIENTS_ROOT):
                if req.method not in ("GET", "HEAD"):
                    raise HttpError(405, "method_not_allowed")
                with state.lock:
                    page = clients_page(state)
                return Reply(200, page.encode("utf-8"), "text/html; charset=utf-8")
            raise HttpError(404, "not_found")
        except HttpError as e:
            return error_reply(e.status, e.code, e.detail, e.headers)
        except Exception:   # a fault of the service itself, not of the request
            traceback.print_exc()
            return error_reply(500, "internal", "the test service failed")

    def authenticate(self, req):
        state = self.server.state
        value = req.header("Authorization")
        if value is None:
            req.log["auth"] = "missing"
            raise HttpError(401, "unauthorized", "credentials required",
                            [("WWW-Authenticate", 'Basic realm="vesk"')])
        scheme, _, token = value.partition(" ")
        try:
            if scheme != "Basic":
                raise ValueError
            user, sep, password = base64.b64decode(token, validate=True).decode(
                "utf-8").partition(":")
            if not sep:
                raise ValueError
        except (ValueError, binascii.Error, UnicodeDecodeError):
            req.log["auth"] = "malformed"
            raise HttpError(401, "unauthorized", "malformed credentials",
                            [("WWW-Authenticate", 'Basic realm="vesk"')])
        req.log["user"] = user
        acct = state.accounts.get(user)
        if acct is None or not hmac.compare_digest(acct.password.encode("utf-8"),
                                                   password.encode("utf-8")):
            req.log["auth"] = "wrong"
            raise HttpError(401, "unauthorized", "wrong user or password",
                            [("WWW-Authenticate", 'Basic realm="vesk"')])
        req.log["auth"] = "ok"
        return acct

    def client_header(self, req):
        if self.server.state.config["strict"] and req.header("X-Tavrin-Client") != "1":
            raise HttpError(400, "missing_client_header", "X-Tavrin-Client: 1 is required")

    def api(self, req, rest):
        state = self.server.state
        segments = []
        for s in rest.split("/"):
            try:
                segments.append(urllib.parse.unquote(s, errors="strict"))
            except UnicodeDecodeError:
                raise HttpError(400, "bad_request", "path is not UTF-8")
        api = self.server.api
        with state.lock:
            acct = self.authenticate(req)
            self.client_header(req)
            route, args = api.find(req.method, segments)
            body = api.prepare(req, route)
            return route.func(req, acct, body, *args)

    def dav(self, req, rest):
        state = self.server.state
        drive = self.server.drive
        if req.method == "OPTIONS":
            with state.lock:
                return drive.options(req)
        with state.lock:
            acct = self.authenticate(req)
        path = drive.drive_path(rest)
        if req.method == "GET" and path == "" and "wait" in req.params:
            return drive.feed(req, acct)
        with state.lock:
            self.client_header(req)
            if req.method == "PROPFIND":
                return drive.propfind(req, acct, path)
            if req.method == "HEAD":
                return drive.head(req, acct, path)
        raise HttpError(405, "method_not_allowed")

    # -- faults

    def apply_fault(self, rule, req, reply):
        opts = rule.opts
        action = rule.action
        if action == "status":
            body = opts.get("body", {"error": "injected"})
            if "bodyBase64" in opts:
                data = base64.b64decode(opts["bodyBase64"])
                ctype = opts.get("contentType", "application/octet-stream")
            elif isinstance(body, str):
                data = body.encode("utf-8")
                ctype = opts.get("contentType", "text/plain; charset=utf-8")
            else:
                data = dumps(body).encode("utf-8")
                ctype = opts.get("contentType", "application/json")
            out = Reply(int(opts.get("status", 500)), data, ctype)
            for k, v in (opts.get("headers") or {}).items():
                out.set_header(k, v)
            return out
        if action == "drop":
            return None
        if action == "redirect":
            template = opts.get("location", REDIRECT_ROOT[:-1] + "{path}{query}")
            location = template.replace("{path}", req.raw_path).replace(
                "{query}", ("?" + req.query_text) if req.query_text else "").replace(
                "{port}", str(self.server.server_address[1]))
            return Reply(int(opts.get("status", 307)), b"", headers=[("Location", location)])
        if action == "header":
            name = opts["header"]
            mode = opts.get("mode", "wrong")
            current = reply.header(name)
            if mode == "remove":
                reply.set_header(name, None)
            elif mode == "set":
                reply.set_header(name, opts.get("value"))
            elif mode == "upper":
                reply.set_header(name, (current or "").upper())
            else:
                reply.set_header(name, wrong_value(current))
        return reply

    def drop(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- writing

    def send_reply(self, reply, method, rule=None):
        action = rule.action if rule else None
        opts = rule.opts if rule else {}
        stray = action == "stray"
        count_stray = stray and opts.get("countInLength", True)
        body = reply.body if reply.body is not None else b""
        length = reply.length
        if length is None:
            length = len(body)
        if count_stray:
            length += 1
        self.send_response(reply.status)
        for k, v in reply.headers:
            self.send_header(k, v)
        no_body = reply.status in (204, 304) or 100 <= reply.status < 200
        if not no_body:
            self.send_header("Content-Length", str(length))
        cut = action in ("cut", "oversizedFrame") or (stray and not count_stray)
        if reply.close or cut or self.close_connection:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if method == "HEAD" or no_body:
            return
        try:
            if reply.frames is not None:
                self.write_frames(reply, action, opts)
            else:
                data = body
                if action == "cut":
                    data = data[:int(opts.get("bytes", 0))]
                self.wfile.write(data)
            if stray:
                self.wfile.write(opts.get("byte", "x").encode("latin-1")[:1] or b"x")
            self.wfile.flush()
        except (ConnectionError, OSError):
            self.close_connection = True
            return
        if cut:
            hold = opts.get("hold", 0) if action == "cut" else 0
            if hold:
                # The connection stays open, silent, before it closes: a stalled server.
                time.sleep(hold)
            self.drop()

    def write_frames(self, reply, action, opts):
        limit_frames = int(opts.get("frames", 0)) if action == "cut" and "frames" in opts else None
        limit_bytes = int(opts["bytes"]) if action == "cut" and "bytes" in opts else None
        bad_index = int(opts.get("index", 0)) if action == "oversizedFrame" else None
        written = 0
        for i, (size, supply) in enumerate(reply.frames):
            if limit_frames is not None and i >= limit_frames:
                return
            if bad_index is not None and i == bad_index:
                self.wfile.write(int(opts.get("length", MAX_FRAME + 1)).to_bytes(4, "big"))
                return
            piece = size.to_bytes(4, "big") + supply()
            if limit_bytes is not None and written + len(piece) > limit_bytes:
                self.wfile.write(piece[:limit_bytes - written])
                return
            self.wfile.write(piece)
            written += len(piece)

    # -- control

    def control(self, method, name, query):
        state = self.server.state
        if self.client_address[0] not in ("127.0.0.1", "::1"):
            self.send_reply(error_reply(403, "forbidden", "control is loopback only"), method)
            return
        try:
            body, complete = self.reader.read_all(MAX_REQUEST_BODY)
            if not complete:
                raise HttpError(400, "bad_request", "body cut short")
            value = None
            if body.strip():
                try:
                    value, _ = parse_json(body)
                except JsonProblem as e:
                    raise HttpError(400, "bad_request", str(e))
            params = Request(self, method, name, query, _Headers({}), b"").params
            result = self.server.control.handle(method, name, params, value)
            reply = json_reply(result)
        except HttpError as e:
            reply = error_reply(e.status, e.code, e.detail)
        except Exception as e:
            traceback.print_exc()
            reply = error_reply(500, "internal", "%s: %s" % (type(e).__name__, e))
        self.send_reply(reply, method)


class _Headers:
    def __init__(self, lowered):
        self.lowered = lowered

    def get(self, name, default=None):
        return self.lowered.get(name.lower(), default)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, state, verbose=False, tls_context=None, plain=None):
        super().__init__(("127.0.0.1", port), Handler)
        self.state = state
        self.verbose = verbose
        self.tls_context = tls_context
        # The HTTPS server beside a plain one shares everything with it.
        self.api = plain.api if plain else Api(state)
        self.drive = plain.drive if plain else Drive(state)
        self.control = plain.control if plain else Control(state, self.drive)
        self.tls = None          # the HTTPS server beside this one
        self.tls_port = None

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls_context is not None:
            sock = self.tls_context.wrap_socket(sock, server_side=True,
                                                do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def make_server(port=0, data_dir=None, user="tester", password=None, verbose=False, tls=None):
    """The service; with `tls` = (certificate file, key file) also its HTTPS server in `.tls`,
    whose serve_forever runs in a thread of its own (started here)."""
    if password is None:
        password = secrets.token_hex(12)
    state = State(data_dir, user, password)
    server = Server(port, state, verbose)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(tls[0], tls[1])
        server.tls = Server(0, state, verbose, tls_context=context, plain=server)
        server.tls_port = server.tls.server_address[1]
        threading.Thread(target=server.tls.serve_forever, kwargs={"poll_interval": 0.2},
                         name="serve-tls", daemon=True).start()
    return server


def stop_server(server):
    """Wakes every waiting request and stops serving."""
    server.state.stop_event.set()
    with server.state.lock:
        server.state.cond.notify_all()
    for s in (server.tls, server):
        if s is not None:
            s.shutdown()
            s.server_close()

