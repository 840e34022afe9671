"""Service operations shared by the API and the control calls."""

import copy
import hashlib
import secrets
import time

from .codecs import (channel_key, dumps, entry_path, entry_paths, is_uint, parents_of, path_problem,
                     sort_entries, split_chunks, under, weave_digest, weave_of)
from .state import Revision


def commit_revision(state, acct, chan, entries, parent, meta=None, text=None, forced_id=None,
                    trash=True):
    """Makes a new current revision of `chan` and returns it."""
    meta = dict(meta or {})
    if text is None:
        text = dumps(entries).encode("utf-8")
    counter = state.next_counter()
    rid = forced_id or hashlib.sha256(b"\n".join([
        chan.key.encode("utf-8"), (parent or "").encode("ascii", "replace"),
        str(counter).encode(), text])).hexdigest()
    prior = chan.revisions.get(parent) if parent else None
    if prior is not None and "directoryMove" not in meta and state.config["detectDirectoryMoves"]:
        move = detect_move(acct, prior.entries, entries)
        if move:
            meta["directoryMove"] = move
    rev = Revision(rid, parent, entries, text, time.monotonic(), meta)
    chan.revisions[rid] = rev
    if rid in chan.order:
        chan.order.remove(rid)
    chan.order.append(rid)
    if trash and prior is not None:
        trash_removed(acct, chan, prior.entries, entries)
    state.changed(acct)
    return rev


def trash_removed(acct, chan, old_entries, new_entries):
    kept = set(entry_paths(new_entries))
    now_ms = int(time.time() * 1000)
    for e in old_entries:
        if not isinstance(e, dict) or e.get("kind") != "file":
            continue
        path = e.get("path")
        if not isinstance(path, str) or path in kept:
            continue
        versions = 1 + sum(1 for t in acct.trash if t["channel"] == chan.key and t["name"] == path)
        size = e.get("size") if is_uint(e.get("size")) else 0
        acct.trash.append({"id": secrets.token_hex(16), "name": path, "size": size,
                           "deletedAt": now_ms, "versionCount": versions,
                           "channel": chan.key, "entry": copy.deepcopy(e)})


def _entry_key(e):
    return (e.get("kind"), e.get("size"), e.get("weave_digest"))


def detect_move(acct, old_entries, new_entries):
    """{"from","to"} when `new` arose from `old` by renaming one directory subtree, else None."""
    old = {e["path"]: e for e in old_entries if isinstance(e, dict) and isinstance(e.get("path"), str)}
    new = {e["path"]: e for e in new_entries if isinstance(e, dict) and isinstance(e.get("path"), str)}
    removed = [p for p in old if p not in new]
    added = [p for p in new if p not in old]
    if not removed or len(removed) != len(added):
        return None
    for p in old:
        if p in new:
            a, b = old[p], new[p]
            if a.get("kind") != b.get("kind"):
                return None
            if a.get("kind") != "dir" and _entry_key(a) != _entry_key(b):
                return None
    src = min(removed, key=len)
    dst = min(added, key=len)
    if old[src].get("kind") != "dir" or new[dst].get("kind") != "dir":
        return None
    if under(dst, src) or under(src, dst):
        return None
    if not all(under(p, src) for p in removed) or not all(under(p, dst) for p in added):
        return None
    for p in removed:
        q = dst + p[len(src):]
        a, b = old[p], new.get(q)
        if b is None or a.get("kind") != b.get("kind"):
            return None
        if a.get("kind") == "dir":
            continue
        if a.get("size") != b.get("size"):
            return None
        wa = weave_of(acct, a.get("weave_digest"))
        wb = weave_of(acct, b.get("weave_digest"))
        if wa is not None and wb is not None and (
                wa.get("whole") != wb.get("whole") or wa.get("drifts") != wb.get("drifts")):
            return None
    return {"from": src, "to": dst}


def exchange_subtrees(state, acct, chan, base, paths):
    """The folder exchange: (state, head or None)."""
    rev = chan.current()
    if rev is None or base != rev.id:
        return "apply_prior", None
    a, b = paths
    if not state.flag_on(chan, "directoryExchanges"):
        return "unconfirmed", None
    if a == b or under(a, b) or under(b, a) or path_problem(a) or path_problem(b):
        return "unconfirmed", None
    pa = a.rsplit("/", 1)[0] if "/" in a else ""
    pb = b.rsplit("/", 1)[0] if "/" in b else ""
    if pa != pb and not state.flag_on(chan, "crossParentDirectoryExchanges"):
        return "unconfirmed", None
    by_path = {entry_path(e): e for e in rev.entries if entry_path(e) is not None}
    if by_path.get(a, {}).get("kind") != "dir" or by_path.get(b, {}).get("kind") != "dir":
        return "unconfirmed", None

    def place(p):
        if under(p, a):
            return b + p[len(a):]
        if under(p, b):
            return a + p[len(b):]
        return None

    new_entries = relocated_entries(acct, rev.entries, place)
    if new_entries is None:
        return "unconfirmed", None
    new_rev = commit_revision(state, acct, chan, sort_entries(new_entries), rev.id,
                              meta={"exchange": [a, b]}, trash=False)
    chan.exchanges.append({"base": base, "head": new_rev.id, "paths": [a, b]})
    return "applied", new_rev.id


