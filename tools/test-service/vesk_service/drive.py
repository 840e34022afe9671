"""The web-drive side."""

import time
import urllib.parse
from xml.sax.saxutils import escape as xml_escape

from .constants import DAV_ROOT, DECIMAL, MAX_FEED_WAIT
from .codecs import is_uint, weave_of
from .state import HttpError
from .replies import Reply, error_reply, json_reply


class Drive:
    def __init__(self, state):
        self.state = state

    def view(self, acct, files=None):
        """Drive path -> ("dir", None) or ("file", (size, whole or None)). With `files`, every
        listed file also goes there as path -> (size, whole), also one that a folder hides."""
        items = {"": ("dir", None)}
        when = time.monotonic() - float(self.state.config["davLag"])
        for key, chan in acct.states.items():
            obj = acct.channel_object(key)
            if obj is None:
                continue
            cloud = obj.get("cloud_path")
            root = [s for s in cloud.split("/") if s not in ("", ".")] if isinstance(cloud, str) \
                else []
            for i in range(1, len(root) + 1):
                items.setdefault("/".join(root[:i]), ("dir", None))
            rev = chan.at(when)
            if rev is None:
                continue
            for e in rev.entries:
                if not isinstance(e, dict) or not isinstance(e.get("path"), str):
                    continue
                segs = root + [s for s in e["path"].split("/") if s]
                for i in range(1, len(segs)):
                    items.setdefault("/".join(segs[:i]), ("dir", None))
                path = "/".join(segs)
                if e.get("kind") == "dir":
                    items[path] = ("dir", None)
                else:
                    whole = None
                    w = weave_of(acct, e.get("weave_digest")) or e.get("weave")
                    if isinstance(w, dict) and isinstance(w.get("whole"), str):
                        whole = w["whole"]
                    size = e.get("size") if is_uint(e.get("size")) else 0
                    items.setdefault(path, ("file", (size, whole)))
                    if files is not None:
                        files.setdefault(path, (size, whole))
        return items

    @staticmethod
    def drive_path(rest):
        segs = []
        for s in rest.split("/"):
            try:
                s = urllib.parse.unquote(s, errors="strict")
            except UnicodeDecodeError:
                raise HttpError(400, "bad_request", "path is not UTF-8")
            if s in ("", "."):
                continue
            if s == ".." or "/" in s:
                raise HttpError(400, "bad_request", "bad drive path")
            segs.append(s)
        return "/".join(segs)

    def lookup(self, acct, path):
        over = acct.overlay.get(path)
        item = self.view(acct).get(path)
        return item, over

    def propfind(self, req, acct, path):
        if self.state.config["strict"] and req.header("Depth") != "0":
            raise HttpError(400, "bad_request", "Depth: 0 is required")
        item, over = self.lookup(acct, path)
        kind = item[0] if item else None
        if over and "propfind" in over:
            kind = {"collection": "dir", "file": "file", "missing": None}.get(over["propfind"], kind)
        if kind is None:
            raise HttpError(404, "not_found")
        href = DAV_ROOT + urllib.parse.quote(path) + ("/" if kind == "dir" and path else "")
        if kind == "dir":
            props = "<D:resourcetype><D:collection/></D:resourcetype>"
        else:
            size = item[1][0] if item and item[0] == "file" else 0
            props = "<D:resourcetype/><D:getcontentlength>%d</D:getcontentlength>" % size
        text = ('<?xml version="1.0" encoding="utf-8"?>\n'
                '<D:multistatus xmlns:D="DAV:"><D:response><D:href>%s</D:href>'
                '<D:propstat><D:prop>%s</D:prop><D:status>HTTP/1.1 200 OK</D:status>'
                '</D:propstat></D:response></D:multistatus>\n') % (xml_escape(href), props)
        return Reply(207, text.encode("utf-8"), "application/xml; charset=utf-8")

    def head(self, req, acct, path):
        item, over = self.lookup(acct, path)
        if over and "head" in over:
            h = over["head"]
            if h == "older":
                # The body of the file that the listing still holds under a folder's name.
                files = {}
                self.view(acct, files)
                if path not in files:
                    raise HttpError(404, "not_found")
                h = {"size": files[path][0], "sha256": files[path][1]}
            if h is None or h == "missing":
                raise HttpError(404, "not_found")
            reply = Reply(200, b"")
            reply.length = int(h.get("size", 0))
            if h.get("sha256") is not None:
                reply.headers.append(("X-Content-SHA256", h["sha256"]))
            return reply
        if item is None or item[0] != "file":
            # A folder serves no body of its own.
            raise HttpError(404, "not_found")
        size, whole = item[1]
        reply = Reply(200, b"", "application/octet-stream")
        reply.length = size
        if whole:
            reply.headers.append(("X-Content-SHA256", whole))
        return reply

    def options(self, req):
        strict = self.state.config["strict"]
        if strict and (req.header("Authorization") or req.header("X-Tavrin-Client")):
            raise HttpError(400, "unexpected_credentials",
                            "the probe carries no credentials and no client header")
        mode = self.state.config["optionsProbe"]
        if mode in (404, 405, "404", "405"):
            return error_reply(int(mode), "not_found" if int(mode) == 404 else "method_not_allowed")
        reply = Reply(200, b"", headers=[("DAV", "1"),
                                         ("Allow", "OPTIONS, GET, HEAD, PROPFIND")])
        if mode == "cursor":
            reply.headers.append(("X-Tavrin-DAV-Changes", "cursor-v1"))
        return reply

    def feed(self, req, acct):
        strict = self.state.config["strict"]
        if strict and req.header("X-Tavrin-DAV-Changes") != "cursor-v1":
            raise HttpError(400, "bad_request", "X-Tavrin-DAV-Changes: cursor-v1 is required")
        if strict and "application/json" not in (req.header("Accept") or ""):
            raise HttpError(406, "not_acceptable", "Accept: application/json is required")
        wait_text = req.param("wait", required=False) or "0"
        if not DECIMAL.match(wait_text):
            raise HttpError(400, "bad_request", "wait must be a decimal number")
        wait = min(float(wait_text), float(self.state.config["feedMaxWait"]), MAX_FEED_WAIT)
        cursor = req.param("cursor", required=False)
        state = self.state
        with state.lock:
            if wait <= 0 or not cursor or acct.cursors.get(cursor) != acct.seq:
                return json_reply({"cursor": acct.cursor()})
            deadline = time.monotonic() + wait
            while acct.cursor() == cursor and not state.stop_event.is_set():
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    break
                state.cond.wait(min(remaining, 1.0))
            if acct.cursor() != cursor:
                return json_reply({"cursor": acct.cursor()})
            out = {"cursor": cursor}
            if state.config["feedRetryAfter"] is not None:
                out["retryAfter"] = state.config["feedRetryAfter"]
            return json_reply(out)

