"""The service's own digest, chunker and frame codec against the examples they must meet."""

import hashlib
import json
import random
import struct
import unittest

from vesk_service import codecs
from tests.support import ServiceTestCase

EMPTY = hashlib.sha256(b"").hexdigest()


def sha(text):
    return hashlib.sha256(text.encode("ascii")).hexdigest()


class WeaveDigestTest(unittest.TestCase):
    # Each case: the weave's path and the canonical text its digest is taken over, written out
    # by hand (ASCII only, keys sorted, lower-case \u escapes from U+007F up).
    CASES = [
        ("ascii/a b.txt", '{"drifts":[],"path":"ascii/a b.txt","size":0,"whole":"%s"}'),
        ("caf\u00e9", '{"drifts":[],"path":"caf\\u00e9","size":0,"whole":"%s"}'),
        ("face\U0001F600", '{"drifts":[],"path":"face\\ud83d\\ude00","size":0,"whole":"%s"}'),
        ("del\u007f", '{"drifts":[],"path":"del\\u007f","size":0,"whole":"%s"}'),
        ("tilde~", '{"drifts":[],"path":"tilde~","size":0,"whole":"%s"}'),
        ("\u540c\u6b65/\u6587\u4ef6",
         '{"drifts":[],"path":"\\u540c\\u6b65/\\u6587\\u4ef6","size":0,"whole":"%s"}'),
        ("c\b\t\n\f\r\x01\"\\",
         '{"drifts":[],"path":"c\\b\\t\\n\\f\\r\\u0001\\"\\\\","size":0,"whole":"%s"}'),
    ]

    def test_canonical_text_of_paths(self):
        for path, text in self.CASES:
            with self.subTest(path=path):
                weave = {"path": path, "size": 0, "whole": EMPTY, "drifts": []}
                self.assertEqual(codecs.weave_digest(weave), sha(text % EMPTY))

    def test_chunk_records_sorted_and_extra_members_ignored(self):
        d = "ab" * 32
        weave = {"path": "x", "size": 7, "whole": EMPTY, "note": "not digested",
                 "drifts": [{"digest": d, "bytes": 5, "plain_bytes": 7}]}
        text = '{"drifts":[{"bytes":5,"digest":"%s","plain_bytes":7}],"path":"x","size":7,' \
               '"whole":"%s"}' % (d, EMPTY)
        self.assertEqual(codecs.weave_digest(weave), sha(text))

    def test_no_digest_without_the_four_members(self):
        good = {"path": "x", "size": 0, "whole": EMPTY, "drifts": []}
        for bad in [dict(good, size=-1), dict(good, size=1.5), dict(good, size=True),
                    dict(good, path=3), dict(good, drifts={}),
                    {k: v for k, v in good.items() if k != "whole"}]:
            with self.subTest(bad=bad):
                self.assertIsNone(codecs.weave_digest(bad))


class ChunkerTest(unittest.TestCase):
    def test_gear_check_values(self):
        self.assertEqual(codecs.GEAR[0], 0x6E789E6AA1B965F4)
        self.assertEqual(codecs.GEAR[1], 0x06C45D188009454F)
        self.assertEqual(codecs.GEAR[255], 0xCBDC6D34B7C7534D)

    def test_cut_rule_bounds(self):
        self.assertEqual(codecs.split_chunks(b""), [])
        self.assertEqual(codecs.split_chunks(b"a" * 65536), [b"a" * 65536])
        zeros = codecs.split_chunks(bytes(2 * 1048576 + 10))
        self.assertEqual([len(c) for c in zeros], [1048576, 1048576, 10])

    def test_cuts_depend_only_on_content(self):
        data = random.Random(1).randbytes(1200000)
        chunks = codecs.split_chunks(data)
        self.assertEqual(b"".join(chunks), data)
        self.assertGreater(len(chunks), 2)
        self.assertTrue(all(65536 <= len(c) <= 1048576 for c in chunks[:-1]))
        # An insertion at the front changes only the chunks around it: the cuts realign.
        shifted = codecs.split_chunks(b"inserted" * 100 + data)
        self.assertEqual(shifted[-2:], chunks[-2:])
        self.assertNotEqual(shifted[0], chunks[0])


class FrameTest(unittest.TestCase):
    def test_encode_and_decode(self):
        frames = [b"", b"abc", b"\x00" * 5]
        body = struct.pack(">I", 0) + struct.pack(">I", 3) + b"abc" + struct.pack(">I", 5) + \
            b"\x00" * 5
        self.assertEqual(codecs.encode_frames(frames), body)
        self.assertEqual(codecs.decode_frames(body), (frames, None))

    def test_decode_stops_at_a_bad_frame_and_keeps_the_earlier_ones(self):
        good = struct.pack(">I", 2) + b"ok"
        cases = [
            (good + b"\x00\x00", "frame header cut short"),
            (good + struct.pack(">I", 9) + b"abc", "frame body cut short"),
            (good + struct.pack(">I", 1048577), "frame of 1048577 bytes exceeds 1048576"),
        ]
        for body, problem in cases:
            with self.subTest(problem=problem):
                self.assertEqual(codecs.decode_frames(body), ([b"ok"], problem))
        exact = struct.pack(">I", 1048576) + bytes(1048576)
        self.assertEqual(codecs.decode_frames(exact), ([bytes(1048576)], None))


class PostedWeaveIdTest(ServiceTestCase):
    def test_posted_weave_id_is_the_canonical_digest(self):
        data = "caf\u00e9 \U0001F600\u007f".encode()
        (digest,) = self.put_chunks(data)
        whole = hashlib.sha256(data).hexdigest()
        path = "d\u00e9j\u00e0/\U0001F600\u007f.txt"
        # The single post is the weave's text form: declared member order.
        body = '{"path":%s,"size":%d,"whole":"%s","drifts":[{"digest":"%s","bytes":%d}]}' % (
            json.dumps(path, ensure_ascii=False), len(data), whole, digest, len(data))
        r = self.api("POST", "weaves", body.encode())
        self.assertEqual(r.status, 200, r.body)
        text = '{"drifts":[{"bytes":%d,"digest":"%s"}],"path":"d\\u00e9j\\u00e0/\\ud83d\\ude00' \
               '\\u007f.txt","size":%d,"whole":"%s"}' % (len(data), digest, len(data), whole)
        self.assertEqual(r.json(), {"id": sha(text)})
        got = self.api("GET", "weaves/" + sha(text))
        self.assertEqual(got.status, 200)
        self.assertEqual(got.json()["id"], sha(text))
        self.assertEqual(got.json()["path"], path)


if __name__ == "__main__":
    unittest.main()
