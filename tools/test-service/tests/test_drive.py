"""The web-drive side: item lookups, the OPTIONS probe and the change feed."""

import hashlib
import threading
import unittest
import xml.etree.ElementTree as ET

from tests.support import ServiceTestCase

DAV = "{DAV:}"


class DriveTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.ch = self.personal_channel()
        self.seeded = self.control("files", {"channel": self.ch, "files": [
            {"path": "docs/a b.txt", "text": "hello"}]})

    def propfind(self, path, **kw):
        return self.request("PROPFIND", "/api/dav/" + path, headers={"Depth": "0"}, **kw)

    def test_propfind_tells_collections_from_files(self):
        folder = self.propfind("docs")
        self.assertEqual(folder.status, 207)
        root = ET.fromstring(folder.body)
        self.assertEqual(root.tag, DAV + "multistatus")
        responses = root.findall(DAV + "response")
        self.assertEqual(len(responses), 1)
        status = responses[0].find(DAV + "propstat/" + DAV + "status").text
        self.assertEqual(status, "HTTP/1.1 200 OK")
        rt = responses[0].find(DAV + "propstat/" + DAV + "prop/" + DAV + "resourcetype")
        self.assertIsNotNone(rt.find(DAV + "collection"))
        file_rt = ET.fromstring(self.propfind("docs/a%20b.txt").body).find(
            DAV + "response/" + DAV + "propstat/" + DAV + "prop/" + DAV + "resourcetype")
        self.assertIsNone(file_rt.find(DAV + "collection"))
        self.assertEqual(self.propfind("").status, 207)
        self.assertEqual(self.propfind("nothing").status, 404)
        self.assertEqual(self.propfind("docs", auth=False).status, 401)

    def test_head_gives_size_and_digest(self):
        r = self.request("HEAD", "/api/dav/docs/a%20b.txt")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Length"), "5")
        self.assertEqual(r.header("X-Content-SHA256"), hashlib.sha256(b"hello").hexdigest())
        self.assertEqual(self.request("HEAD", "/api/dav/docs").status, 404)

    def test_channel_cloud_path_is_the_drive_root(self):
        self.control("channels", {"channels": [{"id": "work", "cloud_path": "team/work"}]})
        self.control("files", {"channel": "work", "files": [{"path": "w.txt", "text": "w"}]})
        self.assertEqual(self.propfind("team/work/w.txt").status, 207)
        self.assertEqual(self.propfind("team").status, 207)
        self.assertEqual(self.propfind("w.txt").status, 404)

    def test_lag_and_legacy_overlap(self):
        self.control("config", {"davLag": 3600})
        self.control("files", {"channel": self.ch, "files": [{"path": "new.txt", "text": "n"}]})
        self.assertEqual(self.propfind("new.txt").status, 404)
        self.control("config", {"davLag": 0})
        self.assertEqual(self.propfind("new.txt").status, 207)
        old = hashlib.sha256(b"older body").hexdigest()
        self.control("drive", {"overlay": {"docs": {"propfind": "collection",
                                                    "head": {"size": 10, "sha256": old}}}})
        self.assertIsNotNone(ET.fromstring(self.propfind("docs").body).find(
            ".//" + DAV + "collection"))
        head = self.request("HEAD", "/api/dav/docs")
        self.assertEqual((head.status, head.header("Content-Length"),
                          head.header("X-Content-SHA256")), (200, "10", old))

    def test_older_body_under_a_folder(self):
        # A listing of an older client: a file and a folder under one name.
        made = self.control("files", {"channel": self.ch, "files": [{"path": "notes", "text": "old notes"}]})
        weave = made["files"]["notes"]["weave"]
        self.control("listing", {"channel": self.ch, "driveTypeConflicts": ["notes"], "entries": [
            {"kind": "file", "mtime_ns": 1, "path": "notes", "size": 9, "weave_digest": weave},
            {"kind": "dir", "mtime_ns": 1, "path": "notes", "size": 0, "weave_digest": None}]})
        self.assertIsNotNone(ET.fromstring(self.propfind("notes").body).find(".//" + DAV + "collection"))
        self.assertEqual(self.request("HEAD", "/api/dav/notes").status, 404)
        self.control("drive", {"overlay": {"notes": {"head": "older"}, "docs": {"head": "older"}}})
        head = self.request("HEAD", "/api/dav/notes")
        self.assertEqual((head.status, head.header("Content-Length"), head.header("X-Content-SHA256")),
                         (200, "9", hashlib.sha256(b"old notes").hexdigest()))
        # Nothing older is listed under "docs".
        self.assertEqual(self.request("HEAD", "/api/dav/docs").status, 404)

    def test_options_probe(self):
        r = self.request("OPTIONS", "/api/dav/", auth=False, client=False)
        self.assertEqual((r.status, r.header("X-Tavrin-DAV-Changes")), (200, "cursor-v1"))
        # The probe carries nothing; credentials on it are a client fault.
        self.assertEqual(self.request("OPTIONS", "/api/dav/").status, 400)
        for mode, status, header in (("plain", 200, None), (404, 404, None), (405, 405, None)):
            self.control("config", {"optionsProbe": mode})
            r = self.request("OPTIONS", "/api/dav/", auth=False, client=False)
            self.assertEqual((r.status, r.header("X-Tavrin-DAV-Changes")), (status, header))


