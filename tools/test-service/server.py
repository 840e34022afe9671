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
"""

import argparse
import base64
import binascii
import collections
import copy
import fnmatch
import hashlib
import hmac
import http.server
import json
import os
import re
import secrets
import shutil
import signal
import select
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
import zlib
from xml.sax.saxutils import escape as xml_escape

API_ROOT = "/api/vesk/v1/"
DAV_ROOT = "/api/dav/"
CLIENTS_ROOT = "/clients/"
CONTROL_ROOT = "/_control/"
REDIRECT_ROOT = "/_r/"

MAX_FRAME = 1 << 20                 # largest chunk, download or upload
MAX_BATCH_BODY = 6 * 1024 * 1024    # drifts/batch request body
PAGE_BYTES = 524288                 # listing page, both directions
MAX_SOUND = 10000
MAX_EBB = 10000
MAX_WEAVE_IDS = 400
MAX_WEAVE_BATCH = 400
MAX_WEAVE_BATCH_BYTES = 524288
MAX_HISTORY_PATHS = 400
MAX_FEED_WAIT = 20.0
MAX_REQUEST_BODY = 64 * 1024 * 1024
MAX_DECODED_BODY = 256 * 1024 * 1024
MAX_DELAY = 60.0
LOG_CAPACITY = 20000
LOG_BODY_LIMIT = 65536

HEX64 = re.compile(r"[0-9a-f]{64}\Z")
HEX64_ANY = re.compile(r"[0-9a-fA-F]{64}\Z")
HEX32 = re.compile(r"[0-9a-f]{32}\Z")
DECIMAL = re.compile(r"[0-9]+\Z")

CAPABILITY_FLAGS = (
    "snapshotPages",
    "snapshotAttempts",
    "emptyDirectoryDeletes",
    "directoryTreeDeletes",
    "directoryRecreations",
    "directoryExchanges",
    "crossParentDirectoryExchanges",
)

DEFAULT_CONFIG = {
    "strict": True,                  # conformance checks on every request
    "validateCommits": True,         # check posted listings (paths, kinds, held weaves)
    "pageThreshold": 1048576,        # entry-array bytes above which a listing is paged
    "pageSupportOffStatus": 404,     # page-support answer while pages are off (404 or 405)
    "davLag": 0.0,                   # seconds the web-drive view trails the current listing
    "optionsProbe": "cursor",        # "cursor", "plain" (200 without header), 404 or 405
    "release": "1.4.0+27",           # release mark on /clients/
    "clientsPage": None,             # whole page text instead of the built-in one
    "webQueue": "idle/0",            # X-Vesk-Web-Queue reply value
    "feedMaxWait": MAX_FEED_WAIT,    # upper bound of a change-feed long poll, seconds
    "feedRetryAfter": None,          # "retryAfter" on a timed-out long poll (None: left out)
    "detectDirectoryMoves": True,    # derive "directoryMove" from pure subtree renames
    "logBodies": True,               # keep decoded JSON request bodies in the request log
    "posture": None,                 # whole posture reply instead of the computed one
    "pairingCode": None,             # fixed byos/claims code instead of a random one
}

GEAR_MASK = (1 << 64) - 1
MIN_CHUNK = 0x10000
MAX_CHUNK = 0x100000
STRICT_MASK = 0x3FFFF
LOOSE_MASK = 0x3FFF


# ---------------------------------------------------------------------------------------------
# Codecs: canonical weave digest, chunker, frames, JSON with order checks.

def _gear_table():
    table = []
    for j in range(256):
        z = ((j + 2) * 0x9E3779B97F4A7C15) & GEAR_MASK
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & GEAR_MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & GEAR_MASK
        table.append(z ^ (z >> 31))
    return table


GEAR = _gear_table()


def split_chunks(data):
    """Content-defined chunks of `data` (the clients' cut rule), as a list of bytes."""
    chunks = []
    pos = 0
    n = len(data)
    gear = GEAR
    while pos < n:
        rest = n - pos
        if rest <= MIN_CHUNK:
            chunks.append(data[pos:])
            break
        limit = min(rest, MAX_CHUNK)
        cut = limit
        h = 0
        # The rolling value only depends on the last 64 bytes, so start just before the first
        # position that is tested.
        start = MIN_CHUNK - 1 - 64
        for i in range(start, limit):
            h = ((h << 1) + gear[data[pos + i]]) & GEAR_MASK
            if i >= MIN_CHUNK - 1:
                mask = STRICT_MASK if i < MAX_CHUNK - 2 else LOOSE_MASK
                if h & mask == 0:
                    cut = i + 1
                    break
        chunks.append(data[pos:pos + cut])
        pos += cut
    return chunks


def canonical_text(value):
    """Compact JSON, keys sorted at every level, every character above U+007E as \\uXXXX."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True,
                      allow_nan=False)


def is_uint(v, bits=64):
    return isinstance(v, int) and not isinstance(v, bool) and 0 <= v < (1 << bits)


def is_int64(v):
    return isinstance(v, int) and not isinstance(v, bool) and -(1 << 63) <= v < (1 << 63)


def weave_digest(value):
    """The weave id: SHA-256 of the canonical text of its four members, or None."""
    if not isinstance(value, dict):
        return None
    path, size, whole, drifts = (value.get(k) for k in ("path", "size", "whole", "drifts"))
    if not isinstance(path, str) or not is_uint(size) or not isinstance(whole, str) \
            or not isinstance(drifts, list):
        return None
    text = canonical_text({"drifts": drifts, "path": path, "size": size, "whole": whole})
    return hashlib.sha256(text.encode("ascii")).hexdigest()


def encode_frames(payloads):
    out = bytearray()
    for p in payloads:
        out += len(p).to_bytes(4, "big")
        out += p
    return bytes(out)


def decode_frames(body, max_frame=MAX_FRAME):
    """Frames of `body`: (list of payloads, error text or None). Stops at the first bad frame."""
    frames = []
    pos = 0
    while pos < len(body):
        if len(body) - pos < 4:
            return frames, "frame header cut short"
        n = int.from_bytes(body[pos:pos + 4], "big")
        pos += 4
        if n > max_frame:
            return frames, "frame of %d bytes exceeds %d" % (n, max_frame)
        if len(body) - pos < n:
            return frames, "frame body cut short"
        frames.append(body[pos:pos + n])
        pos += n
    return frames, None


def utf8_key(s):
    return s.encode("utf-8", "surrogatepass")


class JsonProblem(Exception):
    pass


def parse_json(data):
    """(value, key lists in completion order). Refuses invalid UTF-8, NaN and repeated keys."""
    try:
        text = data.decode("utf-8") if isinstance(data, (bytes, bytearray)) else data
    except UnicodeDecodeError:
        raise JsonProblem("body is not valid UTF-8")
    key_lists = []

    def hook(pairs):
        keys = [k for k, _ in pairs]
        if len(set(keys)) != len(keys):
            raise JsonProblem("a key is given twice")
        key_lists.append(keys)
        return dict(pairs)

    def no_constant(name):
        raise JsonProblem("%s is not JSON" % name)

    try:
        value = json.loads(text, object_pairs_hook=hook, parse_constant=no_constant)
    except JsonProblem:
        raise
    except (ValueError, RecursionError) as e:
        raise JsonProblem("body is not JSON: %s" % e)
    return value, key_lists


WEAVE_TEXT_ORDER = ("path", "size", "whole", "drifts")
DRIFT_TEXT_ORDER = ("digest", "bytes", "nonce", "plain_bytes", "e2ee", "compressed")


def _in_declared_order(keys, declared):
    known = [k for k in keys if k in declared]
    return known == [k for k in declared if k in known]


def order_problem(key_lists, mode):
    """None when every object's members come in the order `mode` asks for, else a text."""
    if mode == "bytes":
        for keys in key_lists:
            if [utf8_key(k) for k in keys] != sorted(utf8_key(k) for k in keys):
                return "members out of byte order: %s" % ",".join(keys)
    elif mode == "weave":
        if key_lists and not _in_declared_order(key_lists[-1], WEAVE_TEXT_ORDER):
            return "weave members out of declared order: %s" % ",".join(key_lists[-1])
        for keys in key_lists[:-1]:
            if not _in_declared_order(keys, DRIFT_TEXT_ORDER):
                return "chunk members out of declared order: %s" % ",".join(keys)
    return None


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def gunzip(data, limit=MAX_DECODED_BODY):
    if data[:2] != b"\x1f\x8b":
        raise ValueError("not a gzip stream")
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    out = d.decompress(data, limit + 1)
    if len(out) > limit:
        raise ValueError("gzip body too large")
    if not d.eof:
        raise ValueError("gzip stream cut short")
    if d.unused_data:
        raise ValueError("bytes after the gzip stream")
    return out


def channel_key(channel):
    """The id a channel is addressed by: a non-empty string, or a non-negative integer's digits."""
    if not isinstance(channel, dict):
        return None
    cid = channel.get("id")
    if isinstance(cid, str) and cid:
        return cid
    if is_uint(cid, 63):
        return str(cid)
    return None


def path_problem(path):
    if not isinstance(path, str) or not path:
        return "empty path"
    if "\x00" in path:
        return "path holds NUL"
    if path.startswith("/"):
        return "path begins with /"
    for part in path.split("/"):
        if part in ("", ".", ".."):
            return "path has an empty, . or .. part"
    return None


def under(path, base):
    return path == base or path.startswith(base + "/")


def parents_of(path):
    parts = path.split("/")
    return ["/".join(parts[:i]) for i in range(1, len(parts))]


def entry_path(e):
    """The entry's path when it is a string, else None (injected listings may hold anything)."""
    if isinstance(e, dict) and isinstance(e.get("path"), str):
        return e["path"]
    return None


def sort_entries(entries):
    return sorted(entries, key=lambda e: utf8_key(entry_path(e) or ""))


def entry_paths(entries):
    return [p for p in map(entry_path, entries) if p is not None]


def weave_of(acct, digest):
    """The held weave object named by `digest`, or None."""
    if not isinstance(digest, str):
        return None
    w = acct.weaves.get(digest)
    return w if isinstance(w, dict) else None


# ---------------------------------------------------------------------------------------------
# State.

class HttpError(Exception):
    def __init__(self, status, code, detail=None, headers=None):
        super().__init__(detail or code)
        self.status = status
        self.code = code
        self.detail = detail
        self.headers = headers or []


class ChunkStore:
    """Chunks by digest; in memory, or written through to a directory."""

    def __init__(self, directory=None):
        self.directory = directory
        self.memory = {}
        self.sizes = {}
        if directory:
            os.makedirs(directory, exist_ok=True)

    def has(self, digest):
        return digest in self.sizes

    def size(self, digest):
        return self.sizes.get(digest)

    def put(self, data):
        digest = hashlib.sha256(data).hexdigest()
        if digest in self.sizes:
            return digest
        if self.directory:
            final = os.path.join(self.directory, digest)
            tmp = final + ".tmp-%s" % secrets.token_hex(4)
            with open(tmp, "wb") as f:
                f.write(data)
            os.replace(tmp, final)
        else:
            self.memory[digest] = bytes(data)
        self.sizes[digest] = len(data)
        return digest

    def get(self, digest):
        if digest not in self.sizes:
            return None
        if self.directory:
            with open(os.path.join(self.directory, digest), "rb") as f:
                return f.read()
        return self.memory[digest]

    def count(self):
        return len(self.sizes)


class Revision:
    def __init__(self, rid, parent, entries, text, created, meta):
        self.id = rid
        self.parent = parent
        self.entries = entries
        self.text = text              # the fixed entry-array text served inline and in pages
        self.created = created
        self.meta = meta

    def summary(self):
        out = {"id": self.id, "parent": self.parent, "entryCount": len(self.entries),
               "entriesBytes": len(self.text)}
        out.update(self.meta)
        return out


class ChannelState:
    def __init__(self, key):
        self.key = key
        self.revisions = {}
        self.order = []
        self.attempts = {}            # token -> {"status": open|committed|cancelled, "id", "pages"}
        self.exchanges = []
        self.capabilities = {}

    def current(self):
        return self.revisions[self.order[-1]] if self.order else None

    def at(self, when):
        for rid in reversed(self.order):
            if self.revisions[rid].created <= when:
                return self.revisions[rid]
        return None

    def ancestors(self, rid):
        """Revisions from `rid` back to the first, `rid` included."""
        out = []
        seen = set()
        while rid is not None and rid in self.revisions and rid not in seen:
            seen.add(rid)
            rev = self.revisions[rid]
            out.append(rev)
            rid = rev.parent
        return out

    def attempt(self, token):
        return self.attempts.setdefault(token, {"status": "open", "id": None, "pages": {}})


class Account:
    def __init__(self, user, password, store_dir):
        self.user = user
        self.password = password
        self.channels = []            # channel objects as served, in order
        self.states = {}              # channel key -> ChannelState
        self.chunks = ChunkStore(store_dir)
        self.weaves = {}
        self.trash = []
        self.overlay = {}             # web-drive overrides by drive path
        self.epoch = secrets.token_hex(8)
        self.seq = 0
        self.cursors = {self.cursor_of(0): 0}

    def cursor_of(self, seq):
        return hashlib.sha256(("%s:%d" % (self.epoch, seq)).encode()).hexdigest()[:32]

    def cursor(self):
        return self.cursor_of(self.seq)

    def bump(self):
        self.seq += 1
        self.cursors[self.cursor_of(self.seq)] = self.seq

    def state_for(self, key):
        if key not in self.states:
            self.states[key] = ChannelState(key)
        return self.states[key]

    def channel_object(self, key):
        for c in self.channels:
            if channel_key(c) == key:
                return c
        return None

    def channel_state(self, key):
        if key is None or self.channel_object(key) is None:
            return None
        return self.state_for(key)


class FaultRule:
    ACTIONS = ("status", "drop", "cut", "stray", "header", "oversizedFrame", "delay", "redirect")

    def __init__(self, rid, opts):
        if not isinstance(opts, dict):
            raise HttpError(400, "bad_request", "a fault rule is an object")
        self.id = rid
        self.opts = opts
        self.method = opts.get("method", "*")
        self.path = opts.get("path", "*")
        self.query = opts.get("query")
        self.times = opts.get("times", 1)
        self.skip = opts.get("skip", 0)
        self.action = opts.get("action")
        self.after = bool(opts.get("after", False))
        self.fired = 0
        self.seen = 0
        if self.action not in self.ACTIONS:
            raise HttpError(400, "bad_request", "unknown fault action %r" % (self.action,))
        if not isinstance(self.method, str) or not isinstance(self.path, str):
            raise HttpError(400, "bad_request", "fault method and path are strings")
        if not isinstance(self.times, int) or not isinstance(self.skip, int) or self.skip < 0:
            raise HttpError(400, "bad_request", "fault times and skip are integers")
        if self.query is not None and not isinstance(self.query, str):
            raise HttpError(400, "bad_request", "fault query is a string")
        if self.action == "delay":
            seconds = opts.get("seconds", 1.0)
            if not isinstance(seconds, (int, float)) or seconds < 0 or seconds > MAX_DELAY:
                raise HttpError(400, "bad_request", "delay seconds out of range")
        if self.action == "cut":
            hold = opts.get("hold", 0)
            if not isinstance(hold, (int, float)) or hold < 0 or hold > MAX_DELAY:
                raise HttpError(400, "bad_request", "cut hold seconds out of range")
        if self.action == "header" and not isinstance(opts.get("header"), str):
            raise HttpError(400, "bad_request", "header fault needs \"header\"")

    def matches(self, method, path, query):
        if self.times >= 0 and self.fired >= self.times:
            return False
        if self.method != "*" and self.method.upper() != method:
            return False
        if not fnmatch.fnmatchcase(path, self.path):
            return False
        if self.query is not None and self.query not in query:
            return False
        self.seen += 1
        if self.seen <= self.skip:
            return False
        self.fired += 1
        return True

    def describe(self):
        out = dict(self.opts)
        out.update({"id": self.id, "fired": self.fired, "seen": self.seen})
        return out


class State:
    def __init__(self, data_dir, user, password):
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        self.stop_event = threading.Event()
        self.data_dir = data_dir
        self.initial = (user, password)
        self.generation = 0
        self.counter = 0
        self.reset()

    # Everything below runs with the lock held unless it says otherwise.

    def _store_root(self):
        if not self.data_dir:
            return None
        return os.path.join(self.data_dir, "store-%d" % self.generation)

    def reset(self):
        with self.lock:
            old = self._store_root()
            self.generation += 1
            if old and os.path.isdir(old):
                shutil.rmtree(old, ignore_errors=True)
            self.config = copy.deepcopy(DEFAULT_CONFIG)
            self.capabilities = {k: 1 for k in CAPABILITY_FLAGS}
            self.accounts = collections.OrderedDict()
            self.faults = []
            self.fault_ids = 0
            self.log = collections.deque(maxlen=LOG_CAPACITY)
            self.log_seq = 0
            self.add_account(*self.initial)
            self.cond.notify_all()

    def add_account(self, user, password):
        root = self._store_root()
        store = None
        if root:
            store = os.path.join(root, hashlib.sha256(user.encode("utf-8")).hexdigest()[:16],
                                 "drifts")
        acct = Account(user, password, store)
        self.accounts[user] = acct
        return acct

    def primary(self):
        return next(iter(self.accounts.values()))

    def account_for_control(self, body):
        user = body.get("user") if isinstance(body, dict) else None
        if user is None:
            return self.primary()
        acct = self.accounts.get(user)
        if acct is None:
            raise HttpError(404, "not_found", "no account %r" % (user,))
        return acct

    def flags_for(self, chan):
        merged = dict(self.capabilities)
        merged.update(chan.capabilities)
        return merged

    def flag_on(self, chan, name):
        v = self.flags_for(chan).get(name)
        return is_uint(v) and v == 1

    def next_counter(self):
        self.counter += 1
        return self.counter

    def changed(self, acct):
        acct.bump()
        self.cond.notify_all()

    def add_log(self, record):
        self.log_seq += 1
        record["seq"] = self.log_seq
        self.log.append(record)

    def match_fault(self, method, path, query):
        for rule in self.faults:
            if rule.matches(method, path, query):
                return rule
        return None


# ---------------------------------------------------------------------------------------------
# Service operations shared by the API and the control calls.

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


# ---------------------------------------------------------------------------------------------
# Replies.

class Reply:
    def __init__(self, status=200, body=b"", content_type=None, headers=None, frames=None):
        self.status = status
        self.headers = list(headers or [])
        self.body = body
        self.frames = frames            # list of payload suppliers for framed bodies
        self.close = False
        self.length = None
        if content_type:
            self.headers.append(("Content-Type", content_type))
        if frames is not None:
            self.length = sum(4 + n for n, _ in frames)

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def set_header(self, name, value):
        self.headers = [(k, v) for k, v in self.headers if k.lower() != name.lower()]
        if value is not None:
            self.headers.append((name, value))


def json_reply(value, status=200, headers=None):
    return Reply(status, dumps(value).encode("utf-8"), "application/json", headers)


def error_reply(status, code, detail=None, headers=None):
    body = {"error": code}
    if detail:
        body["detail"] = detail
    return json_reply(body, status, headers)


def wrong_value(value):
    if value is None:
        return "0"
    if DECIMAL.match(value):
        return str(int(value) + 1)
    chars = list(value)
    for i in range(len(chars) - 1, -1, -1):
        if chars[i].isalnum():
            chars[i] = "1" if chars[i] == "0" else "0"
            return "".join(chars)
    return value + "0"


class Request:
    def __init__(self, handler, method, raw_path, query, headers, body):
        self.handler = handler
        self.method = method
        self.raw_path = raw_path
        self.query_text = query
        self.headers = headers
        self.body = body
        self.decoded = None
        self.log = None
        self.params = {}
        for part in query.split("&") if query else []:
            name, _, value = part.partition("=")
            try:
                name = urllib.parse.unquote(name, errors="strict")
                value = urllib.parse.unquote(value, errors="strict")
            except UnicodeDecodeError:
                raise HttpError(400, "bad_request", "query is not UTF-8")
            self.params.setdefault(name, value)

    def header(self, name):
        return self.headers.get(name)

    def param(self, name, required=True):
        v = self.params.get(name)
        if v is None and required:
            raise HttpError(400, "bad_request", "missing query parameter %s" % name)
        return v


# ---------------------------------------------------------------------------------------------
# The sync API.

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


# ---------------------------------------------------------------------------------------------
# The web-drive side.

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


# ---------------------------------------------------------------------------------------------
# The control API.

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
        self.state.faults = []
        return {"ok": True}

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


# ---------------------------------------------------------------------------------------------
# HTTP.

class BodyReader:
    """Reads a request body given by Content-Length or chunked transfer coding."""

    def __init__(self, rfile, headers):
        self.rfile = rfile
        self.chunked = "chunked" in (headers.get("Transfer-Encoding") or "").lower()
        self.length = None
        if not self.chunked:
            cl = headers.get("Content-Length")
            if cl is None:
                self.length = 0
            elif not DECIMAL.match(cl.strip()):
                raise HttpError(400, "bad_request", "bad Content-Length")
            else:
                self.length = int(cl.strip())

    def read_all(self, limit):
        """(bytes, complete)."""
        if not self.chunked:
            if self.length > limit:
                raise HttpError(413, "too_large", "body of %d bytes" % self.length)
            data = self._read(self.length)
            return data, len(data) == self.length
        out = bytearray()
        while True:
            line = self.rfile.readline(1024)
            if not line:
                return bytes(out), False
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                raise HttpError(400, "bad_request", "bad chunk size")
            if size == 0:
                while True:   # trailers
                    t = self.rfile.readline(8192)
                    if not t or t in (b"\r\n", b"\n"):
                        break
                return bytes(out), True
            if len(out) + size > limit:
                raise HttpError(413, "too_large", "chunked body over the limit")
            piece = self._read(size)
            out += piece
            self.rfile.readline(8)
            if len(piece) != size:
                return bytes(out), False

    def discard(self):
        left = self.length or 0
        while left > 0:
            try:
                piece = self.rfile.read(min(left, 1 << 20))
            except (ConnectionError, socket.timeout, OSError):
                return
            if not piece:
                return
            left -= len(piece)

    def _read(self, n):
        out = bytearray()
        while len(out) < n:
            try:
                piece = self.rfile.read(min(n - len(out), 1 << 20))
            except (ConnectionError, socket.timeout, OSError):
                break
            if not piece:
                break
            out += piece
        return bytes(out)


REDACTED = "Basic <redacted>"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Small replies must not wait for a delayed ACK from the client.
    disable_nagle_algorithm = True
    server_version = "VeskTestService/1"
    timeout = 600

    def version_string(self):
        return self.server_version

    def setup(self):
        # TLS connections finish their handshake here, in the connection's own thread.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            self.request.do_handshake()
        super().setup()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s - %s\n" % (self.address_string(), fmt % args))

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_HEAD = do_OPTIONS = do_PROPFIND = do_DELETE = do_PATCH = do_GET

    def do_CONNECT(self):
        """A tunnel to the HTTPS port, whatever host:port the request names."""
        state = self.server.state
        record = {"time": time.time(), "method": "CONNECT", "path": self.path, "query": "",
                  "headers": [[k, v] for k, v in self.headers.items()], "bodyBytes": 0,
                  "decodedBytes": 0, "gzip": False, "status": None, "error": None,
                  "fault": None, "redirected": False, "auth": "none", "user": None}
        with state.lock:
            state.add_log(record)
        tls_port = self.server.tls_port
        if tls_port is None:
            record["status"], record["error"] = 405, "method_not_allowed"
            self.close_connection = True
            self.send_reply(error_reply(405, "method_not_allowed", "no HTTPS port"), "CONNECT")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", tls_port), timeout=10)
        except OSError:
            record["status"] = 502
            self.close_connection = True
            self.send_reply(error_reply(502, "bad_gateway"), "CONNECT")
            return
        record["status"] = 200
        self.close_connection = True
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        client = self.connection
        try:
            client.settimeout(None)
            upstream.settimeout(None)
            ends = [client, upstream]
            while not state.stop_event.is_set():
                readable, _, _ = select.select(ends, [], [], 0.5)
                done = False
                for end in readable:
                    data = end.recv(65536)
                    if not data:
                        done = True
                        break
                    (upstream if end is client else client).sendall(data)
                if done:
                    break
        except OSError:
            pass
        finally:
            upstream.close()

    # -- entry

    def dispatch(self):
        state = self.server.state
        method = self.command
        raw_path, _, query = self.path.partition("?")
        try:
            self.reader = BodyReader(self.rfile, self.headers)
        except HttpError as e:
            self.close_connection = True
            self.send_reply(error_reply(e.status, e.code, e.detail), method)
            return
        if raw_path.startswith(CONTROL_ROOT):
            self.control(method, raw_path[len(CONTROL_ROOT):], query)
            return
        redirected = False
        path = raw_path
        if path.startswith(REDIRECT_ROOT):
            path = path[len(REDIRECT_ROOT) - 1:]
            redirected = True
        # Oversized batch bodies are refused before they are read.
        limit = MAX_BATCH_BODY if path == API_ROOT + "drifts/batch" else MAX_REQUEST_BODY
        if self.reader.length is not None and self.reader.length > limit:
            # Read and drop what fits the general limit so that the client sees the answer.
            self.close_connection = True
            if self.reader.length <= MAX_REQUEST_BODY:
                self.reader.discard()
            body, complete = b"", False
            too_large = True
        else:
            too_large = False
            try:
                body, complete = self.reader.read_all(limit)
            except HttpError as e:
                self.close_connection = True
                self.send_reply(error_reply(e.status, e.code, e.detail), method)
                return
            if not complete:
                self.close_connection = True
        headers = {}
        header_list = []
        for k, v in self.headers.items():
            headers.setdefault(k.lower(), v)
            header_list.append([k, REDACTED if k.lower() == "authorization" else v])
        record = {"time": time.time(), "method": method, "path": raw_path, "query": query,
                  "headers": header_list, "bodyBytes": len(body), "decodedBytes": len(body),
                  "gzip": False, "status": None, "error": None, "fault": None,
                  "redirected": redirected, "auth": "none", "user": None}
        try:
            req = Request(self, method, path, query, _Headers(headers), body)
        except HttpError as e:
            with state.lock:
                state.add_log(record)
            record["status"], record["error"] = e.status, e.code
            self.send_reply(error_reply(e.status, e.code, e.detail), method)
            return
        req.log = record
        req.incomplete = not complete
        with state.lock:
            state.add_log(record)
            rule = state.match_fault(method, raw_path, query)
        if rule:
            record["fault"] = rule.id
        if too_large:
            reply = error_reply(413, "too_large", "body over %d bytes" % limit)
        elif rule and not rule.after and rule.action in ("status", "drop", "redirect"):
            reply = None
        else:
            if rule and rule.action == "delay":
                state.stop_event.wait(float(rule.opts.get("seconds", 1.0)))
            reply = self.route(req, path)
        if rule:
            reply = self.apply_fault(rule, req, reply)
            if reply is None:
                record["status"] = "dropped"
                self.drop()
                return
        record["status"] = reply.status
        if reply.status >= 400 and reply.body:
            try:
                record["error"] = json.loads(reply.body).get("error")
            except (ValueError, AttributeError):
                pass
        self.send_reply(reply, method, rule)

    def route(self, req, path):
        state = self.server.state
        try:
            if path.startswith(API_ROOT):
                return self.api(req, path[len(API_ROOT):])
            if path == DAV_ROOT[:-1] or path.startswith(DAV_ROOT):
                return self.dav(req, path[len(DAV_ROOT):])
            if path == CLIENTS_ROOT[:-1] or path.startswith(CLIENTS_ROOT):
                if req.method not in ("GET", "HEAD"):
                    raise HttpError(405, "method_not_allowed")
                with state.lock:
                    page = clients_page(state)
                return Reply(200, page.encode("utf-8"), "text/html; charset=utf-8")
            raise HttpError(404, "not_found")
        except HttpError as e:
            return error_reply(e.status, e.code, e.detail, e.headers)
        except Exception:   # a fault of the service itself, not of the request
            traceback.print_exc()
            return error_reply(500, "internal", "the test service failed")

    def authenticate(self, req):
        state = self.server.state
        value = req.header("Authorization")
        if value is None:
            req.log["auth"] = "missing"
            raise HttpError(401, "unauthorized", "credentials required",
                            [("WWW-Authenticate", 'Basic realm="vesk"')])
        scheme, _, token = value.partition(" ")
        try:
            if scheme != "Basic":
                raise ValueError
            user, sep, password = base64.b64decode(token, validate=True).decode(
                "utf-8").partition(":")
            if not sep:
                raise ValueError
        except (ValueError, binascii.Error, UnicodeDecodeError):
            req.log["auth"] = "malformed"
            raise HttpError(401, "unauthorized", "malformed credentials",
                            [("WWW-Authenticate", 'Basic realm="vesk"')])
        req.log["user"] = user
        acct = state.accounts.get(user)
        if acct is None or not hmac.compare_digest(acct.password.encode("utf-8"),
                                                   password.encode("utf-8")):
            req.log["auth"] = "wrong"
            raise HttpError(401, "unauthorized", "wrong user or password",
                            [("WWW-Authenticate", 'Basic realm="vesk"')])
        req.log["auth"] = "ok"
        return acct

    def client_header(self, req):
        if self.server.state.config["strict"] and req.header("X-Tavrin-Client") != "1":
            raise HttpError(400, "missing_client_header", "X-Tavrin-Client: 1 is required")

    def api(self, req, rest):
        state = self.server.state
        segments = []
        for s in rest.split("/"):
            try:
                segments.append(urllib.parse.unquote(s, errors="strict"))
            except UnicodeDecodeError:
                raise HttpError(400, "bad_request", "path is not UTF-8")
        api = self.server.api
        with state.lock:
            acct = self.authenticate(req)
            self.client_header(req)
            route, args = api.find(req.method, segments)
            body = api.prepare(req, route)
            return route.func(req, acct, body, *args)

    def dav(self, req, rest):
        state = self.server.state
        drive = self.server.drive
        if req.method == "OPTIONS":
            with state.lock:
                return drive.options(req)
        with state.lock:
            acct = self.authenticate(req)
        path = drive.drive_path(rest)
        if req.method == "GET" and path == "" and "wait" in req.params:
            return drive.feed(req, acct)
        with state.lock:
            self.client_header(req)
            if req.method == "PROPFIND":
                return drive.propfind(req, acct, path)
            if req.method == "HEAD":
                return drive.head(req, acct, path)
        raise HttpError(405, "method_not_allowed")

    # -- faults

    def apply_fault(self, rule, req, reply):
        opts = rule.opts
        action = rule.action
        if action == "status":
            body = opts.get("body", {"error": "injected"})
            if "bodyBase64" in opts:
                data = base64.b64decode(opts["bodyBase64"])
                ctype = opts.get("contentType", "application/octet-stream")
            elif isinstance(body, str):
                data = body.encode("utf-8")
                ctype = opts.get("contentType", "text/plain; charset=utf-8")
            else:
                data = dumps(body).encode("utf-8")
                ctype = opts.get("contentType", "application/json")
            out = Reply(int(opts.get("status", 500)), data, ctype)
            for k, v in (opts.get("headers") or {}).items():
                out.set_header(k, v)
            return out
        if action == "drop":
            return None
        if action == "redirect":
            template = opts.get("location", REDIRECT_ROOT[:-1] + "{path}{query}")
            location = template.replace("{path}", req.raw_path).replace(
                "{query}", ("?" + req.query_text) if req.query_text else "").replace(
                "{port}", str(self.server.server_address[1]))
            return Reply(int(opts.get("status", 307)), b"", headers=[("Location", location)])
        if action == "header":
            name = opts["header"]
            mode = opts.get("mode", "wrong")
            current = reply.header(name)
            if mode == "remove":
                reply.set_header(name, None)
            elif mode == "set":
                reply.set_header(name, opts.get("value"))
            elif mode == "upper":
                reply.set_header(name, (current or "").upper())
            else:
                reply.set_header(name, wrong_value(current))
        return reply

    def drop(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- writing

    def send_reply(self, reply, method, rule=None):
        action = rule.action if rule else None
        opts = rule.opts if rule else {}
        stray = action == "stray"
        count_stray = stray and opts.get("countInLength", True)
        body = reply.body if reply.body is not None else b""
        length = reply.length
        if length is None:
            length = len(body)
        if count_stray:
            length += 1
        self.send_response(reply.status)
        for k, v in reply.headers:
            self.send_header(k, v)
        no_body = reply.status in (204, 304) or 100 <= reply.status < 200
        if not no_body:
            self.send_header("Content-Length", str(length))
        cut = action in ("cut", "oversizedFrame") or (stray and not count_stray)
        if reply.close or cut or self.close_connection:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if method == "HEAD" or no_body:
            return
        try:
            if reply.frames is not None:
                self.write_frames(reply, action, opts)
            else:
                data = body
                if action == "cut":
                    data = data[:int(opts.get("bytes", 0))]
                self.wfile.write(data)
            if stray:
                self.wfile.write(opts.get("byte", "x").encode("latin-1")[:1] or b"x")
            self.wfile.flush()
        except (ConnectionError, OSError):
            self.close_connection = True
            return
        if cut:
            hold = opts.get("hold", 0) if action == "cut" else 0
            if hold:
                # The connection stays open, silent, before it closes: a stalled server.
                time.sleep(hold)
            self.drop()

    def write_frames(self, reply, action, opts):
        limit_frames = int(opts.get("frames", 0)) if action == "cut" and "frames" in opts else None
        limit_bytes = int(opts["bytes"]) if action == "cut" and "bytes" in opts else None
        bad_index = int(opts.get("index", 0)) if action == "oversizedFrame" else None
        written = 0
        for i, (size, supply) in enumerate(reply.frames):
            if limit_frames is not None and i >= limit_frames:
                return
            if bad_index is not None and i == bad_index:
                self.wfile.write(int(opts.get("length", MAX_FRAME + 1)).to_bytes(4, "big"))
                return
            piece = size.to_bytes(4, "big") + supply()
            if limit_bytes is not None and written + len(piece) > limit_bytes:
                self.wfile.write(piece[:limit_bytes - written])
                return
            self.wfile.write(piece)
            written += len(piece)

    # -- control

    def control(self, method, name, query):
        state = self.server.state
        if self.client_address[0] not in ("127.0.0.1", "::1"):
            self.send_reply(error_reply(403, "forbidden", "control is loopback only"), method)
            return
        try:
            body, complete = self.reader.read_all(MAX_REQUEST_BODY)
            if not complete:
                raise HttpError(400, "bad_request", "body cut short")
            value = None
            if body.strip():
                try:
                    value, _ = parse_json(body)
                except JsonProblem as e:
                    raise HttpError(400, "bad_request", str(e))
            params = Request(self, method, name, query, _Headers({}), b"").params
            result = self.server.control.handle(method, name, params, value)
            reply = json_reply(result)
        except HttpError as e:
            reply = error_reply(e.status, e.code, e.detail)
        except Exception as e:
            traceback.print_exc()
            reply = error_reply(500, "internal", "%s: %s" % (type(e).__name__, e))
        self.send_reply(reply, method)


class _Headers:
    def __init__(self, lowered):
        self.lowered = lowered

    def get(self, name, default=None):
        return self.lowered.get(name.lower(), default)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, state, verbose=False, tls_context=None, plain=None):
        super().__init__(("127.0.0.1", port), Handler)
        self.state = state
        self.verbose = verbose
        self.tls_context = tls_context
        # The HTTPS server beside a plain one shares everything with it.
        self.api = plain.api if plain else Api(state)
        self.drive = plain.drive if plain else Drive(state)
        self.control = plain.control if plain else Control(state, self.drive)
        self.tls = None          # the HTTPS server beside this one
        self.tls_port = None

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls_context is not None:
            sock = self.tls_context.wrap_socket(sock, server_side=True,
                                                do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def make_server(port=0, data_dir=None, user="tester", password=None, verbose=False, tls=None):
    """The service; with `tls` = (certificate file, key file) also its HTTPS server in `.tls`,
    whose serve_forever runs in a thread of its own (started here)."""
    if password is None:
        password = secrets.token_hex(12)
    state = State(data_dir, user, password)
    server = Server(port, state, verbose)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(tls[0], tls[1])
        server.tls = Server(0, state, verbose, tls_context=context, plain=server)
        server.tls_port = server.tls.server_address[1]
        threading.Thread(target=server.tls.serve_forever, kwargs={"poll_interval": 0.2},
                         name="serve-tls", daemon=True).start()
    return server


def stop_server(server):
    """Wakes every waiting request and stops serving."""
    server.state.stop_event.set()
    with server.state.lock:
        server.state.cond.notify_all()
    for s in (server.tls, server):
        if s is not None:
            s.shutdown()
            s.server_close()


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
