"""Strict mode, the request log and injected faults."""

import gzip
import hashlib
import http.client
import json
import socket
import struct
import threading
import time
import unittest

from tests.support import API, ServiceTestCase, basic, compact, dir_entry, file_entry


class StrictTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.ch = self.personal_channel()

    def test_credentials(self):
        for auth, state in ((False, "missing"), (basic("tester", "nope"), "wrong"),
                            (basic("nobody", "s3cret-pass"), "wrong"), ("Bearer x", "malformed")):
            with self.subTest(state=state):
                r = self.api("GET", "channels", auth=auth)
                self.assertEqual((r.status, r.json()["error"]), (401, "unauthorized"))
                self.assertEqual(self.control("log", method="GET")["entries"][-1]["auth"], state)
        self.assertEqual(self.api("GET", "channels").status, 200)
        last = self.control("log", method="GET")["entries"][-1]
        self.assertEqual((last["auth"], last["user"]), ("ok", "tester"))
        # The log never holds the credentials themselves.
        self.assertIn(["Authorization", "Basic <redacted>"], last["headers"])

    def test_client_header_and_bodies(self):
        wid = self.post_weave_for("a", b"a")
        entries = [file_entry("a", wid, 1)]
        good = {"channel": self.ch, "entries": entries, "parent": None}
        cases = [
            ("no client header", dict(client=False), 400, "missing_client_header"),
            ("not compressed", dict(gz=False), 415, "bad_content_encoding"),
            ("wrong type", dict(headers={"Content-Type": "text/plain"}), 415,
             "unsupported_media_type"),
        ]
        for name, kw, status, code in cases:
            with self.subTest(name):
                gz = kw.pop("gz", True)
                r = self.api("POST", "current", good, gz=gz, **kw)
                self.assertEqual((r.status, r.json()["error"]), (status, code))
        unsorted = json.dumps({"parent": None, "channel": self.ch, "entries": entries},
                              separators=(",", ":")).encode()
        r = self.api("POST", "current", unsorted, gz=True)
        self.assertEqual((r.status, r.json()["error"]), (400, "key_order"))
        nested = json.dumps({"channel": self.ch, "entries": [
            {"path": "a", "kind": "file", "mtime_ns": 1, "size": 1, "weave_digest": wid}],
            "parent": None}, separators=(",", ":")).encode()
        self.assertEqual(self.api("POST", "current", nested, gz=True).json()["error"], "key_order")
        compressed_elsewhere = self.api("POST", "sound", {"digests": []}, gz=True)
        self.assertEqual(compressed_elsewhere.status, 415)
        dup = b'{"digests":[],"digests":[]}'
        self.assertEqual(self.api("POST", "sound", dup).status, 400)
        self.assertEqual(self.api("POST", "current", good, gz=True).status, 200)

    def test_single_weave_keeps_its_declared_order(self):
        (d,) = self.put_chunks(b"a")
        whole = hashlib.sha256(b"a").hexdigest()
        text_form = '{"path":"a","size":1,"whole":"%s","drifts":[{"digest":"%s","bytes":1}]}' % (
            whole, d)
        self.assertEqual(self.api("POST", "weaves", text_form.encode()).status, 200)
        sorted_form = compact(json.loads(text_form))
        self.assertEqual(self.api("POST", "weaves", sorted_form).json()["error"], "key_order")

    def test_lenient_mode(self):
        self.control("config", {"strict": False})
        r = self.api("POST", "current", {"parent": None, "channel": self.ch, "entries": []},
                     gz=False, client=False)
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(self.api("GET", "channels", auth=False).status, 401)

    def test_request_log_sizes(self):
        body = compact({"channel": self.ch, "entries": [], "parent": None})
        packed = gzip.compress(body)
        self.request("POST", API + "current?x=1", packed, {"Content-Type": "application/json",
                                                            "Content-Encoding": "gzip"})
        rec = self.control("log", method="GET")["entries"][-1]
        self.assertEqual((rec["method"], rec["path"], rec["query"]), ("POST", API + "current", "x=1"))
        self.assertEqual((rec["bodyBytes"], rec["decodedBytes"], rec["gzip"]),
                         (len(packed), len(body), True))
        self.assertEqual(rec["status"], 200)
        self.assertEqual(json.loads(rec["body"]), json.loads(body))
        since = rec["seq"]
        self.api("GET", "channels")
        later = self.control("log?since=%d" % since, method="GET")["entries"]
        self.assertEqual([e["path"] for e in later], [API + "channels"])
        self.assertEqual(self.control("log?path=*/channels", method="GET")["entries"][0]["path"],
                         API + "channels")


class FaultTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.ch = self.personal_channel()

    def fault(self, **rule):
        return self.control("faults", rule)["ids"][0]

    def raw(self, method, path, body=b"", headers=None):
        """Status and body read until the server closes; never fails on a cut reply."""
        h = {"Authorization": basic("tester", "s3cret-pass"), "X-Tavrin-Client": "1",
             "Content-Length": str(len(body)), "Host": "127.0.0.1", "Connection": "close"}
        h.update(headers or {})
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        try:
            req = "%s %s HTTP/1.1\r\n" % (method, path) + "".join(
                "%s: %s\r\n" % kv for kv in h.items()) + "\r\n"
            s.sendall(req.encode() + body)
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
        finally:
            s.close()
        head, _, rest = data.partition(b"\r\n\r\n")
        return head.decode(), rest

    def test_status_fires_n_times(self):
        self.fault(method="GET", path=API + "channels", action="status", status=502, times=2,
                   body={"error": "bad_gateway"})
        got = [self.api("GET", "channels").status for _ in range(3)]
        self.assertEqual(got, [502, 502, 200])
        rules = self.control("faults", method="GET")["rules"]
        self.assertEqual(rules[0]["fired"], 2)
        log = self.control("log", method="GET")["entries"]
        self.assertEqual([e["fault"] for e in log[-3:]], [rules[0]["id"]] * 2 + [None])

    def test_stale_reply_after_the_commit_took_effect(self):
        wid = self.post_weave_for("a", b"a")
        self.fault(method="POST", path=API + "current/attempts", action="drop", after=True)
        body = {"attempt": "t", "channel": self.ch, "entries": [file_entry("a", wid, 1)],
                "parent": None}
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.api("POST", "current/attempts", body, gz=True)
        r = self.api("POST", "current/attempts/t/resolve", {"channel": self.ch})
        self.assertEqual(r.json()["status"], "committed")

    def test_skip_then_status_with_headers(self):
        self.fault(method="GET", path="/api/dav/", action="status", status=503, skip=1,
                   headers={"Retry-After": "120"})
        h = {"X-Tavrin-DAV-Changes": "cursor-v1", "Accept": "application/json"}
        self.assertEqual(self.request("GET", "/api/dav/?wait=0", headers=h).status, 200)
        r = self.request("GET", "/api/dav/?wait=0", headers=h)
        self.assertEqual((r.status, r.header("Retry-After")), (503, "120"))

    def seed_pages(self):
        self.control("config", {"pageThreshold": 10})
        rid = self.control("listing", {"channel": self.ch, "entries": [dir_entry("d" * 100)]})["id"]
        return rid, API + "current/page?channel=%s&snapshot=%s&offset=0" % (self.ch, rid)

    def test_page_header_faults(self):
        rid, url = self.seed_pages()
        good = self.request("GET", url)
        digest = good.header("X-Vesk-Page-SHA256")
        for header, want in (("X-Vesk-Page-SHA256", digest[:-1] + ("1" if digest[-1] == "0" else "0")),
                             ("X-Vesk-Page-Offset", "1"),
                             ("ETag", '"%s"' % (rid[:-1] + ("1" if rid[-1] == "0" else "0")))):
            with self.subTest(header=header):
                self.fault(method="GET", path=API + "current/page", action="header", header=header)
                self.assertEqual(self.request("GET", url).header(header), want)
        self.fault(path=API + "current/page", action="header", header="X-Vesk-Page-SHA256",
                   mode="upper")
        self.assertEqual(self.request("GET", url).header("X-Vesk-Page-SHA256"), digest.upper())
        self.assertEqual(self.request("GET", url).header("X-Vesk-Page-SHA256"), digest)

    def test_cut_reply_after_bytes(self):
        rid, url = self.seed_pages()
        full = self.request("GET", url).body
        self.fault(path=API + "current/page", action="cut", bytes=7)
        head, body = self.raw("GET", url)
        self.assertIn("Content-Length: %d" % len(full), head)
        self.assertEqual(body, full[:7])

    def test_cut_reply_held_open_before_it_closes(self):
        rid, url = self.seed_pages()
        self.fault(path=API + "current/page", action="cut", bytes=7, hold=0.4)
        started = time.monotonic()
        head, body = self.raw("GET", url)
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        self.assertEqual(len(body), 7)
        self.control("faults", {"path": API + "current/page", "action": "cut", "hold": 61}, expect=400)

    def ebb_setup(self):
        digests = self.put_chunks(b"one", b"two", b"three")
        body = compact({"digests": digests})
        return digests, body

    def test_frame_faults(self):
        digests, body = self.ebb_setup()
        frames = b"".join(struct.pack(">I", len(x)) + x for x in (b"one", b"two", b"three"))
        headers = {"Content-Type": "application/json"}
        self.fault(path=API + "ebb", action="cut", frames=2)
        self.assertEqual(self.raw("POST", API + "ebb", body, headers)[1], frames[:7 + 7])
        self.fault(path=API + "ebb", action="stray")
        head, got = self.raw("POST", API + "ebb", body, headers)
        self.assertEqual(got, frames + b"x")
        self.assertIn("Content-Length: %d" % (len(frames) + 1), head)
        self.fault(path=API + "ebb", action="oversizedFrame", index=1)
        self.assertEqual(self.raw("POST", API + "ebb", body, headers)[1],
                         frames[:7] + struct.pack(">I", 1048577))

    def test_delay_and_redirect(self):
        self.fault(path=API + "channels", action="delay", seconds=0.01)
        self.assertEqual(self.api("GET", "channels").status, 200)
        self.fault(path=API + "channels", action="redirect")
        r = self.api("GET", "channels")
        self.assertEqual((r.status, r.header("Location")), (307, "/_r" + API + "channels"))
        # Following without the credentials shows in the log as a refused, redirected request.
        follow = self.request("GET", r.header("Location"), auth=False)
        self.assertEqual(follow.status, 401)
        rec = self.control("log", method="GET")["entries"][-1]
        self.assertEqual((rec["redirected"], rec["auth"]), (True, "missing"))
        self.assertEqual(self.request("GET", r.header("Location")).status, 200)

    def test_held_request_is_let_go(self):
        # A request under a long delay is served as soon as its rule is released, cleared or the
        # service reset; a release of another rule leaves it waiting.
        for name, let_go in (("released by id", lambda rid: self.control("faults/release", {"ids": [rid]})),
                             ("all released", lambda rid: self.control("faults/release", {})),
                             ("cleared", lambda rid: self.control("faults/clear", {})),
                             ("reset", lambda rid: self.control("reset", {}))):
            with self.subTest(name):
                self.control("reset", {})
                rid = self.fault(path=API + "channels", action="delay", seconds=60)
                other = self.fault(path=API + "nothing", action="delay", seconds=60)
                got = []
                held = threading.Thread(target=lambda: got.append(self.api("GET", "channels").status))
                held.start()
                while not self.control("log?path=" + API + "channels", method="GET")["entries"]:
                    time.sleep(0.01)
                self.assertEqual(self.control("faults/release", {"ids": [other]}), {"released": [other]})
                held.join(0.2)
                self.assertTrue(held.is_alive())
                let_go(rid)
                held.join(30)
                self.assertFalse(held.is_alive())
                self.assertEqual(got, [200])
        self.assertEqual(self.control("faults/release", {"ids": "1"}, expect=400)["error"], "bad_request")

    def test_bad_rules_are_refused(self):
        self.assertEqual(self.control("faults", {"action": "explode"}, expect=400)["error"],
                         "bad_request")
        self.control("faults", {"action": "drop"})
        self.control("faults/clear", {})
        self.assertEqual(self.control("faults", method="GET"), {"rules": []})


if __name__ == "__main__":
    unittest.main()
