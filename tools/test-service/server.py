#!/usr/bin/env python3
"""Loopback test service: the sync service's side of the engine's protocol.

Serves the JSON sync API under /api/vesk/v1/, the web-drive side under /api/dav/ (PROPFIND, HEAD,
OPTIONS and the change feed), the client download page /clients/, and a control API under
/_control/ through which tests seed state, switch capabilities, inject faults and read the request
log.  Standard library only.  It keeps its own JSON forms, gzip handling, frame codec, chunker and
weave digest, so it checks the client rather than mirroring it.

    python3 server.py --port 0 --data DIR [--user U --password P] [--tls-cert C --tls-key K]

binds 127.0.0.1 only and prints the chosen port as the first line of standard output.  With a
certificate it also serves HTTPS on a second loopback port (printed as the second line) and
tunnels CONNECT requests on the first port to it, whatever host they name, so that a client can
reach "https://<any host>/" through it as through a proxy.

The service lives in the package vesk_service beside this file (codecs, state, operations,
replies, api, drive, control, http); this file is its entry point and runs from any directory.
"""

import argparse
import os
import signal
import sys
import threading

HERE = os.path.dirname(os.path.realpath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from vesk_service.http import make_server, stop_server  # noqa: E402  (after the path is set)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Loopback test service of the sync engine.")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--data", required=True, help="directory for stored chunks")
    parser.add_argument("--user", default="tester")
    parser.add_argument("--password", default=None,
                        help="password of the account (default: a random one, shown on stderr)")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when standard input closes (the parent went away)")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    parser.add_argument("--tls-cert", help="PEM certificate (chain) of an HTTPS port as well")
    parser.add_argument("--tls-key", help="PEM key of that certificate")
    args = parser.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if ":" in args.user or not args.user:
        parser.error("--user must be non-empty and hold no colon")
    os.makedirs(args.data, exist_ok=True)
    given = args.password is not None
    server = make_server(args.port, os.path.abspath(args.data), args.user, args.password,
                         args.verbose, (args.tls_cert, args.tls_key) if args.tls_cert else None)
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                              name="serve", daemon=True)
    thread.start()
    sys.stdout.write("%d\n" % server.server_address[1])
    if server.tls_port is not None:
        sys.stdout.write("%d\n" % server.tls_port)
    sys.stdout.flush()
    if not given:
        sys.stderr.write("test service: user %s, password %s\n"
                         % (args.user, server.state.initial[1]))
        sys.stderr.flush()
    if args.exit_on_stdin_eof:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except (OSError, ValueError):
                pass
            stop.set()
        threading.Thread(target=watch_stdin, name="stdin", daemon=True).start()
    while not stop.wait(0.5):
        pass
    stop_server(server)
    thread.join(5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
