"""State: chunk store, revisions, channels, accounts, fault rules and the service state."""

import collections
import copy
import fnmatch
import hashlib
import os
import secrets
import shutil
import threading

from .constants import CAPABILITY_FLAGS, DEFAULT_CONFIG, LOG_CAPACITY, MAX_DELAY
from .codecs import channel_key, is_uint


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
        # Set by `faults/release`, `faults/clear` and `reset`: a delay no longer waits.
        self.released = False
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
        self.faults = []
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
            self.release_faults(self.faults)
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

    def release_faults(self, rules):
        for rule in rules:
            rule.released = True
        self.cond.notify_all()

    def hold(self, rule):
        """A delay rule's wait: its seconds, cut short by a release or the service's stop."""
        with self.lock:
            self.cond.wait_for(lambda: rule.released or self.stop_event.is_set(),
                               float(rule.opts.get("seconds", 1.0)))

    def match_fault(self, method, path, query):
        for rule in self.faults:
            if rule.matches(method, path, query):
                return rule
        return None

