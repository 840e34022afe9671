"""Account operations, the download page and the service as a process."""

import base64
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from tests.support import ServiceTestCase, file_entry

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class AccountTest(ServiceTestCase):
    def test_posture(self):
        ch = self.personal_channel()
        self.control("files", {"channel": ch, "files": [{"path": "a", "text": "a"}]})
        p = self.api("GET", "posture").json()
        s = p["summary"]
        self.assertEqual((s["files"], s["drifts"], s["channels"], s["encryptedChannels"]),
                         (1, 1, 1, 0))
        for k in ("score", "replicaCount", "verifiedReplicas", "byosNodes", "riskLevel"):
            self.assertIn(k, s)
        self.assertEqual(p["riskFlags"], [])
        self.assertIsInstance(p["replicas"][0]["region"], str)
        self.control("config", {"posture": {"summary": {"score": -3}}})
        self.assertEqual(self.api("GET", "posture").json(), {"summary": {"score": -3}})

    def test_trash_and_restore(self):
        ch = self.personal_channel()
        first = self.control("files", {"channel": ch, "files": [{"path": "d/a.txt", "text": "abc"}]})
        wid = first["files"]["d/a.txt"]["weave"]
        self.commit(ch, [], first["id"])
        files = self.api("GET", "trash").json()["files"]
        self.assertEqual(len(files), 1)
        item = files[0]
        self.assertRegex(item["id"], "^[0-9a-f]{32}$")
        self.assertEqual((item["name"], item["size"], item["versionCount"]), ("d/a.txt", 3, 1))
        self.assertIsInstance(item["deletedAt"], int)
        r = self.api("POST", "trash/%s/restore" % item["id"], {})
        self.assertEqual(r.status, 200)
        self.assertEqual(self.current(ch)["entries"][-1], file_entry("d/a.txt", wid, 3,
                                                                     1700000000000000000))
        self.assertEqual(self.api("GET", "trash").json(), {"files": []})
        self.assertEqual(self.api("POST", "trash/%s/restore" % item["id"], {}).status, 404)

    def test_pairing_code(self):
        code = self.api("POST", "byos/claims", {}).json()["code"]
        self.assertIsInstance(code, str)
        self.control("config", {"pairingCode": "PAIR-1"})
        self.assertEqual(self.api("POST", "byos/claims", {}).json(), {"code": "PAIR-1"})

    def test_download_page(self):
        r = self.request("GET", "/clients/", auth=False, client=False)
        self.assertEqual(r.status, 200)
        self.assertTrue(r.header("Content-Type").startswith("text/html"))
        self.assertLessEqual(len(r.body), 131072)
        self.assertIn(b'<meta name="orvane-client-release" content="1.4.0+27">', r.body)
        self.control("config", {"release": "2.0.1+31"})
        self.assertIn(b'content="2.0.1+31">', self.request("GET", "/clients/", auth=False).body)
        self.control("faults", {"path": "/clients/", "action": "redirect",
                                "location": "/clients/moved/"})
        moved = self.request("GET", "/clients/", auth=False)
        self.assertEqual((moved.status, moved.header("Location")), (307, "/clients/moved/"))

    def test_reset_forgets_everything(self):
        self.personal_channel()
        self.control("config", {"strict": False})
        self.control("reset", {})
        self.assertEqual(self.api("GET", "channels").json(), [])
        self.assertEqual(self.api("GET", "channels", client=False).status, 400)
        self.assertEqual(self.control("log", method="GET")["entries"][0]["path"],
                         "/api/vesk/v1/channels")

    def test_second_account(self):
        self.control("account", {"user": "other", "password": "pw"})
        from tests.support import basic
        self.personal_channel()
        r = self.api("GET", "channels", auth=basic("other", "pw"))
        self.assertEqual((r.status, r.json()), (200, []))


class ProcessTest(unittest.TestCase):
    def test_port_line_and_clean_stop(self):
        with tempfile.TemporaryDirectory() as data:
            p = subprocess.Popen([sys.executable, os.path.join(HERE, "server.py"), "--port", "0",
                                  "--data", data, "--user", "u", "--password", "p"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                line = p.stdout.readline().decode()
                self.assertRegex(line, r"^\d+\n$")
                port = int(line)
                base = "http://127.0.0.1:%d/_control/" % port
                with urllib.request.urlopen(base + "health", timeout=10) as r:
                    self.assertEqual(r.status, 200)
                # Chunks live under the data directory.
                put = urllib.request.Request(base + "chunks", data=json.dumps(
                    {"chunks": [base64.b64encode(b"kept").decode()]}).encode(), method="POST")
                with urllib.request.urlopen(put, timeout=10) as r:
                    (digest,) = json.load(r)["digests"]
                stored = [f for _, _, files in os.walk(data) for f in files]
                self.assertEqual(stored, [digest])
                with urllib.request.urlopen(base + "chunk?digest=" + digest, timeout=10) as r:
                    self.assertEqual(base64.b64decode(json.load(r)["base64"]), b"kept")
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(15), 0)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                p.stdout.close()
                p.stderr.close()

    def test_stops_when_its_parent_goes(self):
        with tempfile.TemporaryDirectory() as data:
            p = subprocess.Popen([sys.executable, os.path.join(HERE, "server.py"), "--data", data,
                                  "--exit-on-stdin-eof"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                self.assertRegex(p.stdout.readline().decode(), r"^\d+\n$")
                self.assertIn(b"password", p.stderr.readline())
                p.stdin.close()
                self.assertEqual(p.wait(15), 0)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                p.stdout.close()
                p.stderr.close()


if __name__ == "__main__":
    unittest.main()
