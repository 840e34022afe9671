"""The sync API."""

import hashlib
import json
import secrets
import zlib

from .constants import (DECIMAL, HEX64_ANY, LOG_BODY_LIMIT, MAX_BATCH_BODY, MAX_EBB, MAX_FRAME,
                        MAX_HISTORY_PATHS, MAX_SOUND, MAX_WEAVE_BATCH, MAX_WEAVE_BATCH_BYTES,
                        MAX_WEAVE_IDS, PAGE_BYTES)
from .codecs import (JsonProblem, decode_frames, dumps, entry_paths, gunzip, is_int64, is_uint,
                     order_problem, parents_of, parse_json, path_problem, sort_entries,
                     weave_digest)
from .state import HttpError
from .operations import (commit_revision, drive_type_conflicts, exchange_subtrees, make_channel,
                         posture_reply, retired_directories)
from .replies import Reply, error_reply, json_reply


class Route:
    def __init__(self, method, pattern, func, body=None, encoding=None, order="bytes"):
        self.method = method
        self.pattern = pattern.split("/")
        self.func = func
        self.body = body              # None, "json" or "octet"
        self.encoding = encoding      # "gzip" where the body must be compressed
        self.order = order            # member order of JSON bodies: "bytes", "weave" or None

    def match(self, segments):
        if len(segments) != len(self.pattern):
            return None
        args = []
        for pat, seg in zip(self.pattern, segments):
            if pat == "*":
                args.append(seg)
            elif pat != seg:
                return None
        return args