class FeedTest(ServiceTestCase):
    HEADERS = {"X-Tavrin-DAV-Changes": "cursor-v1", "Accept": "application/json"}

    def poll(self, query, client=False):
        return self.request("GET", "/api/dav/?" + query, headers=self.HEADERS, client=client)

    def test_immediate_form(self):
        r = self.poll("wait=0")
        self.assertEqual(r.status, 200)
        body = r.json()
        self.assertRegex(body["cursor"], "^[0-9a-f]{32}$")
        self.assertEqual(list(body), ["cursor"])
        self.assertLessEqual(len(r.body), 1024)
        self.assertEqual(self.poll("wait=0", client=True).json(), body)
        self.assertEqual(self.request("GET", "/api/dav/?wait=0", client=False).status, 400)
        self.assertEqual(self.request("GET", "/api/dav/?wait=0", auth=False,
                                      headers=self.HEADERS).status, 401)

    def test_long_poll_wakes_on_a_commit(self):
        ch = self.personal_channel()
        cursor = self.poll("wait=0").json()["cursor"]
        result = {}

        def wait():
            result["reply"] = self.poll("wait=20&cursor=" + cursor)

        t = threading.Thread(target=wait)
        t.start()
        self.control("files", {"channel": ch, "files": [{"path": "x", "text": "x"}]})
        t.join(15)
        self.assertFalse(t.is_alive())
        new = result["reply"].json()["cursor"]
        self.assertNotEqual(new, cursor)
        self.assertEqual(self.poll("wait=0").json()["cursor"], new)
        # A stale or unknown cursor gets the current one at once.
        self.assertEqual(self.poll("wait=20&cursor=" + cursor).json(), {"cursor": new})
        self.assertEqual(self.poll("wait=20&cursor=" + "0" * 32).json(), {"cursor": new})

    def test_time_out_keeps_the_cursor(self):
        cursor = self.poll("wait=0").json()["cursor"]
        self.control("config", {"feedMaxWait": 0.05})
        self.assertEqual(self.poll("wait=20&cursor=" + cursor).json(), {"cursor": cursor})
        self.control("config", {"feedRetryAfter": 7})
        self.assertEqual(self.poll("wait=20&cursor=" + cursor).json(),
                         {"cursor": cursor, "retryAfter": 7})

    def test_overload_faults_on_the_feed(self):
        self.control("faults", {"method": "GET", "path": "/api/dav/", "query": "wait=0", "action": "status",
                                "status": 503, "headers": {"Retry-After": "7"}, "times": 1})
        r = self.poll("wait=0")
        self.assertEqual(r.status, 503)
        self.assertEqual(r.header("Retry-After"), "7")
        self.assertEqual(self.poll("wait=0").status, 200)

    def test_drive_changes_move_the_cursor(self):
        cursor = self.poll("wait=0").json()["cursor"]
        moved = self.control("feed/bump")["cursor"]
        self.assertNotEqual(moved, cursor)
        self.assertEqual(self.poll("wait=0").json()["cursor"], moved)


if __name__ == "__main__":
    unittest.main()
