"""A fresh in-process service per test and a small raw HTTP client for it."""

import base64
import gzip
import hashlib
import http.client
import json
import threading
import unittest

from vesk_service.http import make_server, stop_server

USER = "tester"
PASSWORD = "s3cret-pass"
API = "/api/vesk/v1/"


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers          # lower-case name -> value
        self.body = body

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        return self.headers.get(name.lower())


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def compact(value):
    """Compact JSON with members in byte order, as the engine writes request bodies."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


class ServiceTestCase(unittest.TestCase):
    def setUp(self):
        self.server = make_server(0, None, USER, PASSWORD)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def tearDown(self):
        stop_server(self.server)
        self.thread.join(5)

    # -- raw requests

    def request(self, method, path, body=b"", headers=None, auth=True, client=True):
        h = {}
        if auth:
            h["Authorization"] = basic(USER, PASSWORD) if auth is True else auth
        if client:
            h["X-Tavrin-Client"] = "1"
        h.update(headers or {})
        h = {k: v for k, v in h.items() if v is not None}
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            data = r.read()
            return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
        finally:
            conn.close()

    def api(self, method, path, value=None, gz=False, headers=None, **kw):
        h = dict(headers or {})
        body = b""
        if value is not None:
            body = value if isinstance(value, bytes) else compact(value)
            h.setdefault("Content-Type", "application/json")
            if gz:
                body = gzip.compress(body, 6)
                h.setdefault("Content-Encoding", "gzip")
        return self.request(method, API + path, body, h, **kw)

    def control(self, name, value=None, method="POST", expect=200):
        body = json.dumps(value).encode() if value is not None else b""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, "/_control/" + name, body=body,
                         headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            data = json.loads(r.read() or b"null")
        finally:
            conn.close()
        self.assertEqual(r.status, expect, data)
        return data

    # -- seeding helpers

    def personal_channel(self, cid="personal"):
        self.control("channels", {"channels": [{"id": cid, "cloud_path": "."}]})
        return cid

    def put_chunks(self, *chunks):
        return self.control("chunks", {"chunks": [base64.b64encode(c).decode() for c in chunks]})[
            "digests"]

    def post_weave_for(self, path, data):
        """Stores `data` as one chunk and posts its weave; returns the weave id."""
        (digest,) = self.put_chunks(data)
        weave = {"path": path, "size": len(data), "whole": hashlib.sha256(data).hexdigest(),
                 "drifts": [{"digest": digest, "bytes": len(data)}]}
        r = self.api("POST", "weaves", json.dumps(weave, separators=(",", ":")).encode())
        self.assertEqual(r.status, 200, r.body)
        return r.json()["id"]

    def current(self, channel, headers=None):
        r = self.api("GET", "current?channel=" + channel, headers=headers)
        self.assertEqual(r.status, 200, r.body)
        return r.json()

    def commit(self, channel, entries, parent, gz=True):
        return self.api("POST", "current", {"channel": channel, "entries": entries,
                                            "parent": parent}, gz=gz,
                        headers={"X-Vesk-Web-Queue": "1"})


def file_entry(path, weave_id, size, mtime=1):
    return {"kind": "file", "mtime_ns": mtime, "path": path, "size": size,
            "weave_digest": weave_id}


def dir_entry(path, mtime=1):
    return {"kind": "dir", "mtime_ns": mtime, "path": path, "size": 0, "weave_digest": None}