def relocated_entries(acct, entries, place):
    """The entries with every path that `place` maps moved there, moved files getting weaves
    that carry their new path (stored under their digest); None when a moved file's weave is not
    held."""
    out = []
    new_weaves = {}
    for e in entries:
        q = place(e["path"]) if isinstance(e, dict) and isinstance(e.get("path"), str) else None
        if q is None:
            out.append(e)
            continue
        moved = dict(e)
        moved["path"] = q
        if e.get("kind") == "file":
            w = weave_of(acct, e.get("weave_digest"))
            if w is None:
                return None
            w2 = dict(w)
            w2["path"] = q
            wid = weave_digest(w2)
            if wid is None:
                return None
            new_weaves[wid] = w2
            moved["weave_digest"] = wid
        out.append(moved)
    acct.weaves.update(new_weaves)
    return out


def move_subtree(state, acct, chan, src, dst):
    """Another device's rename of the folder `src` to `dst`, committed on top of the current
    revision with "directoryMove"; the new revision, or None when the move does not fit."""
    rev = chan.current()
    if rev is None or under(dst, src) or under(src, dst) or path_problem(src) or path_problem(dst):
        return None
    by_path = {entry_path(e): e for e in rev.entries if entry_path(e) is not None}
    if by_path.get(src, {}).get("kind") != "dir" or any(under(p, dst) for p in by_path):
        return None
    new_entries = relocated_entries(
        acct, rev.entries, lambda p: dst + p[len(src):] if under(p, src) else None)
    if new_entries is None:
        return None
    return commit_revision(state, acct, chan, sort_entries(new_entries), rev.id,
                           meta={"directoryMove": {"from": src, "to": dst}})


def retired_directories(chan, parent, paths):
    if parent is None:
        return []
    chain = chan.ancestors(parent)
    if not chain:
        return None
    present = set(entry_paths(chain[0].entries))
    out = []
    for p in paths:
        if p in present:
            continue
        recreated = False
        for rev in chain:   # from the parent back
            if p in (rev.meta.get("recreateDirectories") or []):
                recreated = True
                break
            if rev is chain[0]:
                continue
            if any(isinstance(e, dict) and e.get("path") == p and e.get("kind") == "dir"
                   for e in rev.entries):
                break
        else:
            continue
        if not recreated:
            out.append(p)
    return out


def drive_type_conflicts(rev):
    if "driveTypeConflicts" in rev.meta:
        return rev.meta["driveTypeConflicts"]
    implied = set()
    for p in entry_paths(rev.entries):
        if isinstance(p, str):
            implied.update(parents_of(p))
    return [entry_path(e) for e in rev.entries if entry_path(e) in implied
            and e.get("kind") == "file"]


def posture_reply(state, acct):
    if state.config["posture"] is not None:
        return state.config["posture"]
    files = 0
    for chan in acct.states.values():
        rev = chan.current()
        if rev:
            files += sum(1 for e in rev.entries if isinstance(e, dict) and e.get("kind") == "file")
    encrypted = sum(1 for c in acct.channels if c.get("encrypted") is True)
    return {"summary": {"score": 92, "files": files, "drifts": acct.chunks.count(),
                        "channels": len(acct.channels), "replicaCount": 2,
                        "verifiedReplicas": 2, "byosNodes": 0,
                        "encryptedChannels": encrypted, "riskLevel": "low"},
            "riskFlags": [], "replicas": [{"region": "cn-east-1"}]}


def clients_page(state):
    if state.config["clientsPage"] is not None:
        return state.config["clientsPage"]
    release = state.config["release"]
    return ("<!doctype html>\n<html lang=\"zh\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"orvane-client-release\" content=\"%s\">\n"
            "<title>Orvane 客户端下载</title>\n</head>\n<body>\n<h1>Orvane 客户端下载</h1>\n"
            "<p>最新版本 %s</p>\n</body>\n</html>\n") % (release, release.split("+")[0])


def make_channel(acct, cloud_path, label, encrypted=False, cid=None):
    obj = {"id": cid if cid is not None else "ch-" + secrets.token_hex(6),
           "cloud_path": cloud_path, "encrypted": encrypted, "kdfSalt": None,
           "local_label": label}
    acct.channels.append(obj)
    key = channel_key(obj)
    if key is not None:
        acct.state_for(key)
    return obj


def store_file(acct, path, data, chunking="cdc", chunk_size=None):
    if chunking == "fixed":
        size = chunk_size or 65536
        pieces = [data[i:i + size] for i in range(0, len(data), size)]
    else:
        pieces = split_chunks(data)
    drifts = []
    for p in pieces:
        d = acct.chunks.put(p)
        drifts.append({"digest": d, "bytes": len(p)})
    weave = {"path": path, "size": len(data), "whole": hashlib.sha256(data).hexdigest(),
             "drifts": drifts}
    wid = weave_digest(weave)
    acct.weaves[wid] = weave
    return wid, weave

