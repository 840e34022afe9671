"""Chunk presence, uploads, the framed download and the weave store."""

import gzip
import hashlib
import json
import struct
import unittest

from tests.support import ServiceTestCase, compact


def frame(data):
    return struct.pack(">I", len(data)) + data


def digest(data):
    return hashlib.sha256(data).hexdigest()


class ChunkTest(ServiceTestCase):
    def batch(self, body):
        return self.api("PUT", "drifts/batch", body, headers={"Content-Type": "application/octet-stream"})

    def ebb(self, digests):
        return self.api("POST", "ebb", {"digests": digests})

    def test_batch_upload_frames_and_framed_download(self):
        big = bytes(range(256)) * 4096          # exactly 1 MiB
        r = self.batch(frame(b"abc") + frame(b"") + frame(big))
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.json(), {"received": [
            {"digest": digest(b"abc"), "bytes": 3}, {"digest": digest(b""), "bytes": 0},
            {"digest": digest(big), "bytes": 1048576}]})
        down = self.ebb([digest(b"abc"), digest(b""), digest(b"abc"), digest(big)])
        self.assertEqual(down.status, 200)
        self.assertEqual(down.header("Content-Type"), "application/octet-stream")
        self.assertEqual(down.body, frame(b"abc") + frame(b"") + frame(b"abc") + frame(big))
        self.assertEqual(self.batch(b"").json(), {"received": []})

    def test_presence_in_request_order(self):
        self.batch(frame(b"held"))
        asked = [digest(b"x"), digest(b"held"), digest(b"y")]
        self.assertEqual(self.api("POST", "sound", {"digests": asked}).json(),
                         {"missing": [digest(b"x"), digest(b"y")]})
        self.assertEqual(self.api("POST", "sound", {"digests": ["0" * 64] * 10001}).status, 413)
        self.assertEqual(self.api("POST", "sound", {"digests": ["0" * 64] * 10000}).status, 200)

    def test_missing_chunk_fails_before_any_frame(self):
        self.batch(frame(b"held"))
        r = self.ebb([digest(b"held"), digest(b"absent")])
        self.assertEqual((r.status, r.json()["error"]), (404, "missing_drift"))
        self.assertEqual(self.ebb([digest(b"held")] * 10001).status, 413)

    def test_batch_limits_keep_what_arrived(self):
        over = self.batch(b"\x00" * (6291456 + 1))
        self.assertEqual(over.status, 413)
        body = frame(b"first") + struct.pack(">I", 1048577) + b"zz"
        r = self.batch(body)
        self.assertEqual((r.status, r.json()["error"]), (400, "bad_frames"))
        self.assertEqual(self.api("POST", "sound", {"digests": [digest(b"first")]}).json(),
                         {"missing": []})
        exact = frame(bytes(1048576)) * 5 + frame(bytes(1048576 - 24))
        self.assertEqual(len(exact), 6291456)
        self.assertEqual(self.batch(exact).status, 200)

    def test_single_chunk_upload(self):
        ok = self.api("PUT", "drifts/" + digest(b"one"), b"one",
                      headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(ok.status, 200)
        wrong = self.api("PUT", "drifts/" + digest(b"two"), b"one",
                         headers={"Content-Type": "application/octet-stream"})
        self.assertEqual((wrong.status, wrong.json()["error"]), (400, "digest_mismatch"))
        upper = self.api("PUT", "drifts/" + digest(b"one").upper(), b"one",
                         headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(upper.status, 400)
        big = bytes(1048577)
        self.assertEqual(self.api("PUT", "drifts/" + digest(big), big,
                                  headers={"Content-Type": "application/octet-stream"}).status, 413)


class WeaveTest(ServiceTestCase):
    def weave(self, path, data):
        (d,) = self.put_chunks(data)
        return {"drifts": [{"bytes": len(data), "digest": d}], "path": path, "size": len(data),
                "whole": digest(data)}

    def test_batch_store_and_fetch(self):
        weaves = [self.weave("a", b"aa"), self.weave("b", b"bbb")]
        r = self.api("POST", "weaves/batch", {"weaves": weaves}, gz=True)
        self.assertEqual(r.status, 200, r.body)
        ids = r.json()["ids"]
        self.assertEqual(len(ids), 2)
        got = self.api("POST", "weaves/get", {"ids": [ids[1], "0" * 64, ids[0]]}).json()
        self.assertEqual([w["id"] for w in got["weaves"]], [ids[1], ids[0]])
        self.assertEqual(got["weaves"][0]["path"], "b")
        self.assertEqual(self.api("GET", "weaves/" + "0" * 64).status, 404)
        self.assertEqual(self.api("POST", "weaves/get", {"ids": ["0" * 64] * 401}).status, 413)

    def test_refused_weaves(self):
        good = self.weave("a", b"aa")
        cases = [
            dict(good, size=3),                                            # size mismatch
            dict(good, drifts=[{"bytes": 2, "digest": "g" * 64}]),         # bad digest
            dict(good, drifts=[{"bytes": 2, "digest": digest(b"zz")}]),    # chunk not held
            dict(good, whole="short"),
        ]
        for w in cases:
            with self.subTest(weave=w):
                r = self.api("POST", "weaves/batch", {"weaves": [good, w]}, gz=True)
                self.assertEqual(r.status, 400, r.body)
        # Nothing of a refused batch is stored.
        self.assertEqual(self.api("POST", "weaves/get", {"ids": []}).json(), {"weaves": []})

    def test_plain_bytes_size_the_weave(self):
        (d1,) = self.put_chunks(b"x" * 10)
        w = {"drifts": [{"bytes": 10, "digest": d1, "plain_bytes": 7}], "path": "p", "size": 7,
             "whole": "0" * 64}
        self.assertEqual(self.api("POST", "weaves/batch", {"weaves": [w]}, gz=True).status, 200)

    def test_batch_limits(self):
        w = self.weave("a", b"aa")
        self.assertEqual(self.api("POST", "weaves/batch", {"weaves": [w] * 401}, gz=True).status, 413)
        fat = dict(w, note="n" * 600000)
        self.assertEqual(self.api("POST", "weaves/batch", {"weaves": [fat]}, gz=True).status, 200)
        self.assertEqual(self.api("POST", "weaves/batch", {"weaves": [fat, w]}, gz=True).status, 413)


if __name__ == "__main__":
    unittest.main()
