"""The HTTPS port and the CONNECT tunnel to it: a client reaches "https://<any host>/clients/"
through the plain port as through a proxy, and checks the certificate for that host."""

import http.client
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import unittest

from vesk_service.http import make_server, stop_server

HOST = "sync.orvane.invalid"


@unittest.skipUnless(shutil.which("openssl"), "needs the openssl command")
class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.cert = os.path.join(cls.dir, "cert.pem")
        cls.key = os.path.join(cls.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=" + HOST, "-addext", "subjectAltName=DNS:" + HOST,
                        "-keyout", cls.key, "-out", cls.cert],
                       check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.server = make_server(0, None, "tester", "pw", tls=(self.cert, self.key))
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                         daemon=True).start()

    def tearDown(self):
        stop_server(self.server)

    def tunnel(self, host=HOST):
        context = ssl.create_default_context(cafile=self.cert)
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10, context=context)
        conn.set_tunnel(host, 443)
        return conn

    def test_download_page_through_the_tunnel(self):
        conn = self.tunnel()
        try:
            conn.request("GET", "/clients/")
            r = conn.getresponse()
            body = r.read()
        finally:
            conn.close()
        self.assertEqual(r.status, 200)
        self.assertIn(b'<meta name="orvane-client-release" content="1.4.0+27">', body)
        log = [(e["method"], e["path"]) for e in self.server.state.log]
        self.assertEqual(log, [("CONNECT", HOST + ":443"), ("GET", "/clients/")])

    def test_certificate_names_the_host(self):
        conn = self.tunnel("other.invalid")
        with self.assertRaises(ssl.SSLCertVerificationError):
            conn.request("GET", "/clients/")
        conn.close()

    def test_plain_service_refuses_connect(self):
        plain = make_server(0, None, "tester", "pw")
        threading.Thread(target=plain.serve_forever, kwargs={"poll_interval": 0.05},
                         daemon=True).start()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", plain.server_address[1], timeout=10)
            conn.request("CONNECT", HOST + ":443")
            self.assertEqual(conn.getresponse().status, 405)
            conn.close()
        finally:
            stop_server(plain)


if __name__ == "__main__":
    unittest.main()
