"""The control API."""

import base64
import copy
import fnmatch
import secrets
import time

from .constants import CAPABILITY_FLAGS, DECIMAL, DEFAULT_CONFIG
from .codecs import (JsonProblem, channel_key, parents_of, parse_json, path_problem, sort_entries,
                     under, weave_digest)
from .state import FaultRule, HttpError
from .operations import commit_revision, exchange_subtrees, move_subtree, store_file


class Control:
    def __init__(self, state, drive):
        self.state = state
        self.drive = drive
        self.post = {
            "reset": self.reset,
            "account": self.account,
            "config": self.config,
            "capabilities": self.capabilities,
            "channels": self.channels,
            "listing": self.listing,
            "files": self.files,
            "chunks": self.chunks,
            "weaves": self.weaves,
            "exchange": self.exchange,
            "move": self.move,
            "attempt": self.attempt,
            "trash": self.trash,
            "drive": self.drive_overlay,
            "feed/bump": self.bump,
            "faults": self.add_faults,
            "faults/clear": self.clear_faults,
            "faults/release": self.release_faults,
            "log/clear": self.clear_log,
        }
        self.get = {
            "health": self.health,
            "log": self.read_log,
            "faults": self.list_faults,
            "state": self.read_state,
            "revision": self.read_revision,
            "weave": self.read_weave,
            "chunk": self.read_chunk,
            "trash": self.read_trash,
        }

    def handle(self, method, name, params, body):
        table = self.post if method == "POST" else self.get if method == "GET" else {}
        func = table.get(name)
        if func is None:
            raise HttpError(404, "not_found", "no control call %s %s" % (method, name))
        with self.state.lock:
            return func(params if method == "GET" else body)

    @staticmethod
    def _obj(body):
        if body is None:
            return {}
        if not isinstance(body, dict):
            raise HttpError(400, "bad_request", "control body must be an object")
        return body

    def _chan(self, acct, body, create=False):
        key = body.get("channel")
        if isinstance(key, int) and not isinstance(key, bool):
            key = str(key)
        if not isinstance(key, str):
            raise HttpError(400, "bad_request", "channel is required")
        chan = acct.channel_state(key)
        if chan is None:
            raise HttpError(404, "not_found", "unknown channel %r" % key)
        return chan

    def health(self, params):
        return {"ok": True, "accounts": list(self.state.accounts)}

    def reset(self, body):
        self.state.reset()
        return {"ok": True}

    def account(self, body):
        body = self._obj(body)
        user, password = body.get("user"), body.get("password")
        if not isinstance(user, str) or not user or ":" in user or not isinstance(password, str):
            raise HttpError(400, "bad_request", "user (no colon) and password are required")
        acct = self.state.accounts.get(user)
        if acct is None:
            self.state.add_account(user, password)
        else:
            acct.password = password
        return {"user": user}

    SETTING_TYPES = {
        "strict": bool, "validateCommits": bool, "detectDirectoryMoves": bool, "logBodies": bool,
        "pageThreshold": int, "davLag": (int, float), "feedMaxWait": (int, float),
        "release": str, "clientsPage": (str, type(None)), "webQueue": (str, type(None)),
        "pairingCode": (str, type(None)),
    }

    def config(self, body):
        body = self._obj(body)
        for k, v in body.items():
            if k not in DEFAULT_CONFIG:
                raise HttpError(400, "bad_request", "unknown setting %s" % k)
            want = self.SETTING_TYPES.get(k)
            if want and (not isinstance(v, want) or (want is not bool and isinstance(v, bool))):
                raise HttpError(400, "bad_request", "setting %s has the wrong type" % k)
            if k in ("pageThreshold", "davLag", "feedMaxWait") and v < 0:
                raise HttpError(400, "bad_request", "setting %s must not be negative" % k)
        if "pageSupportOffStatus" in body and body["pageSupportOffStatus"] not in (404, 405):
            raise HttpError(400, "bad_request", "pageSupportOffStatus is 404 or 405")
        if "optionsProbe" in body and body["optionsProbe"] not in ("cursor", "plain", 404, 405):
            raise HttpError(400, "bad_request", "optionsProbe is cursor, plain, 404 or 405")
        self.state.config.update(body)
        self.state.cond.notify_all()
        return dict(self.state.config)

    def capabilities(self, body):
        body = dict(self._obj(body))
        acct = self.state.account_for_control(body)
        body.pop("user", None)
        target = self.state.capabilities
        chan = None
        if "channel" in body:
            chan = self._chan(acct, body)
            target = chan.capabilities
            body.pop("channel")
        for k in body:
            if k not in CAPABILITY_FLAGS:
                raise HttpError(400, "bad_request", "unknown capability %s" % k)
        target.update(body)
        return self.state.flags_for(chan) if chan else dict(self.state.capabilities)

    def channels(self, body):
        body = self._obj(body)
        acct = self.state.account_for_control(body)
        items = body.get("channels", [])
        if not isinstance(items, list):
            raise HttpError(400, "bad_request", "channels must be a list")
        if body.get("replace"):
            acct.channels = []
        out = []
        for c in items:
            if not isinstance(c, dict):
                raise HttpError(400, "bad_request", "a channel is an object")
            if body.get("raw"):
                obj = copy.deepcopy(c)
            else:
                obj = {"id": c.get("id", "ch-" + secrets.token_hex(6)),
                       "cloud_path": c.get("cloud_path", "."),
                       "encrypted": c.get("encrypted", False),
                       "kdfSalt": c.get("kdfSalt", secrets.token_hex(16)
                                        if c.get("encrypted") else None),
                       "local_label": c.get("local_label", "我的文件")}
                for k, v in c.items():
                    obj.setdefault(k, v)
            acct.channels.append(obj)
            key = channel_key(obj)
            if key is not None:
                acct.state_for(key)
            out.append(obj)
        return {"channels": out}

    def _commit(self, acct, chan, body, entries, text=None, meta=None):
        parent = body["parent"] if "parent" in body else (
            chan.current().id if chan.current() else None)
        meta = dict(meta or {})
        meta["source"] = "control"
        for k in ("directoryMove", "driveTypeConflicts", "deleteEmptyDirectories",
                  "recreateDirectories"):
            if k in body:
                meta[k] = body[k]
        forced = body.get("id")
        if forced is not None and not isinstance(forced, str):
            raise HttpError(400, "bad_request", "id must be a string")
        rev = commit_revision(self.state, acct, chan, entries, parent, meta, text=text,
                              forced_id=forced, trash=body.get("trash", True))
        return rev

    def listing(self, body):
        body = self._obj(body)
        acct = self.state.account_for_control(body)
        chan = self._chan(acct, body)
        text = None
        if "text" in body:
            if not isinstance(body["text"], str):
                raise HttpError(400, "bad_request", "text must be a string")
            text = body["text"].encode("utf-8")
            try:
                entries, _ = parse_json(text)
            except JsonProblem as e:
                raise HttpError(400, "bad_request", str(e))
        else:
            entries = body.get("entries", [])
        if not isinstance(entries, list):
            raise HttpError(400, "bad_request", "entries must be an array")
        rev = self._commit(acct, chan, body, entries, text)
        return {"id": rev.id, "entriesBytes": len(rev.text)}

    def files(self, body):
        body = self._obj(body)
        acct = self.state.account_for_control(body)
        chan = self._chan(acct, body)
        rev = chan.current()
        if "expectCurrent" in body and body["expectCurrent"] != (rev.id if rev else None):
            # A writer that read the listing first changes it only if nobody committed since.
            raise HttpError(409, "stale_current", "the current revision is no longer %r" % (body["expectCurrent"],))
        entries = {e["path"]: e for e in (rev.entries if rev else [])
                   if isinstance(e, dict) and isinstance(e.get("path"), str)}
        for p in body.get("remove", []):
            for q in [q for q in entries if under(q, p)]:
                del entries[q]
        mtime_default = body.get("mtime_ns", 1700000000000000000)
        made = {}

        def add_dirs(path, include_self):
            for p in parents_of(path) + ([path] if include_self else []):
                if p not in entries:
                    entries[p] = {"kind": "dir", "mtime_ns": mtime_default, "path": p,
                                  "size": 0, "weave_digest": None}

        for d in body.get("dirs", []):
            if path_problem(d):
                raise HttpError(400, "bad_request", "bad directory path %r" % (d,))
            add_dirs(d, True)
        for f in body.get("files", []):
            if not isinstance(f, dict) or path_problem(f.get("path")):
                raise HttpError(400, "bad_request", "a file needs a path")
            if "base64" in f:
                data = base64.b64decode(f["base64"])
            else:
                data = f.get("text", "").encode("utf-8")
            wid, weave = store_file(acct, f["path"], data, f.get("chunking", body.get(
                "chunking", "cdc")), f.get("chunkSize", body.get("chunkSize")))
            add_dirs(f["path"], False)
            entries[f["path"]] = {"kind": "file", "mtime_ns": f.get("mtime_ns", mtime_default),
                                  "path": f["path"], "size": len(data), "weave_digest": wid}
            made[f["path"]] = {"weave": wid, "whole": weave["whole"], "size": len(data),
                               "drifts": [d["digest"] for d in weave["drifts"]]}
        new = self._commit(acct, chan, body, sort_entries(entries.values()))
        return {"id": new.id, "files": made}

    def chunks(self, body):
        body = self._obj(body)
        acct = self.state.account_for_control(body)
        out = []
        for c in body.get("chunks", []):
            data = base64.b64decode(c) if isinstance(c, str) else b""
            out.append(acct.chunks.put(data))
        return {"digests": out}

    def weaves(self, body):
        body = self._obj(body)
        acct = self.state.account_for_control(body)
        ids = []
        for item in body.get("weaves", []):
            if isinstance(item, dict) and "weave" in item:
                w, wid = item["weave"], item.get("id")
            else:
                w, wid = item, None
            wid = wid or weave_digest(w)
            if not isinstance(wid, str):
                raise HttpError(400, "bad_request", "a weave without an id needs its members")
            acct.weaves[wid] = w
            ids.append(wid)
        return {"ids": ids}

    def exchange(self, body):
        body = self._obj(body)
        acct = self.state.account_for_control(body)
        chan = self._chan(acct, body)
        paths = body.get("paths")
        if not isinstance(paths, list) or len(paths) != 2:
            raise HttpError(400, "bad_request", "paths must hold two folders")
        cur = chan.current()
        result, head = exchange_subtrees(self.state, acct, chan, body.get(
            "base", cur.id if cur else None), paths)
        return {"state": result, "head": head}

    def move(self, body):
        body = self._obj(body)
        acct = self.state.account_for_control(body)
        chan = self._chan(acct, body)
        src, dst = body.get("from"), body.get("to")
        if not isinstance(src, str) or not isinstance(dst, str):
            raise HttpError(400, "bad_request", "from and to must be strings")
        rev = move_subtree(self.state, acct, chan, src, dst)
        if rev is None:
            raise HttpError(400, "bad_request", "not a movable folder")
        return {"id": rev.id, "parent": rev.parent}

    def attempt(self, body):
        body = self._obj(body)
        acct = self.state.account_for_control(body)
        chan = self._chan(acct, body)
        token = body.get("attempt")
        if not isinstance(token, str):
            raise HttpError(400, "bad_request", "attempt is required")
        att = chan.attempts.get(token)
        if att is None:
            return {"known": False}
        return {"known": True, "status": att["status"], "id": att["id"],
                "pages": sorted(att["pages"])}

    def trash(self, body):
        body = self._obj(body)
        acct = self.state.account_for_control(body)
        chan = self._chan(acct, body)
        out = []
        for item in body.get("files", []):
            if not isinstance(item, dict) or not isinstance(item.get("name", (item.get(
                    "entry") or {}).get("path")), str):
                raise HttpError(400, "bad_request", "a trash item needs a name or an entry")
            entry = item.get("entry") or {"kind": "file", "mtime_ns": 0, "path": item["name"],
                                          "size": item.get("size", 0),
                                          "weave_digest": item.get("weave_digest")}
            t = {"id": item.get("id", secrets.token_hex(16)), "name": item.get(
                "name", entry["path"]), "size": item.get("size", entry.get("size", 0)),
                 "deletedAt": item.get("deletedAt", int(time.time() * 1000)),
                 "versionCount": item.get("versionCount", 1), "channel": chan.key,
                 "entry": entry}
            acct.trash.append(t)
            out.append(t["id"])
        return {"ids": out}

    def read_trash(self, params):
        acct = self.state.account_for_control(params)
        return {"files": [{k: v for k, v in t.items()} for t in acct.trash]}

    def drive_overlay(self, body):
        body = self._obj(body)
        acct = self.state.account_for_control(body)
        overlay = body.get("overlay", {})
        if not isinstance(overlay, dict):
            raise HttpError(400, "bad_request", "overlay maps drive paths to overrides")
        if body.get("replace"):
            acct.overlay = {}
        for path, opts in overlay.items():
            if opts is None:
                acct.overlay.pop(path, None)
            else:
                acct.overlay[path] = opts
        if body.get("bump", True):
            self.state.changed(acct)
        return {"overlay": acct.overlay}

    def bump(self, body):
        acct = self.state.account_for_control(self._obj(body))
        self.state.changed(acct)
        return {"cursor": acct.cursor()}

    def add_faults(self, body):
        body = self._obj(body)
        rules = body.get("rules", [body] if "action" in body else [])
        ids = []
        made = []
        for opts in rules:
            self.state.fault_ids += 1
            made.append(FaultRule(self.state.fault_ids, opts))
            ids.append(self.state.fault_ids)
        self.state.faults.extend(made)
        return {"ids": ids}

    def clear_faults(self, body):
        self.state.release_faults(self.state.faults)
        self.state.faults = []
        return {"ok": True}

    def release_faults(self, body):
        ids = self._obj(body).get("ids")
        if ids is not None and (not isinstance(ids, list) or
                                not all(isinstance(i, int) and not isinstance(i, bool) for i in ids)):
            raise HttpError(400, "bad_request", "ids is a list of rule ids")
        chosen = [r for r in self.state.faults if ids is None or r.id in ids]
        self.state.release_faults(chosen)
        return {"released": [r.id for r in chosen]}

    def list_faults(self, params):
        return {"rules": [r.describe() for r in self.state.faults]}

    def clear_log(self, body):
        self.state.log.clear()
        return {"next": self.state.log_seq + 1}

    def read_log(self, params):
        since_text = params.get("since") or "0"
        if not DECIMAL.match(since_text):
            raise HttpError(400, "bad_request", "since must be a decimal number")
        since = int(since_text)
        path = params.get("path")
        method = params.get("method")
        out = []
        for rec in self.state.log:
            if rec["seq"] <= since:
                continue
            if path and not fnmatch.fnmatchcase(rec["path"], path):
                continue
            if method and rec["method"] != method:
                continue
            out.append(dict(rec))
        return {"entries": out, "last": self.state.log_seq}

    def read_state(self, params):
        acct = self.state.account_for_control(params)
        out = {"user": acct.user, "channels": acct.channels, "cursor": acct.cursor(),
               "seq": acct.seq, "chunks": acct.chunks.count(), "weaves": len(acct.weaves),
               "trash": len(acct.trash), "states": {}}
        for key, chan in acct.states.items():
            cur = chan.current()
            out["states"][key] = {
                "current": cur.id if cur else None,
                "revisions": [chan.revisions[r].summary() for r in chan.order],
                "attempts": {t: {"status": a["status"], "id": a["id"], "pages": sorted(a["pages"])}
                             for t, a in chan.attempts.items()},
                "exchanges": chan.exchanges,
                "capabilities": self.state.flags_for(chan),
            }
        return out

    def read_revision(self, params):
        acct = self.state.account_for_control(params)
        chan = self._chan(acct, params)
        rid = params.get("id")
        rev = chan.revisions.get(rid) if rid else chan.current()
        if rev is None:
            raise HttpError(404, "not_found", "no such revision")
        out = rev.summary()
        out["entries"] = rev.entries
        out["text"] = rev.text.decode("utf-8", "replace")
        return out

    def read_weave(self, params):
        acct = self.state.account_for_control(params)
        w = acct.weaves.get(params.get("id"))
        if w is None:
            raise HttpError(404, "not_found", "unknown weave")
        return {"weave": w, "digest": weave_digest(w)}

    def read_chunk(self, params):
        acct = self.state.account_for_control(params)
        data = acct.chunks.get(params.get("digest", ""))
        if data is None:
            return {"held": False}
        return {"held": True, "bytes": len(data), "base64": base64.b64encode(data).decode()}