class Api:
    def __init__(self, state):
        self.state = state
        R = Route
        self.routes = [
            R("GET", "channels", self.get_channels),
            R("POST", "channels", self.post_channels, "json"),
            R("GET", "current", self.get_current),
            R("POST", "current", self.post_current, "json", "gzip"),
            R("GET", "current/page", self.get_page),
            R("GET", "current/page-support", self.page_support),
            R("POST", "current/attempts", self.post_attempt, "json", "gzip"),
            R("PUT", "current/attempts/*/pages/*", self.put_page, "json", "gzip"),
            R("POST", "current/attempts/*/resolve", self.resolve, "json"),
            R("POST", "current/directory-history", self.directory_history, "json"),
            R("POST", "current/exchange-directories", self.exchange, "json"),
            R("POST", "sound", self.sound, "json"),
            R("PUT", "drifts/batch", self.put_batch, "octet"),
            R("PUT", "drifts/*", self.put_drift, "octet"),
            R("POST", "ebb", self.ebb, "json"),
            R("POST", "weaves", self.post_weave, "json", order="weave"),
            R("POST", "weaves/batch", self.post_weave_batch, "json", "gzip"),
            R("POST", "weaves/get", self.get_weaves, "json"),
            R("GET", "weaves/*", self.get_weave),
            R("GET", "posture", self.posture),
            R("GET", "trash", self.get_trash),
            R("POST", "trash/*/restore", self.restore, "json"),
            R("POST", "byos/claims", self.byos_claims, "json"),
        ]

    def find(self, method, segments):
        known_path = False
        for route in self.routes:
            args = route.match(segments)
            if args is None:
                continue
            known_path = True
            if route.method == method:
                return route, args
        if known_path:
            raise HttpError(405, "method_not_allowed")
        raise HttpError(404, "not_found")

    # -- request checks

    def prepare(self, req, route):
        """Content checks and decoding; returns the parsed JSON body (or None)."""
        strict = self.state.config["strict"]
        ctype = req.header("Content-Type")
        cenc = req.header("Content-Encoding")
        body = req.body
        if route.body is None:
            return None
        if route.body == "json" and strict and ctype != "application/json":
            raise HttpError(415, "unsupported_media_type",
                            "Content-Type must be application/json, got %r" % (ctype,))
        if route.body == "octet" and strict and ctype != "application/octet-stream":
            raise HttpError(415, "unsupported_media_type",
                            "Content-Type must be application/octet-stream, got %r" % (ctype,))
        if strict:
            if route.encoding == "gzip" and cenc != "gzip":
                raise HttpError(415, "bad_content_encoding", "this body must be gzip")
            if route.encoding is None and cenc is not None:
                raise HttpError(415, "bad_content_encoding", "this body must not be compressed")
        if cenc is not None:
            if cenc != "gzip":
                raise HttpError(415, "bad_content_encoding", "unknown Content-Encoding")
            try:
                body = gunzip(body)
            except (ValueError, zlib.error) as e:
                raise HttpError(400, "bad_gzip", str(e))
            req.log["gzip"] = True
        req.decoded = body
        req.log["decodedBytes"] = len(body)
        if route.body != "json":
            return None
        if self.state.config["logBodies"] and len(body) <= LOG_BODY_LIMIT:
            req.log["body"] = body.decode("utf-8", "replace")
        try:
            value, key_lists = parse_json(body)
        except JsonProblem as e:
            raise HttpError(400, "bad_request", str(e))
        if strict and route.order:
            problem = order_problem(key_lists, route.order)
            if problem:
                raise HttpError(400, "key_order", problem)
        return value

    def channel(self, acct, key, status=404):
        chan = acct.channel_state(key)
        if chan is None:
            raise HttpError(status, "not_found", "unknown channel %r" % (key,))
        return chan

    def web_queue(self, req, reply):
        if req.header("X-Vesk-Web-Queue") == "1" and self.state.config["webQueue"] is not None:
            reply.set_header("X-Vesk-Web-Queue", self.state.config["webQueue"])
        return reply

    def check_entries(self, acct, entries):
        if not isinstance(entries, list):
            raise HttpError(400, "bad_entries", "entries must be an array")
        if not self.state.config["validateCommits"]:
            return
        seen = set()
        for e in entries:
            if not isinstance(e, dict):
                raise HttpError(400, "bad_entries", "an entry is not an object")
            path = e.get("path")
            problem = path_problem(path)
            if problem:
                raise HttpError(400, "bad_entries", "%s: %r" % (problem, path))
            if path in seen:
                raise HttpError(400, "bad_entries", "path listed twice: %s" % path)
            seen.add(path)
            kind = e.get("kind")
            if kind not in ("file", "dir"):
                raise HttpError(400, "bad_entries", "kind must be file or dir: %s" % path)
            if not is_uint(e.get("size")):
                raise HttpError(400, "bad_entries", "size must be an unsigned integer: %s" % path)
            if not is_int64(e.get("mtime_ns")):
                raise HttpError(400, "bad_entries", "mtime_ns must be an integer: %s" % path)
            wd = e.get("weave_digest")
            if kind == "file":
                if not isinstance(wd, str) or wd not in acct.weaves:
                    raise HttpError(400, "bad_entries", "file without a held weave: %s" % path)
            elif wd is not None:
                raise HttpError(400, "bad_entries", "directory with a weave: %s" % path)

    # -- channels

    def get_channels(self, req, acct, body):
        return json_reply(acct.channels)

    def post_channels(self, req, acct, body):
        if not isinstance(body, dict) or not isinstance(body.get("cloud_path"), str):
            raise HttpError(400, "bad_request", "cloud_path must be a string")
        label = body.get("local_label", "")
        if not isinstance(label, str):
            raise HttpError(400, "bad_request", "local_label must be a string")
        for c in acct.channels:
            if c.get("cloud_path") == body["cloud_path"]:
                return json_reply(c)
        return json_reply(make_channel(acct, body["cloud_path"], label))

    # -- current listing

    def get_current(self, req, acct, body):
        key = req.param("channel")
        chan = self.channel(acct, key)
        rev = chan.current()
        inm = req.header("If-None-Match")
        if rev is not None and inm == '"%s"' % rev.id:
            reply = Reply(304, headers=[("ETag", '"%s"' % rev.id)])
            return self.web_queue(req, reply)
        obj = {"channel": key, "id": rev.id if rev else None}
        for name, value in self.state.flags_for(chan).items():
            if value is not None:
                obj[name] = value
        if rev is not None:
            if rev.parent is not None:
                obj["parent"] = rev.parent
            if req.header("X-Vesk-Directory-Protocol") == "2":
                if rev.meta.get("directoryMove"):
                    obj["directoryMove"] = rev.meta["directoryMove"]
                base = req.header("X-Vesk-Directory-Base")
                for ex in chan.exchanges:
                    if ex["head"] == rev.id and ex["base"] == base:
                        obj["directoryExchange"] = dict(ex)
            if req.header("X-Vesk-Drive-Types") == "1":
                obj["driveTypeConflicts"] = drive_type_conflicts(rev)
        text = rev.text if rev is not None else b"[]"
        paged = (rev is not None and req.header("X-Vesk-Snapshot-Pages") == "1"
                 and self.state.flag_on(chan, "snapshotPages")
                 and len(text) > self.state.config["pageThreshold"])
        if paged:
            obj["entriesBytes"] = len(text)
            data = dumps(obj).encode("utf-8")
        else:
            head = dumps(obj).encode("utf-8")
            data = head[:-1] + b',"entries":' + text + b"}"
        headers = [("ETag", '"%s"' % rev.id)] if rev is not None else []
        return self.web_queue(req, Reply(200, data, "application/json", headers))

    def get_page(self, req, acct, body):
        chan = self.channel(acct, req.param("channel"))
        rev = chan.revisions.get(req.param("snapshot"))
        if rev is None:
            raise HttpError(404, "not_found", "unknown snapshot")
        offset_text = req.param("offset")
        if not DECIMAL.match(offset_text):
            raise HttpError(400, "bad_request", "offset must be a decimal number")
        offset = int(offset_text)
        total = len(rev.text)
        if offset >= total:
            raise HttpError(400, "bad_request", "offset at or past the end of the snapshot")
        page = rev.text[offset:offset + PAGE_BYTES]
        return Reply(200, page, "application/octet-stream", [
            ("ETag", '"%s"' % rev.id),
            ("X-Vesk-Page-Offset", str(offset)),
            ("X-Vesk-Entry-Bytes", str(total)),
            ("X-Vesk-Page-SHA256", hashlib.sha256(page).hexdigest()),
        ])

    def page_support(self, req, acct, body):
        chan = self.channel(acct, req.param("channel"))
        if not self.state.flag_on(chan, "snapshotPages"):
            status = self.state.config["pageSupportOffStatus"]
            return error_reply(status, "not_found" if status == 404 else "method_not_allowed")
        return json_reply({"snapshotPages": 1})

    def post_current(self, req, acct, body):
        if not isinstance(body, dict):
            raise HttpError(400, "bad_request", "body must be an object")
        chan = self.channel(acct, body.get("channel"))
        entries = body.get("entries")
        parent = body.get("parent")
        if parent is not None and not isinstance(parent, str):
            raise HttpError(400, "bad_request", "parent must be a string or null")
        self.check_entries(acct, entries)
        rev = chan.current()
        if parent != (rev.id if rev else None):
            raise HttpError(409, "stale_current")
        new = commit_revision(self.state, acct, chan, entries, parent, {"source": "current"})
        return self.web_queue(req, json_reply({"id": new.id}))

    def _list_of_strings(self, body, name, allow_absent=True, nonempty=False):
        v = body.get(name)
        if v is None and allow_absent and name not in body:
            return None
        if not isinstance(v, list) or not all(isinstance(x, str) for x in v):
            raise HttpError(400, "bad_request", "%s must be a list of strings" % name)
        if nonempty and not v:
            raise HttpError(400, "bad_request", "%s is sent only when not empty" % name)
        return v

    def post_attempt(self, req, acct, body):
        if not isinstance(body, dict):
            raise HttpError(400, "bad_request", "body must be an object")
        token = body.get("attempt")
        if not isinstance(token, str) or not token:
            raise HttpError(400, "bad_request", "attempt must be a non-empty string")
        chan = self.channel(acct, body.get("channel"))
        parent = body.get("parent", "missing")
        if parent == "missing" or (parent is not None and not isinstance(parent, str)):
            raise HttpError(400, "bad_request", "parent must be a string or null")
        strict = self.state.config["strict"]
        deletes = self._list_of_strings(body, "deleteEmptyDirectories", nonempty=strict)
        recreates = self._list_of_strings(body, "recreateDirectories", nonempty=strict)
        att = chan.attempts.get(token)
        if att is not None and att["status"] == "committed":
            return self.web_queue(req, json_reply({"id": att["id"]}))
        if att is not None and att["status"] == "cancelled":
            raise HttpError(409, "attempt_closed", "the attempt was cancelled")
        has_inline = "entries" in body
        has_pages = "entryPages" in body
        if has_inline == has_pages:
            raise HttpError(400, "bad_request", "exactly one of entries and entryPages")
        if has_pages:
            digests = self._list_of_strings(body, "entryPages", allow_absent=False)
            if not digests:
                raise HttpError(400, "page_count", "a paged commit names at least one page")
            pages = att["pages"] if att else {}
            if sorted(pages) != list(range(len(digests))):
                raise HttpError(400, "page_count", "pages held: %d, named: %d"
                                % (len(pages), len(digests)))
            entries = []
            for i, d in enumerate(digests):
                text = pages[i]
                if hashlib.sha256(text).hexdigest() != d:
                    raise HttpError(400, "digest_mismatch", "page %d" % i)
                entries.extend(json.loads(text.decode("utf-8")))
        else:
            entries = body["entries"]
        for paths, name in ((deletes, "deleteEmptyDirectories"), (recreates, "recreateDirectories")):
            for p in paths or []:
                problem = path_problem(p)
                if problem and self.state.config["validateCommits"]:
                    raise HttpError(400, "bad_request", "%s: %s" % (name, problem))
        self.check_entries(acct, entries)
        rev = chan.current()
        if parent != (rev.id if rev else None):
            a = chan.attempt(token)
            a["status"] = "cancelled"
            a["pages"] = {}
            raise HttpError(409, "stale_current")
        meta = {"source": "attempt", "attempt": token}
        if deletes:
            meta["deleteEmptyDirectories"] = deletes
        if recreates:
            meta["recreateDirectories"] = recreates
        if has_pages:
            meta["pages"] = len(body["entryPages"])
        new = commit_revision(self.state, acct, chan, entries, parent, meta)
        a = chan.attempt(token)
        a.update({"status": "committed", "id": new.id, "pages": {}})
        return self.web_queue(req, json_reply({"id": new.id}))

    def put_page(self, req, acct, body, token, number):
        chan = self.channel(acct, req.param("channel"))
        if not DECIMAL.match(number):
            raise HttpError(400, "bad_request", "page number must be decimal")
        text = req.decoded
        if len(text) > PAGE_BYTES:
            raise HttpError(413, "too_large", "page of %d bytes" % len(text))
        if not isinstance(body, list):
            raise HttpError(400, "bad_request", "a page is a JSON array")
        att = chan.attempts.get(token)
        if att is not None and att["status"] != "open":
            raise HttpError(409, "attempt_closed", "the attempt is %s" % att["status"])
        chan.attempt(token)["pages"][int(number)] = bytes(text)
        return json_reply({"sha256": hashlib.sha256(text).hexdigest()})

    def resolve(self, req, acct, body, token):
        if not isinstance(body, dict) or not isinstance(body.get("channel"), str):
            raise HttpError(400, "bad_request", "channel must be a string")
        # An unknown channel or token still gets an answer: the token is closed from now on.
        chan = acct.state_for(body["channel"])
        att = chan.attempt(token)
        if att["status"] == "committed":
            return json_reply({"status": "committed", "id": att["id"]})
        att["status"] = "cancelled"
        att["pages"] = {}
        return json_reply({"status": "cancelled"})

    def directory_history(self, req, acct, body):
        if not isinstance(body, dict):
            raise HttpError(400, "bad_request", "body must be an object")
        chan = self.channel(acct, body.get("channel"))
        parent = body.get("parent")
        if parent is not None and not isinstance(parent, str):
            raise HttpError(400, "bad_request", "parent must be a string or null")
        paths = self._list_of_strings(body, "paths", allow_absent=False)
        if len(paths) > MAX_HISTORY_PATHS:
            raise HttpError(400, "too_many_paths", "%d paths, at most %d"
                            % (len(paths), MAX_HISTORY_PATHS))
        retired = retired_directories(chan, parent, paths)
        if retired is None:
            raise HttpError(404, "not_found", "unknown parent revision")
        return json_reply({"retired": retired})

    def exchange(self, req, acct, body):
        if self.state.config["strict"] and req.header("X-Vesk-Directory-Protocol") != "2":
            raise HttpError(400, "bad_request", "X-Vesk-Directory-Protocol: 2 is required")
        if not isinstance(body, dict) or not isinstance(body.get("base"), str):
            raise HttpError(400, "bad_request", "base must be a string")
        chan = self.channel(acct, body.get("channel"))
        paths = self._list_of_strings(body, "paths", allow_absent=False)
        if len(paths) != 2:
            raise HttpError(400, "bad_request", "paths must hold exactly two folders")
        result, head = exchange_subtrees(self.state, acct, chan, body["base"], paths)
        out = {"state": result}
        if head is not None:
            out["head"] = head
        return json_reply(out)

    # -- chunks

    def _digests(self, body, limit):
        if not isinstance(body, dict):
            raise HttpError(400, "bad_request", "body must be an object")
        digests = self._list_of_strings(body, "digests", allow_absent=False)
        if len(digests) > limit:
            raise HttpError(413, "too_large", "%d digests, at most %d" % (len(digests), limit))
        return digests

    def sound(self, req, acct, body):
        digests = self._digests(body, MAX_SOUND)
        return json_reply({"missing": [d for d in digests if not acct.chunks.has(d)]})

    def put_drift(self, req, acct, body, digest):
        data = req.decoded
        if len(data) > MAX_FRAME:
            raise HttpError(413, "too_large", "chunk of %d bytes" % len(data))
        if hashlib.sha256(data).hexdigest() != digest:
            raise HttpError(400, "digest_mismatch", "body does not have the named digest")
        acct.chunks.put(data)
        return json_reply({"digest": digest, "bytes": len(data)})

    def put_batch(self, req, acct, body):
        data = req.decoded
        if len(data) > MAX_BATCH_BODY:
            raise HttpError(413, "too_large", "batch body of %d bytes" % len(data))
        frames, problem = decode_frames(data)
        received = []
        for f in frames:   # each frame is kept as it is parsed, whatever follows it
            received.append({"digest": acct.chunks.put(f), "bytes": len(f)})
        if problem or req.incomplete:
            raise HttpError(400, "bad_frames", problem or "body cut short")
        return json_reply({"received": received})

    def ebb(self, req, acct, body):
        digests = self._digests(body, MAX_EBB)
        for d in digests:
            if not acct.chunks.has(d):
                raise HttpError(404, "missing_drift", d)
        store = acct.chunks
        frames = [(store.size(d), (lambda d=d: store.get(d))) for d in digests]
        return Reply(200, None, "application/octet-stream", frames=frames)

    # -- weaves

    def check_weave(self, acct, w):
        if not isinstance(w, dict):
            raise HttpError(400, "bad_weave", "a weave is an object")
        if not isinstance(w.get("path"), str) or not is_uint(w.get("size")) \
                or not isinstance(w.get("whole"), str) or not isinstance(w.get("drifts"), list):
            raise HttpError(400, "bad_weave", "path, size, whole and drifts are required")
        if not HEX64_ANY.match(w["whole"]):
            raise HttpError(400, "bad_weave", "whole must be 64 hexadecimal digits")
        total = 0
        for d in w["drifts"]:
            if not isinstance(d, dict) or not isinstance(d.get("digest"), str) \
                    or not is_uint(d.get("bytes")):
                raise HttpError(400, "bad_weave", "a chunk needs digest and bytes")
            if not HEX64_ANY.match(d["digest"]):
                raise HttpError(400, "bad_weave", "invalid_drift_digest")
            plain = d.get("plain_bytes")
            if plain is not None and not is_uint(plain):
                raise HttpError(400, "bad_weave", "plain_bytes must be an unsigned integer")
            total += plain if plain is not None else d["bytes"]
            if not acct.chunks.has(d["digest"]):
                raise HttpError(400, "missing_drift", d["digest"])
        if total != w["size"]:
            raise HttpError(400, "bad_weave", "weave_size_mismatch")
        return weave_digest(w)

    def post_weave(self, req, acct, body):
        wid = self.check_weave(acct, body)
        acct.weaves[wid] = body
        return json_reply({"id": wid})

    def post_weave_batch(self, req, acct, body):
        if not isinstance(body, dict) or not isinstance(body.get("weaves"), list):
            raise HttpError(400, "bad_request", "weaves must be an array")
        weaves = body["weaves"]
        if len(weaves) > MAX_WEAVE_BATCH:
            raise HttpError(413, "too_large", "%d weaves, at most %d"
                            % (len(weaves), MAX_WEAVE_BATCH))
        if len(req.decoded) > MAX_WEAVE_BATCH_BYTES and len(weaves) > 1:
            raise HttpError(413, "too_large", "batch text of %d bytes" % len(req.decoded))
        ids = [self.check_weave(acct, w) for w in weaves]
        for wid, w in zip(ids, weaves):
            acct.weaves[wid] = w
        return json_reply({"ids": ids})

    def get_weaves(self, req, acct, body):
        if not isinstance(body, dict):
            raise HttpError(400, "bad_request", "body must be an object")
        ids = self._list_of_strings(body, "ids", allow_absent=False)
        if len(ids) > MAX_WEAVE_IDS:
            raise HttpError(413, "too_large", "%d ids, at most %d" % (len(ids), MAX_WEAVE_IDS))
        out = []
        for i in ids:
            w = acct.weaves.get(i)
            if w is not None:
                out.append(dict(w, id=i) if isinstance(w, dict) else w)
        return json_reply({"weaves": out})

    def get_weave(self, req, acct, body, wid):
        w = acct.weaves.get(wid)
        if w is None:
            raise HttpError(404, "not_found", "unknown weave")
        return json_reply(dict(w, id=wid) if isinstance(w, dict) else w)

    # -- account operations

    def posture(self, req, acct, body):
        return json_reply(posture_reply(self.state, acct))

    def get_trash(self, req, acct, body):
        return json_reply({"files": [{k: t[k] for k in
                                      ("id", "name", "size", "deletedAt", "versionCount")}
                                     for t in acct.trash]})

    def restore(self, req, acct, body, tid):
        item = next((t for t in acct.trash if t["id"] == tid), None)
        if item is None:
            raise HttpError(404, "not_found", "unknown trash item")
        chan = acct.channel_state(item["channel"])
        if chan is None:
            raise HttpError(404, "not_found", "the item's channel is gone")
        rev = chan.current()
        entries = list(rev.entries) if rev else []
        paths = set(entry_paths(entries))
        entry = item["entry"]
        if entry["path"] in paths:
            raise HttpError(409, "path_taken", entry["path"])
        for p in parents_of(entry["path"]):
            if p not in paths:
                entries.append({"kind": "dir", "mtime_ns": 0, "path": p, "size": 0,
                                "weave_digest": None})
                paths.add(p)
        entries.append(entry)
        new = commit_revision(self.state, acct, chan, sort_entries(entries),
                              rev.id if rev else None, {"source": "restore"}, trash=False)
        acct.trash.remove(item)
        return json_reply({"restored": True, "id": new.id})

    def byos_claims(self, req, acct, body):
        code = self.state.config["pairingCode"]
        if code is None:
            code = "VK-%s-%s" % (secrets.token_hex(2).upper(), secrets.token_hex(2).upper())
        return json_reply({"code": code})

