"""Channels, the current listing, its pages, commits, attempts and the directory calls."""

import gzip
import hashlib
import json
import unittest

from vesk_service import codecs
from tests.support import ServiceTestCase, compact, dir_entry, file_entry

FLAGS = {"snapshotPages": 1, "snapshotAttempts": 1, "emptyDirectoryDeletes": 1,
         "directoryTreeDeletes": 1, "directoryRecreations": 1, "directoryExchanges": 1,
         "crossParentDirectoryExchanges": 1}


class ChannelsTest(ServiceTestCase):
    def test_personal_channel_is_created_once(self):
        self.assertEqual(self.api("GET", "channels").json(), [])
        body = {"cloud_path": ".", "local_label": "我的文件"}
        first = self.api("POST", "channels", body)
        self.assertEqual(first.status, 200)
        made = first.json()
        self.assertEqual((made["cloud_path"], made["encrypted"], made["kdfSalt"]), (".", False, None))
        self.assertIsInstance(made["id"], str)
        self.assertEqual(self.api("POST", "channels", body).json(), made)
        self.assertEqual(self.api("GET", "channels").json(), [made])

    def test_integer_and_duplicate_and_encrypted_channels(self):
        self.control("channels", {"channels": [{"id": 42, "cloud_path": "."},
                                               {"id": "42", "cloud_path": "other"},
                                               {"id": "vault", "cloud_path": "v", "encrypted": True}]})
        listed = self.api("GET", "channels").json()
        self.assertEqual([c["id"] for c in listed], [42, "42", "vault"])
        self.assertIsInstance(listed[2]["kdfSalt"], str)
        # The listing names the channel exactly as asked, as a string.
        self.assertEqual(self.current("42")["channel"], "42")
        self.assertEqual(self.api("GET", "current?channel=43").status, 404)


class CurrentTest(ServiceTestCase):
    def test_empty_channel(self):
        ch = self.personal_channel()
        r = self.api("GET", "current?channel=" + ch, headers={"If-None-Match": '"%s"' % ("0" * 64)})
        self.assertEqual(r.status, 200)
        self.assertIsNone(r.header("ETag"))
        obj = r.json()
        self.assertEqual((obj["channel"], obj["id"], obj["entries"]), (ch, None, []))
        for k, v in FLAGS.items():
            self.assertEqual(obj[k], v)

    def test_revision_check_and_web_queue(self):
        ch = self.personal_channel()
        wid = self.post_weave_for("a.txt", b"hello")
        r = self.commit(ch, [file_entry("a.txt", wid, 5)], None)
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.header("X-Vesk-Web-Queue"), "idle/0")
        rid = r.json()["id"]
        self.assertRegex(rid, "^[0-9a-f]{64}$")
        got = self.api("GET", "current?channel=" + ch, headers={"X-Vesk-Web-Queue": "1"})
        self.assertEqual(got.header("ETag"), '"%s"' % rid)
        self.assertEqual(got.header("X-Vesk-Web-Queue"), "idle/0")
        self.assertEqual(got.json()["entries"], [file_entry("a.txt", wid, 5)])
        same = self.api("GET", "current?channel=" + ch, headers={"If-None-Match": '"%s"' % rid})
        self.assertEqual((same.status, same.body), (304, b""))
        other = self.api("GET", "current?channel=" + ch, headers={"If-None-Match": '"%s"' % ("1" * 64)})
        self.assertEqual(other.status, 200)
        self.assertIsNone(self.api("GET", "current?channel=" + ch).header("X-Vesk-Web-Queue"))
        self.control("config", {"webQueue": "pending/3"})
        self.assertEqual(self.commit(ch, [], rid).header("X-Vesk-Web-Queue"), "pending/3")

    def test_flags_follow_capabilities(self):
        ch = self.personal_channel()
        self.control("capabilities", {"channel": ch, "snapshotAttempts": None,
                                      "directoryExchanges": "1"})
        obj = self.current(ch)
        self.assertNotIn("snapshotAttempts", obj)
        self.assertEqual(obj["directoryExchanges"], "1")
        self.assertEqual(self.control("capabilities", {"bogus": 1}, expect=400)["error"], "bad_request")


class InjectedListingTest(ServiceTestCase):
    def test_odd_injected_entries_are_served_as_given(self):
        ch = self.personal_channel()
        odd = [{"path": ["not", "text"], "kind": "file"}, "not an object",
               {"path": "x", "kind": "File", "weave_digest": ["a"], "size": -1},
               {"path": "x/y", "kind": "dir", "weave": {"whole": 5}}]
        rid = self.control("listing", {"channel": ch, "entries": odd})["id"]
        obj = self.current(ch, headers={"X-Vesk-Drive-Types": "1", "X-Vesk-Directory-Protocol": "2"})
        self.assertEqual((obj["id"], obj["entries"]), (rid, odd))
        self.assertEqual(obj["driveTypeConflicts"], [])
        self.assertEqual(self.request("PROPFIND", "/api/dav/x/y", headers={"Depth": "0"}).status, 207)
        wid = self.post_weave_for("a", b"a")
        r = self.commit(ch, [file_entry("a", wid, 1)], rid)
        self.assertEqual(r.status, 200, r.body)
        exchange = self.api("POST", "current/exchange-directories",
                            {"base": r.json()["id"], "channel": ch, "paths": ["a", "b"]},
                            headers={"X-Vesk-Directory-Protocol": "2"})
        self.assertEqual(exchange.json(), {"state": "unconfirmed"})


class PagedListingTest(ServiceTestCase):
    def seed_text(self, ch, total, char_at=None):
        """A listing whose entry-array text is exactly `total` bytes; with `char_at`, an "é"
        starts at that byte offset."""
        def text_of(name):
            return compact([dir_entry(name)]).decode()
        base = len(text_of("").encode())
        name = "a" * (total - base)
        if char_at is not None:
            start = text_of("").index('"path":"') + len('"path":"')
            lead = char_at - start
            name = "a" * lead + "\u00e9" + "a" * (total - base - lead - 2)
        text = text_of(name)
        self.assertEqual(len(text.encode()), total)
        rid = self.control("listing", {"channel": ch, "text": text})["id"]
        return rid, text.encode()

    def page(self, ch, rid, offset):
        return self.api("GET", "current/page?channel=%s&snapshot=%s&offset=%d" % (ch, rid, offset))

    def test_descriptor_and_page_bytes_and_headers(self):
        ch = self.personal_channel()
        self.control("config", {"pageThreshold": 1000})
        rid, text = self.seed_text(ch, 524288 + 100, char_at=524287)
        desc = self.current(ch, headers={"X-Vesk-Snapshot-Pages": "1"})
        self.assertNotIn("entries", desc)
        self.assertEqual(desc["entriesBytes"], len(text))
        self.assertEqual((desc["id"], desc["channel"]), (rid, ch))
        for k, v in FLAGS.items():
            self.assertEqual(desc[k], v)
        first = self.page(ch, rid, 0)
        second = self.page(ch, rid, 524288)
        for r, offset, size in ((first, 0, 524288), (second, 524288, 100)):
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("ETag"), '"%s"' % rid)
            self.assertEqual(r.header("X-Vesk-Page-Offset"), str(offset))
            self.assertEqual(r.header("X-Vesk-Entry-Bytes"), str(len(text)))
            self.assertEqual(r.header("Content-Length"), str(size))
            self.assertEqual(r.header("X-Vesk-Page-SHA256"), hashlib.sha256(r.body).hexdigest())
            self.assertEqual(r.body, text[offset:offset + size])
        self.assertEqual(first.body[-1:], "\u00e9".encode()[:1])   # a boundary inside a character
        self.assertEqual(self.page(ch, rid, len(text)).status, 400)
        self.assertEqual(self.page(ch, "f" * 64, 0).status, 404)
        # Without the announcement, or with pages off, the same revision comes inline, byte for byte.
        inline = self.api("GET", "current?channel=" + ch)
        self.assertIn(b'"entries":' + text + b"}", inline.body)
        self.control("capabilities", {"snapshotPages": None})
        self.assertIn("entries", self.current(ch, headers={"X-Vesk-Snapshot-Pages": "1"}))

    def test_exact_page_length_and_old_snapshot_stays_readable(self):
        ch = self.personal_channel()
        self.control("config", {"pageThreshold": 10})
        rid, text = self.seed_text(ch, 524288)
        self.assertEqual(self.page(ch, rid, 0).body, text)
        self.control("listing", {"channel": ch, "entries": []})
        r = self.page(ch, rid, 0)
        self.assertEqual((r.status, r.body), (200, text))

    def test_page_support_probe(self):
        ch = self.personal_channel()
        self.assertEqual(self.api("GET", "current/page-support?channel=" + ch).json(),
                         {"snapshotPages": 1})
        self.control("capabilities", {"snapshotPages": 0})
        self.assertEqual(self.api("GET", "current/page-support?channel=" + ch).status, 404)
        self.control("config", {"pageSupportOffStatus": 405})
        self.assertEqual(self.api("GET", "current/page-support?channel=" + ch).status, 405)


class CommitTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.ch = self.personal_channel()
        self.wid = self.post_weave_for("a.txt", b"hello")
        self.entries = [file_entry("a.txt", self.wid, 5)]

    def attempt(self, token, parent, entries=None, **extra):
        body = {"attempt": token, "channel": self.ch, "parent": parent}
        if "entryPages" not in extra:
            body["entries"] = self.entries if entries is None else entries
        body.update(extra)
        return self.api("POST", "current/attempts", body, gz=True)

    def resolve(self, token):
        return self.api("POST", "current/attempts/%s/resolve" % token, {"channel": self.ch})

    def test_stale_direct_commit(self):
        first = self.commit(self.ch, self.entries, None).json()["id"]
        for parent in (None, "0" * 64):
            r = self.commit(self.ch, [], parent)
            self.assertEqual((r.status, r.json()["error"]), (409, "stale_current"))
        self.assertEqual(self.current(self.ch)["id"], first)

    def test_control_files_with_an_expected_current(self):
        self.control("files", {"channel": self.ch, "expectCurrent": "0" * 64, "files": [{"path": "x"}]}, expect=409)
        first = self.control("files", {"channel": self.ch, "expectCurrent": None, "files": [{"path": "x"}]})["id"]
        self.control("files", {"channel": self.ch, "expectCurrent": None, "remove": ["x"]}, expect=409)
        second = self.control("files", {"channel": self.ch, "expectCurrent": first, "remove": ["x"]})["id"]
        self.assertEqual((self.current(self.ch)["id"], self.current(self.ch)["entries"]), (second, []))

    def test_stale_attempt_is_cancelled_for_good(self):
        first = self.commit(self.ch, self.entries, None).json()["id"]
        stale = self.attempt("t1", None)
        self.assertEqual((stale.status, stale.json()["error"]), (409, "stale_current"))
        self.assertEqual(self.resolve("t1").json(), {"status": "cancelled"})
        again = self.attempt("t1", first)
        self.assertEqual((again.status, again.json()["error"]), (409, "attempt_closed"))
        self.assertEqual(self.current(self.ch)["id"], first)

    def test_resolve_of_an_unknown_attempt_closes_it(self):
        token = "ab" * 32
        r = self.resolve(token)
        self.assertEqual((r.status, r.json()), (200, {"status": "cancelled"}))
        self.assertEqual(self.resolve(token).json(), {"status": "cancelled"})
        page = self.api("PUT", "current/attempts/%s/pages/0?channel=%s" % (token, self.ch),
                        compact(self.entries), gz=True)
        self.assertEqual((page.status, page.json()["error"]), (409, "attempt_closed"))
        commit = self.attempt(token, None)
        self.assertEqual((commit.status, commit.json()["error"]), (409, "attempt_closed"))
        self.assertIsNone(self.current(self.ch)["id"])
        # Also for a channel the service does not know: the answer never stops the client.
        r = self.api("POST", "current/attempts/%s/resolve" % token, {"channel": "nowhere"})
        self.assertEqual(r.json(), {"status": "cancelled"})

    def test_committed_attempt_is_idempotent_and_resolves(self):
        r = self.attempt("t2", None, deleteEmptyDirectories=["gone"], recreateDirectories=["again"])
        self.assertEqual(r.status, 200, r.body)
        rid = r.json()["id"]
        self.assertEqual(self.attempt("t2", None).json(), {"id": rid})
        self.assertEqual(self.resolve("t2").json(), {"status": "committed", "id": rid})
        rev = self.control("revision?channel=" + self.ch, method="GET")
        self.assertEqual(rev["deleteEmptyDirectories"], ["gone"])
        self.assertEqual(rev["recreateDirectories"], ["again"])
        self.assertEqual(rev["attempt"], "t2")

    def test_paged_attempt(self):
        token = "cd" * 32
        pages = [[dir_entry("d")], [file_entry("d/a.txt", self.wid, 5)]]
        digests = []
        for n, page in enumerate(pages):
            text = compact(page)
            r = self.api("PUT", "current/attempts/%s/pages/%d?channel=%s" % (token, n, self.ch),
                         text, gz=True)
            self.assertEqual(r.json(), {"sha256": hashlib.sha256(text).hexdigest()})
            digests.append(r.json()["sha256"])
        wrong = self.attempt(token, None, entryPages=[digests[0], "0" * 64])
        self.assertEqual((wrong.status, wrong.json()["error"]), (400, "digest_mismatch"))
        short = self.attempt(token, None, entryPages=digests[:1])
        self.assertEqual(short.status, 400)
        ok = self.attempt(token, None, entryPages=digests)
        self.assertEqual(ok.status, 200, ok.body)
        self.assertEqual(self.current(self.ch)["entries"], pages[0] + pages[1])

    def test_page_limits(self):
        url = "current/attempts/%s/pages/0?channel=%s" % ("ef" * 32, self.ch)
        big = compact([dir_entry("x" * 524288)])
        self.assertEqual(self.api("PUT", url, big, gz=True).status, 413)
        self.assertEqual(self.api("PUT", url, {"not": "array"}, gz=True).status, 400)

    def test_commit_validation(self):
        bad = [
            [file_entry("a.txt", self.wid, 5), file_entry("a.txt", self.wid, 5)],
            [file_entry("a.txt", "0" * 64, 5)],
            [dict(dir_entry("d"), kind="Dir")],
            [dir_entry("/abs")], [dir_entry("a/../b")], [dir_entry("a//b")], [dir_entry("")],
            [dict(dir_entry("d"), size=-1)],
        ]
        for entries in bad:
            with self.subTest(entries=entries):
                r = self.commit(self.ch, entries, None)
                self.assertEqual((r.status, r.json()["error"]), (400, "bad_entries"))
        self.control("config", {"validateCommits": False})
        self.assertEqual(self.commit(self.ch, bad[2], None).status, 200)

    def test_inline_and_pages_together_are_refused(self):
        r = self.attempt("t3", None, entryPages=[])
        r2 = self.api("POST", "current/attempts", {"attempt": "t3", "channel": self.ch,
                                                   "entries": [], "entryPages": [],
                                                   "parent": None}, gz=True)
        self.assertEqual(r2.status, 400)
        self.assertEqual(r.status, 400)   # a paged commit names at least one page
        empty_list = self.attempt("t4", None, deleteEmptyDirectories=[])
        self.assertEqual(empty_list.status, 400)


class DirectoryCallsTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.ch = self.personal_channel()

    def history(self, parent, paths):
        return self.api("POST", "current/directory-history",
                        {"channel": self.ch, "parent": parent, "paths": paths})

    def test_retired_directories(self):
        r1 = self.control("files", {"channel": self.ch, "dirs": ["old", "kept", "back"]})["id"]
        r2 = self.control("files", {"channel": self.ch, "remove": ["old", "back"]})["id"]
        r3 = self.control("listing", {"channel": self.ch, "parent": r2,
                                      "entries": [dir_entry("kept")]})["id"]
        self.assertEqual(self.history(r3, ["old", "kept", "never", "back"]).json(),
                         {"retired": ["old", "back"]})
        r4 = self.control("listing", {"channel": self.ch, "entries": [dir_entry("kept")],
                                      "recreateDirectories": ["back"]})["id"]
        self.assertEqual(self.history(r4, ["old", "back"]).json(), {"retired": ["old"]})
        self.assertEqual(self.history(None, ["old"]).json(), {"retired": []})
        self.assertEqual(self.history(r1, ["x"] * 401).status, 400)
        self.assertEqual(self.history("9" * 64, ["old"]).status, 404)

    def exchange(self, base, paths, protocol="2"):
        return self.api("POST", "current/exchange-directories",
                        {"base": base, "channel": self.ch, "paths": paths},
                        headers={"X-Vesk-Directory-Protocol": protocol})

    def test_exchange_applies_with_new_weaves(self):
        seeded = self.control("files", {"channel": self.ch, "files": [
            {"path": "a/x.txt", "text": "from a"}, {"path": "b/y.txt", "text": "from b"},
            {"path": "c.txt", "text": "stays"}]})
        base = seeded["id"]
        self.assertEqual(self.exchange(base, ["a", "b"], protocol=None).status, 400)
        r = self.exchange(base, ["a", "b"])
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.json()["state"], "applied")
        head = r.json()["head"]
        listing = self.current(self.ch, headers={"X-Vesk-Directory-Protocol": "2",
                                                 "X-Vesk-Directory-Base": base})
        self.assertEqual(listing["id"], head)
        self.assertEqual(listing["directoryExchange"], {"base": base, "head": head,
                                                        "paths": ["a", "b"]})
        by_path = {e["path"]: e for e in listing["entries"]}
        self.assertEqual(sorted(by_path), ["a", "a/y.txt", "b", "b/x.txt", "c.txt"])
        moved = self.api("GET", "weaves/" + by_path["b/x.txt"]["weave_digest"]).json()
        self.assertEqual(moved["path"], "b/x.txt")
        self.assertEqual(moved["whole"], seeded["files"]["a/x.txt"]["whole"])
        # The moved file's id is the digest of its new form, as every client recomputes it.
        del moved["id"]
        self.assertEqual(codecs.weave_digest(moved), by_path["b/x.txt"]["weave_digest"])
        self.assertEqual(by_path["c.txt"]["weave_digest"], seeded["files"]["c.txt"]["weave"])
        # Another base, or no matching base header: no exchange member.
        self.assertNotIn("directoryExchange", self.current(
            self.ch, headers={"X-Vesk-Directory-Protocol": "2", "X-Vesk-Directory-Base": head}))
        self.assertNotIn("directoryExchange", self.current(self.ch))

    def test_exchange_refusals(self):
        base = self.control("files", {"channel": self.ch, "dirs": ["a", "p/b"],
                                      "files": [{"path": "f.txt", "text": "x"}]})["id"]
        cases = [("0" * 64, ["a", "p"], "apply_prior"), (base, ["a", "f.txt"], "unconfirmed"),
                 (base, ["a", "a"], "unconfirmed"), (base, ["p", "p/b"], "unconfirmed")]
        for b, paths, want in cases:
            with self.subTest(paths=paths):
                self.assertEqual(self.exchange(b, paths).json(), {"state": want})
        self.control("capabilities", {"crossParentDirectoryExchanges": None})
        self.assertEqual(self.exchange(base, ["a", "p/b"]).json(), {"state": "unconfirmed"})
        self.control("capabilities", {"crossParentDirectoryExchanges": 1})
        self.assertEqual(self.exchange(base, ["a", "p/b"]).json()["state"], "applied")

    def test_move_control_commits_a_confirmed_move(self):
        first = self.control("files", {"channel": self.ch, "files": [
            {"path": "old/x.txt", "text": "x"}, {"path": "keep.txt", "text": "k"}]})
        moved = self.control("move", {"channel": self.ch, "from": "old", "to": "new"})
        self.assertEqual(moved["parent"], first["id"])
        listing = self.current(self.ch, headers={"X-Vesk-Directory-Protocol": "2"})
        self.assertEqual(listing["directoryMove"], {"from": "old", "to": "new"})
        by_path = {e["path"]: e for e in listing["entries"]}
        self.assertEqual(sorted(by_path), ["keep.txt", "new", "new/x.txt"])
        weave = self.api("GET", "weaves/" + by_path["new/x.txt"]["weave_digest"]).json()
        self.assertEqual(weave["path"], "new/x.txt")
        self.assertEqual(weave["whole"], first["files"]["old/x.txt"]["whole"])
        for bad in ({"from": "keep.txt", "to": "k2"}, {"from": "old", "to": "old/in"},
                    {"from": "gone", "to": "n"}):
            with self.subTest(bad=bad):
                self.control("move", dict(bad, channel=self.ch), expect=400)

    def test_directory_move_is_reported(self):
        first = self.control("files", {"channel": self.ch, "files": [
            {"path": "old/x.txt", "text": "x"}, {"path": "old/s/y.txt", "text": "y"},
            {"path": "keep.txt", "text": "k"}]})
        entries = self.current(self.ch)["entries"]
        moved_x = self.post_weave_for("new/x.txt", b"x")
        moved_y = self.post_weave_for("new/s/y.txt", b"y")
        renamed = []
        for e in entries:
            e = dict(e)
            if codecs.under(e["path"], "old"):
                e["path"] = "new" + e["path"][3:]
                if e["kind"] == "file":
                    e["weave_digest"] = moved_x if e["path"].endswith("x.txt") else moved_y
            renamed.append(e)
        renamed.sort(key=lambda e: e["path"])
        r = self.commit(self.ch, renamed, first["id"])
        self.assertEqual(r.status, 200, r.body)
        listing = self.current(self.ch, headers={"X-Vesk-Directory-Protocol": "2"})
        self.assertEqual(listing["directoryMove"], {"from": "old", "to": "new"})
        self.assertEqual(listing["parent"], first["id"])
        self.assertNotIn("directoryMove", self.current(self.ch))
        # An edit besides the rename is no pure move.
        edited = [e for e in renamed if e["path"] != "keep.txt"]
        r2 = self.commit(self.ch, edited, r.json()["id"])
        self.assertNotIn("directoryMove",
                         self.current(self.ch, headers={"X-Vesk-Directory-Protocol": "2"}))
        self.assertEqual(r2.status, 200)

    def test_drive_type_conflicts(self):
        self.control("listing", {"channel": self.ch, "entries": [
            file_entry("a", "1" * 64, 3), file_entry("a/x", "2" * 64, 1)]})
        obj = self.current(self.ch, headers={"X-Vesk-Drive-Types": "1"})
        self.assertEqual(obj["driveTypeConflicts"], ["a"])
        self.assertNotIn("driveTypeConflicts", self.current(self.ch))


if __name__ == "__main__":
    unittest.main()
