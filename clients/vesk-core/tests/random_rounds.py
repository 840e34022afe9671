#!/usr/bin/env python3
"""Seeded random sync of several devices against the loopback test service.

Each seed runs its own test service and two or three devices, each a real folder with its own state
directory (outside the folder, or the default ".vesk" inside it), synchronised by rounds of the
development driver vesk-sync run as child processes. A seeded generator mixes:

  - local changes between a device's rounds: creates (Unicode names, names that differ only in
    case or in Unicode normalisation, empty and multi-MiB bodies, bursts of small files), whole
    rewrites, appends, same-size rewrites (also with the modification time put back), copies,
    deletes, renames and moves of files and folders, case and normalisation renames, file/folder
    swaps at one path, exchanges of two folders, odd modification times, ignored files, files below
    a nested ".vesk" folder, and a device that loses its state directory;
  - changes while the device's round runs: exclusive creates, rewrites through an open handle
    (also several same-size ones in a row), folder renames;
  - rounds killed with SIGKILL or cancelled with SIGINT after a random delay (also while the
    process exits), several devices' rounds at once;
  - with --casefold, the first device's folder on the case-folding test volume; with --twins, name
    twins by case and Unicode form of names already there, as files or folders, aliased items
    replaced by the other kind and items made under the plain name an alias stands for; with
    --editor, an editor that holds files open (read-write, read-only, or mapped with the descriptor
    closed) and writes whole bodies through them while rounds run;
  - changes on the server by a web-side writer (control calls of the test service), each made only
    on the listing it read;
  - service faults: failed, dropped, cut, delayed and stale replies, commits that take effect but
    whose reply is lost; per seed, some listing flags off, paged listings, no move detection.

Then a quiet phase runs rounds on every device until a whole pass changes nothing, and checks:

  - every round exited 0 or 1 (a crash or a usage error is a failure), none hung, and a cancelled
    round stopped;
  - every device holds exactly the server's files with the same bodies; ignored files stay on
    their device and never reach the server;
  - no written body is lost: every body a device or the web writer wrote must still exist at some
    path (its own, a new name or a conflict copy), unless a later change replaced or deleted it
    while it was in front of that writer (read from the same disk, or the server, just before);
  - every final body is one that was written (nothing torn or invented);
  - nothing appeared beside the synced folders.

Folders that hold no synchronised file may differ (a retired folder that the rules keep on purpose
is not a failure): they are only noted, as are conflict copies and replaced bodies that came back.

The choices are seeded; what the engine meets at each step also depends on timing (kills, rounds
at once), so a seed repeats the same script of actions, not always the same interleaving.

    random_rounds.py --driver build/vesk-sync [--seeds 1-50,77] [--steps 120] [--jobs 4] [--keep]

VESK_RANDOM_SEEDS, VESK_RANDOM_STEPS and VESK_RANDOM_JOBS set the defaults of the options. A failing
seed keeps its work directory (events with body digests, each round's output, folders, state) and
names it; --verbose prints the events as they happen and the notes.
"""

import argparse
import base64
import hashlib
import json
import mmap
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unicodedata
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
DEFAULT_SERVICE = os.path.join(REPO, "tools", "test-service", "server.py")
DEFAULT_SEEDS = "1-10"
DEFAULT_STEPS = 150
USER = "random"
PASSWORD = "pw-random-rounds"
CHANNEL = "personal"
ROUND_TIMEOUT = 90.0
SKIPPED = 77  # the exit status of a run that cannot take place here (CTest's SKIP_RETURN_CODE)
CANCEL_GRACE = 20.0
QUIET_PASSES = 8
ENGINE_TEMP = ".vesk-tmp-"
# A round refusing a folder exchange that the service cannot take names the two folders to put back,
# either as "…将本地“a”和“b”换回原位…" or as "…已保留“a”和“b”。将这两个本地文件夹换回原位…".
SWAP_BACK = re.compile("(?:将本地|已保留)“(.+?)”和“(.+?)”(?:。将这两个本地文件夹)?换回原位")
EDDY_MARK = " (eddy "

# Name pieces: plain, CJK, accents (composed and decomposed), case twins, emoji, right-to-left,
# Hangul, compatibility forms, spaces and dots.
NAME_PIECES = [
    "notes", "a", "b", "报告", "日本語のメモ", "naïve", "nai\u0308ve", "été", "e\u0301te\u0301", "Readme",
    "README", "readme", "📁照片", "данные", "حساب", "한국어", "ﬁle", "Ⅻ", "a b", "dots.v1.2", "-dash",
    "Ünïcödé", "x", "年度 总结", "café", "cafe\u0301", "Ωmega", "ß", "SS", "tab\u00a0nbsp",
]
EXTENSIONS = ["", ".txt", ".md", ".bin", ".tar.gz", ".JSON", ".日志"]
# A file that --busy-file appends to all the time.
BUSY_FILE = "活动日志.log"
# Names a service cannot hold (--hostile-names): bytes that are not UTF-8, a backslash.
HOSTILE_NAMES = ["bad-\udcff-name.txt", "bad\\slash.txt", "caf\udce9.txt"]
# What the default ignore rules keep on the device: such files never sync, and a folder that the cloud
# deleted but that still holds one stays on the device.
IGNORED_FILE = ".DS_Store"
IGNORED_DIRS = ("node_modules", "target")
CAPABILITY_FLAGS = ["snapshotPages", "snapshotAttempts", "emptyDirectoryDeletes", "directoryTreeDeletes",
                    "directoryRecreations", "directoryExchanges", "crossParentDirectoryExchanges"]


def is_ignored(path):
    parts = path.split(os.sep)
    return parts[-1] == IGNORED_FILE or any(p in IGNORED_DIRS for p in parts)


def is_private(path):
    """Below a folder named like the engine's own state folder, deeper than the top level."""
    return ".vesk" in path.split(os.sep)[1:]


# ---- the service ---------------------------------------------------------------------------------

class Service:
    def __init__(self, script, work):
        data = os.path.join(work, "service")
        os.makedirs(data)
        self.proc = subprocess.Popen(
            [sys.executable, script, "--port", "0", "--data", data, "--user", USER, "--password", PASSWORD,
             "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.isdigit():
            raise RuntimeError("the test service did not start")
        self.base = "http://127.0.0.1:%s" % line

    def control(self, name, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + "/_control/" + name, data=data,
                                     method="POST" if body is not None else "GET",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def files(self):
        """The current listing's files as {path: sha256 of the body} and its directories."""
        try:
            rev = self.control("revision?channel=" + CHANNEL)
        except urllib.error.HTTPError as e:
            if e.code != 404:
                raise
            return None, {}, set()  # nothing committed yet
        files, dirs = {}, set()
        for e in rev["entries"]:
            if e["kind"] == "dir":
                dirs.add(e["path"])
            else:
                files[e["path"]] = self.control("weave?id=" + e["weave_digest"])["weave"]["whole"]
        return rev["id"], files, dirs

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            wait_or_kill(self.proc, 10)


# ---- what was written and what must survive ------------------------------------------------------

def sha(body):
    return hashlib.sha256(body).hexdigest()


class Ledger:
    """Every body written, with whether a later change replaced it knowingly."""

    def __init__(self, log):
        self.log = log
        self.bodies = {}       # digest -> {"who", "path", "step", "how"}
        self.superseded = {}   # digest -> description of the change that replaced or deleted it
        self.orphans = set()   # written into a file that was already replaced: never on disk
        self.empty_written = False

    def wrote(self, body, who, path, step, how):
        if body:
            self.bodies[sha(body)] = {"who": who, "path": path, "step": step, "how": how}
            self.log("  + %s at %r" % (short(sha(body)), path))
        else:
            self.empty_written = True

    def replaced(self, digest, why):
        """A change replaced or deleted `digest` where its writer saw it. Any one such change
        releases the body, also where copies of it remain: copies made by the user or by a
        conflict are not told apart from the body that the change saw."""
        if digest in self.bodies and digest not in self.superseded:
            self.superseded[digest] = why
            self.log("  - %s" % short(digest))

    def required(self):
        return {d: b for d, b in self.bodies.items() if d not in self.superseded and d not in self.orphans}


# ---- one device ----------------------------------------------------------------------------------

class Device:
    def __init__(self, index, work, rng, driver, base, casefold_fs=None):
        self.index = index
        self.name = "设备%d" % index
        root = self.root = os.path.join(work, "device-%d" % index)
        self.volume = None
        if casefold_fs:
            # The folder lies on a volume that ignores letter case and Unicode normalisation.
            self.volume = CaseFoldVolume(casefold_fs, os.path.join(root, "volume-backing"), os.path.join(root, "volume"))
            self.folder = os.path.join(root, "volume", "同步-" + USER)
        else:
            self.folder = os.path.join(root, "同步-" + USER)
        os.makedirs(self.folder)
        os.makedirs(os.path.join(root, "rounds"))  # each round's standard output and error
        # Most devices keep their state outside the folder; some keep the default ".vesk" inside.
        self.state_inside = rng.random() < 0.25
        self.state = None if self.state_inside else os.path.join(root, "state")
        self.mobile = rng.random() < 0.5
        self.driver = driver
        self.base = base
        self.proc = None
        self.kill_at = None
        self.started = 0.0
        self.round_no = 0
        self.last_error = ""
        self.hostile = {}      # name -> digest: names the service cannot hold, kept on this device
        self.ignored = set()   # digests of files the ignore rules keep on this device
        self.private = set()   # digests of files written below a nested ".vesk" folder
        self.inodes = {}       # rel -> (device, inode) of each file, as of the last scan

    def args(self):
        a = [self.driver, "--server", self.base, "--user", USER, "--channel", CHANNEL, "--local", self.folder,
             "--device", self.name]
        if self.state:
            a += ["--state-dir", self.state]
        if self.mobile:
            a.append("--mobile-selected-folder")
        return a

    def busy(self):
        return self.proc is not None

    def start(self, kill_after=None, sig=signal.SIGKILL):
        self.round_no += 1
        log = os.path.join(self.root, "rounds", "%03d" % self.round_no)
        with open(log + ".log", "wb") as out, open(log + ".err", "wb") as err:
            self.proc = subprocess.Popen(self.args(), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         env=dict(os.environ, VESK_APP_PASSWORD=PASSWORD))
        self.err_path = log + ".err"
        self.started = time.monotonic()
        self.kill_at = self.started + kill_after if kill_after is not None else None
        self.kill_sig = sig
        self.signalled = None

    def full(self, rel):
        return os.path.join(self.folder, rel) if rel else self.folder

    def key(self, path):
        """What the device's volume takes a path for: itself, or on the case-folding volume its
        normalised, case-folded form."""
        if not self.volume:
            return path
        return unicodedata.normalize("NFC", unicodedata.normalize("NFC", path).casefold())

    def scan(self):
        """Files {rel: digest}, directories, and leftovers of the engine's temporary files."""
        files, dirs, temps = {}, set(), []
        self.inodes = {}
        for dirpath, dirnames, filenames in os.walk(self.folder):
            rel_dir = os.path.relpath(dirpath, self.folder)
            rel_dir = "" if rel_dir == "." else rel_dir
            if not rel_dir and self.state_inside and ".vesk" in dirnames:
                dirnames.remove(".vesk")
            for d in dirnames:
                dirs.add(os.path.join(rel_dir, d) if rel_dir else d)
            for f in filenames:
                rel = os.path.join(rel_dir, f) if rel_dir else f
                if f.startswith(ENGINE_TEMP):
                    temps.append(rel)
                    continue
                try:
                    with open(os.path.join(dirpath, f), "rb") as fh:
                        files[rel] = sha(fh.read())
                        st = os.fstat(fh.fileno())
                        self.inodes[rel] = (st.st_dev, st.st_ino)
                except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
                    pass
        return files, dirs, temps

    def read(self, rel):
        with open(self.full(rel), "rb") as fh:
            return fh.read()


class CaseFoldVolume:
    """tools/casefold-fs mounted for one device: a passthrough of `backing` at `mounted` that finds
    names regardless of letter case and normalisation (creating a twin fails with EEXIST)."""

    def __init__(self, tool, backing, mounted):
        os.makedirs(backing)
        os.makedirs(mounted)
        self.mounted = mounted
        self.proc = subprocess.Popen([tool, backing, mounted], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.ismount(mounted):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.unmount()
                raise RuntimeError("the case-folding volume did not mount at %s" % mounted)
            time.sleep(0.01)

    def unmount(self):
        if self.proc.poll() is None:
            subprocess.run(["umount", "-l", self.mounted], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_or_kill(self.proc, 5)


def casefold_unavailable(tool):
    """Why the case-folding volume cannot be mounted here, or None."""
    if not tool or not os.access(tool, os.X_OK):
        return "the case-folding volume tool (casefold-fs) is missing"
    if os.geteuid() != 0:
        return "mounting the case-folding volume needs root"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse is not available"
    return None


# ---- one seed ------------------------------------------------------------------------------------

class Failure(Exception):
    pass


class Run:
    def __init__(self, seed, steps, driver, service_script, work, hostile, busy, verbose, casefold_fs=None,
                 twins=False, editor=False):
        self.seed = seed
        self.steps = steps
        self.rng = random.Random(seed)
        self.work = work
        self.hostile = hostile
        self.writer = None
        self.busy = busy
        self.twins = twins
        self.editor = editor
        self.held = []  # files the editor holds open: {"dev", "path", "mode", "file" or "map"}
        self.verbose = verbose
        self.service = Service(service_script, work)
        self.service.control("channels", {"channels": [{"id": CHANNEL, "cloud_path": "."}]})
        # What the service offers differs per seed: listing flags, paged listings, move detection.
        self.off = [f for f in CAPABILITY_FLAGS if self.rng.random() < 0.2]
        if self.off:
            self.service.control("capabilities", {f: None for f in self.off})
        config = {}
        if self.rng.random() < 0.3:
            config["pageThreshold"] = self.rng.choice([1024, 4096])
        if self.rng.random() < 0.2:
            config["detectDirectoryMoves"] = False
        if config:
            self.service.control("config", config)
        self.setup = ", ".join(["without " + f for f in self.off] + ["%s %s" % kv for kv in sorted(config.items())])
        count = 2 + (self.rng.random() < 0.6)
        self.devices = []
        for i in range(count):
            self.devices.append(Device(i, work, self.rng, driver, self.service.base, casefold_fs if i == 0 else None))
        self.events = []
        self.ledger = Ledger(self.log)
        self.step = 0
        self.counter = 0
        self.stats = {"rounds": 0, "killed": 0, "cancelled": 0, "failed": 0, "ops": 0, "during": 0, "web": 0, "faults": 0,
                      "edits": 0}
        self.problems = []
        self.notes = []

    # -- log

    def log(self, text):
        line = "[%s] %s" % (self.step, text)
        self.events.append(line)
        if self.verbose:
            print(line, flush=True)

    # -- bodies and names

    def body(self, who, size=None):
        self.counter += 1
        tag = ("vesk-random seed=%d who=%s n=%d\n" % (self.seed, who, self.counter)).encode()
        if size is None:
            r = self.rng.random()
            if r < 0.03:
                return b""
            size = (self.rng.randint(1, 3000) if r < 0.75 else self.rng.randint(3000, 200000) if r < 0.97
                    else self.rng.randint(1 << 20, 5 << 19) if r < 0.995 else self.rng.randint(6 << 20, 7 << 20))
        size = max(size, len(tag))
        return tag + self.rng.randbytes(size - len(tag))

    def name(self):
        n = self.rng.choice(NAME_PIECES)
        if self.rng.random() < 0.35:
            n += " " + self.rng.choice(NAME_PIECES)
        if self.rng.random() < 0.3:
            n += "-%d" % self.rng.randint(1, 99)
        return n

    def free_path(self, files, dirs, parent_choices, new_dir=False, dev=None):
        """A path that is neither a file nor a directory, whose parents are directories or absent (as
        the device's volume tells names apart)."""
        key = dev.key if dev else (lambda p: p)
        taken = {key(p) for p in files} | {key(p) for p in dirs}
        file_keys = {key(p) for p in files}
        for _ in range(20):
            parent = self.rng.choice(parent_choices)
            if self.rng.random() < 0.2:
                parent = os.path.join(parent, self.name()) if parent else self.name()
            name = self.name() + ("" if new_dir else self.rng.choice(EXTENSIONS))
            path = os.path.join(parent, name) if parent else name
            if key(path) in taken or EDDY_MARK in path or len(path.encode("utf-8", "surrogateescape")) > 200:
                continue
            if dev and os.path.lexists(dev.full(path)):  # a file that the candidates leave out
                continue
            if any(key(a) in file_keys for a in ancestors(path)):
                continue
            # A file that the candidates leave out (one the editor holds) can stand where a parent would.
            if dev and any(os.path.lexists(dev.full(a)) and not os.path.isdir(dev.full(a)) for a in ancestors(path)):
                continue
            return path
        return None

    def candidates(self, dev):
        """The device's files and folders that the generator may change."""
        files, dirs, _ = dev.scan()
        for name in list(dev.hostile) + ([BUSY_FILE] if self.writer else []) + self.held_paths(dev):
            files.pop(name, None)
        return ({p: d for p, d in files.items() if not is_ignored(p) and not is_private(p)},
                {p for p in dirs if not is_ignored(p) and not is_private(p)})

    # -- local changes on an idle device

    def local_change(self, dev):
        files, dirs = self.candidates(dev)
        ops = [("create", 30), ("overwrite", 12), ("append", 7), ("same_size", 5), ("same_size_keep_mtime", 2),
               ("delete", 8), ("rename", 8), ("mkdir", 3), ("delete_dir", 4), ("rename_dir", 5),
               ("file_to_dir", 3), ("dir_to_file", 3), ("exchange", 2), ("touch", 3), ("burst", 1), ("copy", 3),
               ("respell", 3), ("ignored", 3), ("forget_state", 1), ("private", 1)]
        if self.hostile:
            ops.append(("hostile", 8))
        if self.twins:
            ops += [("twin", 10), ("alias_replace", 6)]
        op = weighted(self.rng, ops)
        fn = getattr(self, "op_" + op)
        try:
            text = fn(dev, files, dirs)
        except (FileExistsError, NotADirectoryError, IsADirectoryError) as e:
            if not dev.volume:
                raise
            # The case-folding volume took a new name for one that is already there.
            self.log("%s: %s not made on the case-folding volume: %s" % (dev.name, op, e))
            return
        if text:
            self.stats["ops"] += 1
            self.log("%s: %s" % (dev.name, text))

    def write_new(self, dev, path, body, how):
        full = dev.full(path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "xb") as fh:
            fh.write(body)
        self.ledger.wrote(body, dev.name, path, self.step, how)

    def op_create(self, dev, files, dirs):
        path = self.free_path(files, dirs, [""] + sorted(dirs), dev=dev)
        if not path:
            return None
        body = self.body(dev.name)
        self.write_new(dev, path, body, "create")
        return "create %r (%d B)" % (path, len(body))

    def op_burst(self, dev, files, dirs):
        parent = self.free_path(files, dirs, [""] + sorted(dirs), new_dir=True, dev=dev)
        if not parent:
            return None
        n = self.rng.randint(48, 70)
        for i in range(n):
            self.write_new(dev, os.path.join(parent, "f%03d.txt" % i), self.body(dev.name, self.rng.randint(40, 400)),
                           "burst")
        return "burst of %d files in %r" % (n, parent)

    def op_ignored(self, dev, files, dirs):
        parent = self.rng.choice([""] + sorted(dirs))
        kind = self.rng.choice([IGNORED_FILE] + list(IGNORED_DIRS))
        path = os.path.join(parent, kind) if parent else kind
        if kind != IGNORED_FILE:
            path = os.path.join(path, self.name() + ".o")
        if os.path.lexists(dev.full(path)) or any(a in files for a in ancestors(path)):
            return None
        body = self.body(dev.name, self.rng.randint(40, 3000))
        self.write_new(dev, path, body, "create an ignored file")
        dev.ignored.add(sha(body))
        return "create the ignored file %r" % path

    def op_private(self, dev, files, dirs):
        if not dirs:
            return None
        path = os.path.join(self.rng.choice(sorted(dirs)), ".vesk", self.name() + ".txt")
        if os.path.lexists(dev.full(path)) or any(a in files for a in ancestors(path)):
            return None
        body = self.body(dev.name, self.rng.randint(40, 3000))
        self.write_new(dev, path, body, "create below a nested .vesk folder")
        dev.private.add(sha(body))
        return "create %r below a nested .vesk folder" % path

    def op_forget_state(self, dev, files, dirs):
        """The device loses its state directory and starts over with the folder as it is."""
        state = dev.state or os.path.join(dev.folder, ".vesk")
        if not os.path.isdir(state):
            return None
        # The state directory keeps the bodies of files an editor held while a round replaced them
        # until they are finished as conflict copies: forgetting it then would throw them away.
        if any(h["dev"] is dev for h in self.held):
            return None
        for name in os.listdir(state):
            if name.startswith("held-edits-v1-") and os.listdir(os.path.join(state, name)):
                return None
        shutil.rmtree(state)
        return "forget the state directory"

    def op_hostile(self, dev, files, dirs):
        name = self.rng.choice(HOSTILE_NAMES)
        if name in dev.hostile:
            return None
        body = self.body(dev.name, 100)
        with open(dev.full(name), "xb") as fh:
            fh.write(body)
        dev.hostile[name] = sha(body)
        return "create a name the service cannot hold %r" % name

    def pick_file(self, files):
        return self.rng.choice(sorted(files)) if files else None

    def rewrite(self, dev, path, body, how, keep_mtime=False):
        full = dev.full(path)
        old = dev.read(path)
        st = os.stat(full)
        self.ledger.replaced(sha(old), "%s %s of %r at step %d" % (dev.name, how, path, self.step))
        if self.rng.random() < 0.5 or keep_mtime:
            with open(full, "r+b") as fh:
                fh.truncate(0)
                fh.write(body)
        else:  # the way many editors save: a new file renamed over the old one
            tmp = full + ".save-%d" % self.counter
            with open(tmp, "wb") as fh:
                fh.write(body)
            os.rename(tmp, full)
        if keep_mtime:
            os.utime(full, ns=(st.st_atime_ns, st.st_mtime_ns))
        self.ledger.wrote(body, dev.name, path, self.step, how)

    def op_overwrite(self, dev, files, dirs):
        path = self.pick_file(files)
        if not path:
            return None
        body = self.body(dev.name)
        self.rewrite(dev, path, body, "overwrite")
        return "overwrite %r (%d B)" % (path, len(body))

    def op_append(self, dev, files, dirs):
        path = self.pick_file(files)
        if not path:
            return None
        body = dev.read(path) + self.body(dev.name, self.rng.randint(40, 2000))
        self.rewrite(dev, path, body, "append")
        return "append to %r" % path

    def op_same_size(self, dev, files, dirs, keep_mtime=False):
        path = self.pick_file(files)
        if not path:
            return None
        size = len(dev.read(path))
        if size < 64:
            return None
        self.rewrite(dev, path, self.body(dev.name, size), "same-size rewrite", keep_mtime)
        return "same-size rewrite of %r%s" % (path, " keeping its mtime" if keep_mtime else "")

    def op_same_size_keep_mtime(self, dev, files, dirs):
        return self.op_same_size(dev, files, dirs, keep_mtime=True)

    def op_delete(self, dev, files, dirs):
        path = self.pick_file(files)
        if not path:
            return None
        self.ledger.replaced(files[path], "%s deleted %r at step %d" % (dev.name, path, self.step))
        os.unlink(dev.full(path))
        return "delete %r" % path

    def op_rename(self, dev, files, dirs):
        path = self.pick_file(files)
        if not path:
            return None
        parents = [os.path.dirname(path)] * 3 + [""] + sorted(dirs)
        dest = self.free_path(files, dirs, parents, dev=dev)
        if not dest:
            return None
        os.makedirs(os.path.dirname(dev.full(dest)), exist_ok=True)
        os.rename(dev.full(path), dev.full(dest))
        return "rename %r -> %r" % (path, dest)

    def op_mkdir(self, dev, files, dirs):
        path = self.free_path(files, dirs, [""] + sorted(dirs), new_dir=True, dev=dev)
        if not path:
            return None
        os.makedirs(dev.full(path))
        return "mkdir %r" % path

    def drop_tree(self, dev, files, path, how):
        for f, digest in dev.scan()[0].items():  # ignored files go too
            if f.startswith(path + os.sep):
                self.ledger.replaced(digest, "%s %s %r at step %d" % (dev.name, how, path, self.step))
        shutil.rmtree(dev.full(path))

    def op_delete_dir(self, dev, files, dirs):
        dirs = {d for d in dirs if not self.holds_under(dev, d)}
        if not dirs:
            return None
        path = self.rng.choice(sorted(dirs))
        self.drop_tree(dev, files, path, "deleted folder")
        return "delete folder %r" % path

    def op_rename_dir(self, dev, files, dirs):
        if not dirs:
            return None
        path = self.rng.choice(sorted(dirs))
        parents = [p for p in [""] + sorted(dirs) if p != path and not p.startswith(path + os.sep)]
        parents += [os.path.dirname(path)] * 3
        dest = self.free_path(files, dirs, parents, new_dir=True, dev=dev)
        if not dest or dest.startswith(path + os.sep):
            return None
        os.makedirs(os.path.dirname(dev.full(dest)), exist_ok=True)
        os.rename(dev.full(path), dev.full(dest))
        return "rename folder %r -> %r" % (path, dest)

    def op_file_to_dir(self, dev, files, dirs):
        path = self.pick_file(files)
        if not path:
            return None
        self.ledger.replaced(files[path], "%s replaced file %r by a folder at step %d" % (dev.name, path, self.step))
        os.unlink(dev.full(path))
        inner = os.path.join(path, self.name() + ".txt")
        body = self.body(dev.name)
        self.write_new(dev, inner, body, "file-to-folder")
        return "file %r becomes a folder holding %r" % (path, inner)

    def op_dir_to_file(self, dev, files, dirs):
        dirs = {d for d in dirs if not self.holds_under(dev, d)}
        if not dirs:
            return None
        path = self.rng.choice(sorted(dirs))
        self.drop_tree(dev, files, path, "replaced by a file")
        body = self.body(dev.name)
        self.write_new(dev, path, body, "folder-to-file")
        return "folder %r becomes a file (%d B)" % (path, len(body))

    def op_exchange(self, dev, files, dirs):
        if len(dirs) < 2:
            return None
        a, b = self.rng.sample(sorted(dirs), 2)
        if a.startswith(b + os.sep) or b.startswith(a + os.sep):
            return None
        tmp = dev.full(a) + ".exchange-%d" % self.counter
        self.counter += 1
        os.rename(dev.full(a), tmp)
        os.rename(dev.full(b), dev.full(a))
        os.rename(tmp, dev.full(b))
        return "exchange folders %r <-> %r" % (a, b)

    def op_touch(self, dev, files, dirs):
        path = self.pick_file(files)
        if not path:
            return None
        # Now, long ago, far ahead, the epoch itself or before it.
        when = self.rng.choice([None, 1000000000, 3800000000, 0, -86400 * 400, time.time() - 0.5])
        if when is None:
            os.utime(dev.full(path))
        else:
            ns = int(when * 1e9)
            os.utime(dev.full(path), ns=(ns, ns))
        return "touch %r (%s)" % (path, "now" if when is None else "mtime %d s" % when)

    def op_copy(self, dev, files, dirs):
        path = self.pick_file(files)
        if not path:
            return None
        dest = self.free_path(files, dirs, [os.path.dirname(path), ""] + sorted(dirs), dev=dev)
        if not dest:
            return None
        os.makedirs(os.path.dirname(dev.full(dest)), exist_ok=True)
        shutil.copy2(dev.full(path), dev.full(dest))
        return "copy %r -> %r" % (path, dest)

    def other_spelling(self, files, dirs):
        """A file or folder and the same path with its name in another letter case or Unicode
        normalisation, or (None, None)."""
        pool = sorted(files) + sorted(dirs)
        if not pool:
            return None, None
        path = self.rng.choice(pool)
        head, name = os.path.split(path)
        forms = twin_forms(name)
        if not forms:
            return None, None
        return path, (os.path.join(head, self.rng.choice(forms)) if head else self.rng.choice(forms))

    def op_respell(self, dev, files, dirs):
        """Renames a file or folder to the same name in other letter case or Unicode normalisation."""
        path, dest = self.other_spelling(files, dirs)
        # Also a file the candidates leave out (one the editor holds); on the case-folding volume
        # the other spelling finds the item itself.
        if not path or dest in files or dest in dirs or (not dev.volume and os.path.lexists(dev.full(dest))):
            return None
        os.rename(dev.full(path), dev.full(dest))
        return "respell %r -> %r" % (path, dest)

    def op_twin(self, dev, files, dirs):
        """Makes a name that differs from one already there only in letter case or Unicode form, as a
        file or as a folder whatever the first one is. A case-folding volume refuses it."""
        if dev.volume:
            return None
        path, twin = self.other_spelling(files, dirs)
        if not path or os.path.lexists(dev.full(twin)) or any(a in files for a in ancestors(twin)):
            return None
        body = self.body(dev.name)
        if self.rng.random() < 0.5:
            self.write_new(dev, os.path.join(twin, "twin.txt"), body, "twin folder")
            return "twin folder %r of %r" % (twin, path)
        self.write_new(dev, twin, body, "twin file")
        return "twin file %r of %r" % (twin, path)

    def op_alias_replace(self, dev, files, dirs):
        """Where the device keeps a cloud name under an alias: the user replaces the aliased item by
        one of the other kind under the alias's name, or makes an item under the plain name that the
        alias stands for."""
        names = LocalNames(dev, strict=False)
        if not names.forward:
            return None
        cloud = self.rng.choice(sorted(names.forward))
        disk = names.disk(cloud)
        plain = os.path.join(os.path.dirname(disk), cloud.rsplit("/", 1)[-1])
        body = self.body(dev.name)
        if self.rng.random() < 0.5 and (disk in files or (disk in dirs and not self.holds_under(dev, disk))):
            if disk in files:
                self.ledger.replaced(files[disk], "%s replaced the aliased file %r by a folder at step %d" % (
                    dev.name, disk, self.step))
                os.unlink(dev.full(disk))
                self.write_new(dev, os.path.join(disk, "inside.txt"), body, "aliased file to folder")
                return "aliased file %r becomes a folder" % disk
            self.drop_tree(dev, files, disk, "replaced by a file")
            self.write_new(dev, disk, body, "aliased folder to file")
            return "aliased folder %r becomes a file" % disk
        if os.path.lexists(dev.full(plain)) or any(a in files for a in ancestors(plain)):
            return None
        if self.rng.random() < 0.5:
            self.write_new(dev, os.path.join(plain, "plain.txt"), body, "folder under an aliased name")
            return "folder %r under the plain name of the alias %r" % (plain, disk)
        self.write_new(dev, plain, body, "file under an aliased name")
        return "file %r under the plain name of the alias %r" % (plain, disk)

    # -- an editor that holds files open

    def held_paths(self, dev):
        """Where the files the editor holds on `dev` are now (as of its last scan): the device's own
        renames move them."""
        held = {h["inode"] for h in self.held if h["dev"] is dev}
        return [p for p, inode in dev.inodes.items() if inode in held]

    def holds_under(self, dev, folder):
        return any(p.startswith(folder + os.sep) for p in self.held_paths(dev))

    def editor_step(self):
        """The editor opens a file (read-write, read-only, or mapped with the descriptor closed),
        writes a whole new body through one it holds, or closes one; on any device, also while its
        round runs."""
        writable = [h for h in self.held if h["mode"] != "read-only"]
        ops = [("open", 4 if len(self.held) < 4 else 0), ("write", 5 if writable else 0), ("close", 2 if self.held else 0)]
        op = weighted(self.rng, [o for o in ops if o[1]])
        if op == "open":
            self.editor_open(self.rng.choice(self.devices))
        elif op == "write":
            self.editor_write(self.rng.choice(writable))
        else:
            h = self.rng.choice(self.held)
            self.editor_close(h)
            self.log("editor: closes %r on %s" % (h["path"], h["dev"].name))

    def editor_open(self, dev):
        files, _ = self.candidates(dev)
        path = self.pick_file(files)
        if not path:
            return
        mode = self.rng.choice(["read-write", "read-only", "mapped"])
        full = dev.full(path)
        try:
            if mode == "mapped":
                fd = os.open(full, os.O_RDWR)
                try:
                    st = os.fstat(fd)
                    if st.st_size < 64:  # a whole new body of the same size must fit its tag
                        return
                    h = {"map": mmap.mmap(fd, st.st_size)}
                finally:
                    os.close(fd)
            else:
                h = {"file": open(full, "r+b" if mode == "read-write" else "rb")}
                st = os.fstat(h["file"].fileno())
            h["inode"] = (st.st_dev, st.st_ino)
        except (FileNotFoundError, IsADirectoryError, NotADirectoryError, PermissionError):
            return  # the device's round replaced or moved it meanwhile
        h.update(dev=dev, path=path, mode=mode)
        self.held.append(h)
        self.log("editor: holds %r on %s open (%s)" % (path, dev.name, mode))

    def editor_write(self, h):
        dev = h["dev"]
        if h["mode"] == "mapped":
            old = h["map"][:]
            body = self.body(dev.name, len(old))
            h["map"][:] = body
            h["map"].flush()
            gone = mapped_file_deleted(*h["inode"])
        else:
            fh = h["file"]
            fh.seek(0)
            old = fh.read()
            body = self.body(dev.name)
            fh.seek(0)
            fh.truncate(len(body))
            fh.write(body)
            fh.flush()
            gone = os.fstat(fh.fileno()).st_nlink == 0
        self.ledger.replaced(sha(old), "the editor rewrote %r on %s through its open file at step %d" % (
            h["path"], dev.name, self.step))
        self.ledger.wrote(body, dev.name, h["path"], self.step, "editor write")
        if gone:  # the file no longer has a name: this body never reached one
            self.ledger.orphans.add(sha(body))
        self.stats["edits"] += 1
        self.log("editor: writes %d B to %r on %s (%s)%s" % (len(body), h["path"], dev.name, h["mode"],
                                                            " (its name is gone)" if gone else ""))

    def editor_close(self, h):
        (h["map"] if h["mode"] == "mapped" else h["file"]).close()
        self.held.remove(h)

    # -- changes while the device's own round runs

    def change_during_round(self, dev):
        """Changes that are safe to make while the round may land files at any moment: exclusive
        creates, rewrites through an open handle (a landing replaces the name, not the handle's
        file, so a rewrite that lost the race is known), and folder renames (refused when the
        engine has filled the target)."""
        files, dirs = self.candidates(dev)
        op = weighted(self.rng, [("create", 4), ("rewrite", 3), ("same_size", 3), ("rename_dir", 1)])
        if op == "create" or not files:
            parent = self.rng.choice([""] + sorted(dirs))
            path = self.free_path(files, dirs, [parent], dev=dev)
            if not path or (os.path.dirname(path) and os.path.dirname(path) not in dirs):
                return
            body = self.body(dev.name)
            try:
                fd = os.open(dev.full(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            except (FileExistsError, FileNotFoundError, NotADirectoryError):
                return
            with os.fdopen(fd, "wb") as fh:
                fh.write(body)
            self.ledger.wrote(body, dev.name, path, self.step, "create during a round")
            text = "create %r during its round" % path
        elif op == "rename_dir":
            if not dirs:
                return
            path = self.rng.choice(sorted(dirs))
            dest = self.free_path(files, dirs, [os.path.dirname(path)], new_dir=True, dev=dev)
            if not dest:
                return
            try:
                os.rename(dev.full(path), dev.full(dest))
            except OSError:
                return
            text = "rename folder %r -> %r during its round" % (path, dest)
        else:
            path = self.pick_file(files)
            try:
                fd = os.open(dev.full(path), os.O_RDWR)
            except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
                return
            times = self.rng.randint(1, 3) if op == "same_size" else 1
            with os.fdopen(fd, "r+b") as fh:
                old = fh.read()
                if op == "same_size" and len(old) < 64:
                    return
                for _ in range(times):  # same-size rewrites in quick succession, within one timestamp tick
                    body = self.body(dev.name, len(old) if op == "same_size" else None)
                    fh.seek(0)
                    fh.truncate(len(body))
                    fh.write(body)
                    fh.flush()
                    self.ledger.replaced(sha(old), "%s rewrote %r during its round at step %d" % (
                        dev.name, path, self.step))
                    self.ledger.wrote(body, dev.name, path, self.step, "rewrite during a round")
                    old = body
                links = os.fstat(fh.fileno()).st_nlink
            if links == 0:  # the round had already replaced the file: this body never reached a name
                self.ledger.orphans.add(sha(body))
            text = "%s %r in place during its round%s" % (
                "rewrite" if op == "rewrite" else "same-size rewrite (x%d) of" % times, path,
                " (file already replaced)" if links == 0 else "")
        self.stats["during"] += 1
        self.log("%s: %s" % (dev.name, text))

    # -- another writer on the server side (a web upload or a device not under test)

    def web_change(self):
        """One change committed on the server only if nobody committed since it read the listing."""
        rid, files, dirs = self.service.files()
        files.pop(BUSY_FILE, None)
        r = self.rng.random()
        change = {"channel": CHANNEL, "expectCurrent": rid, "files": []}
        body = None
        if r < 0.5 or not files:
            path = self.free_path(files, dirs, [""] + sorted(dirs))
            if not path:
                return
            how = "web create"
        else:
            path = self.pick_file(files)
            how = "web overwrite" if r < 0.8 else "web delete"
        if how == "web delete":
            change["remove"] = [path]
        else:
            body = self.body("web")
            change["files"] = [{"path": path, "base64": base64.b64encode(body).decode()}]
        try:
            self.service.control("files", change)
        except urllib.error.HTTPError as e:
            if e.code != 409:
                raise
            self.log("web: %s %r not made, a round committed first" % (how, path))
            return
        if path in files:
            self.ledger.replaced(files[path], "%s of %r at step %d" % (how, path, self.step))
        if body is not None:
            self.ledger.wrote(body, "web", path, self.step, how)
        self.stats["web"] += 1
        self.log("web: %s %r%s" % (how, path, " (%d B)" % len(body) if body is not None else ""))

    # -- service faults

    FAULTS = [
        {"method": "POST", "path": "/api/vesk/v1/current/attempts*", "action": "status", "status": 502, "after": True},
        {"method": "POST", "path": "/api/vesk/v1/current/attempts*", "action": "drop", "after": True},
        {"method": "POST", "path": "/api/vesk/v1/current/attempts*", "action": "status", "status": 409,
         "body": {"error": "stale_current", "detail": "injected"}},
        {"method": "PUT", "path": "/api/vesk/v1/drifts/batch", "action": "drop"},
        {"method": "PUT", "path": "/api/vesk/v1/drifts/batch", "action": "status", "status": 500},
        {"method": "POST", "path": "/api/vesk/v1/ebb", "action": "cut", "frames": 1},
        {"method": "POST", "path": "/api/vesk/v1/ebb", "action": "cut", "bytes": 7},
        {"method": "GET", "path": "/api/vesk/v1/current", "action": "status", "status": 503},
        {"method": "POST", "path": "/api/vesk/v1/weaves/batch", "action": "status", "status": 500},
        {"method": "POST", "path": "/api/vesk/v1/weaves/get", "action": "cut", "bytes": 10},
        {"method": "POST", "path": "/api/vesk/v1/sound", "action": "drop"},
        {"method": "*", "path": "/api/vesk/v1/*", "action": "delay", "seconds": 0.3},
    ]

    def add_fault(self):
        rule = dict(self.rng.choice(self.FAULTS))
        rule["times"] = self.rng.randint(1, 2)
        rule["skip"] = self.rng.randint(0, 3)
        self.service.control("faults", rule)
        self.stats["faults"] += 1
        self.log("fault: %s" % json.dumps(rule, ensure_ascii=False))

    # -- rounds

    def reap(self, dev, wait=False):
        """Ends the device's round when it is done (or due to be killed); returns its exit code."""
        if not dev.busy():
            return None
        now = time.monotonic()
        if dev.kill_at is not None and now >= dev.kill_at and dev.proc.poll() is None and dev.signalled is None:
            dev.proc.send_signal(dev.kill_sig)
            dev.signalled = now
        if dev.signalled is not None and dev.kill_sig != signal.SIGKILL and dev.proc.poll() is None:
            # A cancelled round stops at its next checkpoint.
            try:
                dev.proc.wait(timeout=max(0.0, CANCEL_GRACE - (now - dev.signalled)) if wait else 0.001)
            except subprocess.TimeoutExpired:
                if time.monotonic() - dev.signalled < CANCEL_GRACE:
                    return None
                dev.proc.send_signal(signal.SIGKILL)
                dev.proc.wait()
                self.problem("%s: round %d did not stop within %.0f s of SIGINT" % (
                    dev.name, dev.round_no, CANCEL_GRACE))
        if wait:
            try:
                dev.proc.wait(timeout=max(1.0, ROUND_TIMEOUT - (now - dev.started)))
            except subprocess.TimeoutExpired:
                dev.proc.send_signal(signal.SIGKILL)
                dev.proc.wait()
                self.problem("%s: round %d hung for %.0f s and was killed" % (dev.name, dev.round_no, ROUND_TIMEOUT))
        elif dev.proc.poll() is None:
            if now - dev.started > ROUND_TIMEOUT:
                dev.proc.send_signal(signal.SIGKILL)
                dev.proc.wait()
                self.problem("%s: round %d hung for %.0f s and was killed" % (dev.name, dev.round_no, ROUND_TIMEOUT))
            else:
                return None
        rc = dev.proc.returncode
        with open(dev.err_path, "rb") as fh:
            err = fh.read().decode("utf-8", "replace").strip()
        dev.proc = None
        took = time.monotonic() - dev.started
        self.stats["rounds"] += 1
        if dev.signalled is not None and rc == -dev.kill_sig:
            self.stats["killed"] += 1
            self.log("%s: round %d killed after %.3f s" % (dev.name, dev.round_no, took))
        elif dev.signalled is not None and dev.kill_sig != signal.SIGKILL and rc in (0, 1):
            self.stats["cancelled"] += 1
            self.log("%s: round %d cancelled, ended with %d after %.3f s: %s" % (
                dev.name, dev.round_no, rc, took, err[-200:]))
        elif rc == 0:
            self.log("%s: round %d ok (%.3f s)" % (dev.name, dev.round_no, took))
        elif rc == 1:
            self.stats["failed"] += 1
            self.log("%s: round %d failed (%.3f s): %s" % (dev.name, dev.round_no, took, err[-300:]))
        else:
            self.problem("%s: round %d ended with status %s: %s" % (dev.name, dev.round_no, rc, err[-500:]))
        dev.last_error = err
        if rc == 1:
            self.swap_back(dev, err)
        return rc

    def swap_back(self, dev, err):
        """Does what the round asks when the service cannot take a folder exchange: put the two
        folders back where they were."""
        m = SWAP_BACK.search(err)
        if not m:
            return
        names = LocalNames(dev)  # the round names the folders by their cloud paths
        a, b = dev.full(names.disk(m.group(1))), dev.full(names.disk(m.group(2)))
        if not (os.path.isdir(a) and os.path.isdir(b)):
            return
        self.counter += 1
        tmp = a + ".swap-back-%d" % self.counter
        os.rename(a, tmp)
        os.rename(b, a)
        os.rename(tmp, b)
        self.log("%s: swap %r and %r back, as the round asks" % (dev.name, m.group(1), m.group(2)))

    def problem(self, text):
        self.problems.append(text)
        self.log("PROBLEM " + text)

    def start_round(self, dev):
        kill, sig = None, signal.SIGKILL
        if self.rng.random() < 0.35:
            kill = self.rng.choice([self.rng.uniform(0.001, 0.05), self.rng.uniform(0.02, 0.4)])
            if self.rng.random() < 0.25:
                sig = signal.SIGINT
        dev.start(kill, sig)
        self.log("%s: round %d starts%s" % (dev.name, dev.round_no, " (%s after %.3f s)" % (
            "SIGKILL" if sig == signal.SIGKILL else "SIGINT", kill) if kill else ""))

    # -- the phases

    def random_phase(self):
        for self.step in range(1, self.steps + 1):
            for dev in self.devices:
                self.reap(dev)
            idle = [d for d in self.devices if not d.busy()]
            busy = [d for d in self.devices if d.busy()]
            if self.editor and self.rng.random() < 0.15:
                self.editor_step()
                continue
            r = self.rng.random()
            if r < 0.45 and idle:
                self.local_change(self.rng.choice(idle))
            elif 0.45 <= r < 0.70 and idle:
                self.start_round(self.rng.choice(idle))
            elif 0.70 <= r < 0.73 and idle:
                for dev in idle:  # several rounds at once
                    self.start_round(dev)
            elif 0.73 <= r < 0.84 and busy:
                self.change_during_round(self.rng.choice(busy))
            elif 0.84 <= r < 0.88:
                self.web_change()
            elif 0.88 <= r < 0.92:
                self.add_fault()
            else:
                time.sleep(self.rng.uniform(0.005, 0.1))
        for dev in self.devices:
            self.reap(dev, wait=True)
        for h in list(self.held):  # the editor quits: the rounds after it may finish what it held
            self.editor_close(h)
        if self.editor:
            self.log("editor: closes every file")

    def busy_probe(self):
        """With one file written all the time, everything else must still reach the server."""
        self.service.control("faults/clear", {})
        dev = self.writer.dev
        body = self.body(dev.name, 200)
        self.write_new(dev, "busy-probe.txt", body, "busy probe")
        self.log("%s: create 'busy-probe.txt' while %r is written all the time" % (dev.name, BUSY_FILE))
        for _ in range(3):
            dev.start()
            self.reap(dev, wait=True)
        _, files, _ = self.service.files()
        if files.get("busy-probe.txt") != sha(body):
            self.problem("%s: while %r was written all the time, 3 rounds did not upload another new file; "
                         "last error: %s" % (dev.name, BUSY_FILE, dev.last_error[-300:]))
        self.writer.stop()
        for digest in self.writer.digests[:-1]:
            self.ledger.bodies[digest] = {"who": dev.name, "path": BUSY_FILE, "step": self.step, "how": "append"}
            self.ledger.superseded[digest] = "the next append to %r" % BUSY_FILE
        self.ledger.bodies[self.writer.digests[-1]] = {"who": dev.name, "path": BUSY_FILE, "step": self.step,
                                                       "how": "last append"}
        self.log("%s: %r written %d times, now left alone" % (dev.name, BUSY_FILE, len(self.writer.digests)))

    def snapshot(self):
        rid, _, _ = self.service.files()
        return rid, [dev.scan()[:2] for dev in self.devices]

    def quiet_phase(self):
        self.service.control("faults/clear", {})
        self.step = "quiet"
        before = self.snapshot()
        for n in range(1, QUIET_PASSES + 1):
            codes = []
            for dev in self.devices:
                dev.start()
                codes.append(self.reap(dev, wait=True))
            after = self.snapshot()
            if all(c == 0 for c in codes) and after == before:
                return n
            before = after
        errors = ["%s: %s" % (d.name, d.last_error[-400:]) for d in self.devices]
        raise Failure("no quiet state after %d passes of rounds on every device; last errors:\n  %s"
                      % (QUIET_PASSES, "\n  ".join(errors)))

    def check(self):
        rid, server_files, server_dirs = self.service.files()
        seen = {}  # digest -> where it is
        for path, digest in server_files.items():
            seen.setdefault(digest, "server:" + path)
        for path in server_files:
            if is_ignored(path):
                self.problem("the ignored file %r reached the server" % path)
        for dev in self.devices:
            files, dirs, temps = dev.scan()
            names = LocalNames(dev)
            aliased = sum(names.cloud(p) != p for p in list(files) + list(dirs))
            if aliased:
                self.notes.append("%s: %d paths under local aliases" % (dev.name, aliased))
            files = {names.cloud(p): d for p, d in files.items()}
            dirs = {names.cloud(p) for p in dirs}
            for name, digest in dev.hostile.items():
                if files.pop(name, None) != digest:
                    self.problem("%s: the file %r, whose name the service cannot hold, is gone or changed"
                                 % (dev.name, name))
            for path in [p for p in files if is_ignored(p)]:
                digest = files.pop(path)
                if digest not in dev.ignored:
                    self.problem("%s: the ignored file %r came from elsewhere" % (dev.name, path))
                seen.setdefault(digest, "%s (ignored)" % dev.name)
            # A nested ".vesk" folder is either synchronised like any other or stays on its device.
            for path in [p for p in files if is_private(p) and p not in server_files]:
                digest = files.pop(path)
                if digest not in dev.private:
                    self.problem("%s: %r below a nested .vesk folder is here but not on the server" % (
                        dev.name, path))
                seen.setdefault(digest, "%s (private name)" % dev.name)
            dirs = {p for p in dirs if not is_ignored(p)}
            for path in sorted(set(files) | set(server_files)):
                if files.get(path) != server_files.get(path):
                    self.problem("%s and the server differ at %r: device %s, server %s" % (
                        dev.name, path, short(files.get(path)), short(server_files.get(path))))
            holding = set()
            for path in files:
                holding.update(ancestors(path))
            for path in sorted((dirs ^ server_dirs) - holding):
                self.notes.append("folder %r holding no synced file only %s" % (
                    path, "on " + dev.name if path in dirs else "on the server, not on " + dev.name))
            for path in temps:
                self.notes.append("%s: temporary file %r left in the folder" % (dev.name, path))
            for digest in files.values():
                seen.setdefault(digest, dev.name)
        written = self.ledger.bodies
        empty = sha(b"") if self.ledger.empty_written else None
        for digest, where in seen.items():
            if digest not in written and digest != empty:
                self.problem("a body that nobody wrote is at %s (%s)" % (where, short(digest)))
        for digest, b in sorted(self.ledger.required().items(), key=lambda kv: kv[1]["step"]):
            if digest not in seen:
                self.problem("lost: the body written by %s at step %s (%s of %r, %s) is nowhere" % (
                    b["who"], b["step"], b["how"], b["path"], short(digest)))
        # A body that a change replaced or deleted knowingly may come back (a rename racing with a
        # delete keeps it); not a failure, but worth seeing.
        back = [(p, d) for p, d in sorted(server_files.items()) if d in self.ledger.superseded]
        if back:
            self.notes.append("%d replaced or deleted bodies came back, %d of them as conflict copies" % (
                len(back), sum(EDDY_MARK in p for p, _ in back)))
        for path, digest in back:
            if EDDY_MARK in path:
                self.notes.append("came back as a conflict copy: %r holds the body that %s" % (
                    path, self.ledger.superseded[digest]))
        copies = [p for p in server_files if EDDY_MARK in p]
        if copies:
            self.notes.append("%d conflict copies in the end" % len(copies))
        self.check_outside()

    def dump_history(self):
        """For a failing seed: every revision the server holds, with the body digest of each file."""
        try:
            state = self.service.control("state")
            wholes = {}
            history = []
            for rid in self.revision_ids(state):
                rev = self.service.control("revision?channel=%s&id=%s" % (CHANNEL, rid))
                files = {}
                for e in rev["entries"]:
                    if e["kind"] == "file":
                        w = e["weave_digest"]
                        if w not in wholes:
                            wholes[w] = self.service.control("weave?id=" + w)["weave"]["whole"]
                        files[e["path"]] = short(wholes[w])
                history.append({"id": rid, "parent": rev.get("parent"), "files": files})
            with open(os.path.join(self.work, "server-history.json"), "w", encoding="utf-8") as fh:
                json.dump({"state": state, "revisions": history}, fh, ensure_ascii=False, indent=1)
        except Exception:
            self.notes.append("the server history could not be saved:\n" + traceback.format_exc())

    @staticmethod
    def revision_ids(state):
        """Revision ids in commit order, from the control state of the test service."""
        found = []

        def walk(value):
            if isinstance(value, dict):
                if isinstance(value.get("revisions"), list):
                    for r in value["revisions"]:
                        if isinstance(r, dict) and "id" in r:
                            found.append(r["id"])
                for v in value.values():
                    walk(v)
            elif isinstance(value, list):
                for v in value:
                    walk(v)
        walk(state)
        return found

    def check_outside(self):
        """Nothing may be written beside the synced folders but what the test itself keeps there (and,
        on the case-folding volume, the held-edits store of a state directory on another volume)."""
        for dev in self.devices:
            if dev.volume:
                for name in os.listdir(os.path.dirname(dev.folder)):
                    if name != os.path.basename(dev.folder) and not name.startswith(".orvane-held-edits-"):
                        self.problem("%s: %r appeared beside the synced folder" % (dev.name, name))
            for name in os.listdir(dev.root):
                if name in (os.path.basename(dev.folder), "state", "rounds", "volume", "volume-backing"):
                    continue
                self.problem("%s: %r appeared beside the synced folder" % (dev.name, name))
        for name in os.listdir(self.work):
            if not (name.startswith("device-") or name in ("service", "events.log")):
                self.problem("%r appeared in the test's work directory" % name)

    def run(self):
        try:
            if self.busy:
                self.writer = BusyWriter(self.devices[0])
            self.random_phase()
            if self.writer:
                self.busy_probe()
            passes = self.quiet_phase()
            self.log("quiet after %d passes" % passes)
            self.check()
        except Failure as f:
            self.problem(str(f))
        except Exception:
            self.problem("the test itself failed:\n" + traceback.format_exc())
        finally:
            if self.writer and self.writer.is_alive():
                self.writer.stop()
            for dev in self.devices:
                if dev.busy():
                    dev.proc.kill()
                    dev.proc.wait()
            for h in list(self.held):
                self.editor_close(h)
            if self.problems and self.service.proc.poll() is None:
                self.dump_history()
            self.service.stop()
            for dev in self.devices:
                if dev.volume:
                    dev.volume.unmount()
        with open(os.path.join(self.work, "events.log"), "w", encoding="utf-8", errors="surrogateescape") as fh:
            fh.write("\n".join(self.events + ["NOTE " + n for n in self.notes]) + "\n")
        return not self.problems


class LocalNames:
    """Where the server holds two names that the device's volume takes for one (letter case, Unicode
    spelling), the engine keeps one of them on disk under an alias, and records the aliases of the
    binding in its state: the anchor meta "local-name-aliases-v1", a JSON object from cloud path to
    alias. This maps a device's paths back to the server's, as the engine's own walk does."""

    def __init__(self, dev, strict=True):
        self.forward = {}  # cloud path -> alias
        self.reverse = {}  # local path (cloud parent + "/" + alias) -> cloud name
        store = os.path.join(dev.state or os.path.join(dev.folder, ".vesk"), "anchor.db")
        if not os.path.exists(store):
            return
        con = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(store), uri=True, timeout=10)
        try:
            row = con.execute("SELECT value FROM anchor_meta WHERE key = 'local-name-aliases-v1'").fetchone()
        except sqlite3.OperationalError as e:
            # A first round killed before it made the store's tables; while a round runs, a store it
            # is writing may not be readable read-only: the aliases are then unknown for now.
            if strict and "no such table" not in str(e):
                raise
            row = None
        finally:
            con.close()
        self.forward = json.loads(row[0]) if row else {}
        for cloud, alias in self.forward.items():
            parent, _, name = cloud.rpartition("/")
            self.reverse[parent + "/" + alias if parent else alias] = name

    def disk(self, cloud_path):
        parts = cloud_path.split("/")
        return os.sep.join(self.forward.get("/".join(parts[:i + 1]), p) for i, p in enumerate(parts))

    def cloud(self, disk_path):
        out = []
        for part in disk_path.split(os.sep):
            out.append(part)
            name = self.reverse.get("/".join(out))
            if name is not None:
                out[-1] = name
        return "/".join(out)


class BusyWriter(threading.Thread):
    """Appends a line to one file of a device every few milliseconds, as a log file is written."""

    def __init__(self, dev):
        super().__init__(daemon=True)
        self.dev = dev
        self.digests = []
        self.halt = threading.Event()
        self.start()

    def run(self):
        content = b""
        path = self.dev.full(BUSY_FILE)
        n = 0
        while not self.halt.is_set():
            n += 1
            line = ("%s line %d of the log\n" % (self.dev.name, n)).encode()
            with open(path, "ab") as fh:
                fh.write(line)
            content += line
            self.digests.append(sha(content))
            time.sleep(0.01)

    def stop(self):
        self.halt.set()
        self.join()


def weighted(rng, pairs):
    total = sum(w for _, w in pairs)
    x = rng.uniform(0, total)
    for name, w in pairs:
        x -= w
        if x <= 0:
            return name
    return pairs[-1][0]


def wait_or_kill(proc, seconds):
    """Waits for a process asked to end; kills it when it takes longer."""
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def twin_forms(name):
    """The other spellings of a name in letter case and Unicode normalisation."""
    forms = {name.swapcase(), name.upper(), name.lower(), unicodedata.normalize("NFD", name),
             unicodedata.normalize("NFC", name)} - {name}
    return sorted(f for f in forms if EDDY_MARK not in f)


def mapped_file_deleted(device, ino):
    """Whether this process maps the file (device, inode) only under a name that is gone."""
    want = "%02x:%02x" % (os.major(device), os.minor(device))
    with open("/proc/self/maps", encoding="utf-8", errors="surrogateescape") as fh:
        for line in fh:
            fields = line.split(None, 5)
            if len(fields) >= 5 and fields[3] == want and fields[4] == str(ino):
                return len(fields) == 6 and fields[5].rstrip("\n").endswith(" (deleted)")
    return True


def ancestors(path):
    out = []
    head = os.path.dirname(path)
    while head:
        out.append(head)
        head = os.path.dirname(head)
    return out


def short(digest):
    return digest[:12] if digest else "absent"


# ---- seeds, jobs, report -------------------------------------------------------------------------

def parse_seeds(text):
    seeds = []
    for part in text.replace(" ", "").split(","):
        if not part:
            continue
        if "-" in part:
            a, b = part.split("-", 1)
            seeds.extend(range(int(a), int(b) + 1))
        else:
            seeds.append(int(part))
    return seeds


def one_seed(args, seed):
    work = tempfile.mkdtemp(prefix="vesk-random-%d-" % seed)
    started = time.monotonic()
    run = Run(seed, args.steps, args.driver, args.service, work, args.hostile_names, args.busy_file,
              args.verbose, args.casefold_fs if args.casefold else None, args.twins, args.editor)
    ok = run.run()
    s = run.stats
    fired = ""
    line = ("seed %d: %d devices, %d steps, %d rounds (%d killed, %d cancelled, %d failed), %d local changes, "
            "%d during rounds, %d web changes, %d faults, %d editor writes, %.1f s: %s" % (
                seed, len(run.devices), args.steps, s["rounds"], s["killed"], s["cancelled"], s["failed"], s["ops"],
                s["during"], s["web"], s["faults"], s["edits"], time.monotonic() - started, "ok" if ok else "FAILED"))
    out = [line + fired + ("" if not run.setup else " (%s)" % run.setup)]
    for n in run.notes if args.verbose or not ok else []:
        out.append("  note: " + n)
    if not ok:
        out += ["  " + p for p in run.problems]
        out.append("  events and round logs kept in %s (rerun: --seeds %d)%s" % (
            work, seed, "; the case-folding device's folder is in device-0/volume-backing" if args.casefold else ""))
    elif args.keep:
        out.append("  kept in %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return ok, "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--driver", required=True, help="the vesk-sync executable")
    p.add_argument("--service", default=DEFAULT_SERVICE, help="the test service's server.py")
    p.add_argument("--seeds", default=os.environ.get("VESK_RANDOM_SEEDS", DEFAULT_SEEDS),
                   help="seeds, e.g. 1-50,77 (default %s, or VESK_RANDOM_SEEDS)" % DEFAULT_SEEDS)
    p.add_argument("--steps", type=int, default=int(os.environ.get("VESK_RANDOM_STEPS", DEFAULT_STEPS)),
                   help="random steps per seed (default %d, or VESK_RANDOM_STEPS)" % DEFAULT_STEPS)
    p.add_argument("--jobs", type=int, default=int(os.environ.get("VESK_RANDOM_JOBS", 4)),
                   help="seeds run at once (default 4, or VESK_RANDOM_JOBS)")
    p.add_argument("--hostile-names", action="store_true",
                   help="also create names the service cannot hold (not UTF-8, a backslash)")
    p.add_argument("--busy-file", action="store_true",
                   help="one device's file is appended to every 10 ms; its other new files must still go up")
    p.add_argument("--casefold", action="store_true",
                   help="the first device's folder lies on the case-folding test volume (casefold-fs, needs root)")
    p.add_argument("--casefold-fs", help="the casefold-fs executable (default: beside the driver)")
    p.add_argument("--twins", action="store_true",
                   help="also make name twins by case and Unicode form of names already synced, as files or "
                        "folders, and replace aliased items by the other kind or make their plain names")
    p.add_argument("--editor", action="store_true",
                   help="an editor holds files open (read-write, read-only, mapped with the descriptor closed) "
                        "and writes through them while rounds run")
    p.add_argument("--keep", action="store_true", help="keep the work directories of passing seeds too")
    p.add_argument("--verbose", action="store_true", help="print every event (best with one seed)")
    args = p.parse_args()
    args.driver = os.path.abspath(args.driver)
    if args.casefold:
        args.casefold_fs = os.path.abspath(args.casefold_fs or os.path.join(os.path.dirname(args.driver), "casefold-fs"))
        why = casefold_unavailable(args.casefold_fs)
        if why:
            print("skipped: %s" % why)
            return SKIPPED
    seeds = parse_seeds(args.seeds)
    if not seeds:
        p.error("no seeds")
    if len(seeds) == 1 or args.jobs <= 1:
        results = [one_seed(args, s) for s in seeds]
        for _, text in results:
            print(text, flush=True)
    else:
        from concurrent.futures import ThreadPoolExecutor
        results = []
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for ok, text in pool.map(lambda s: one_seed(args, s), seeds):
                print(text, flush=True)
                results.append((ok, text))
    failed = sum(1 for ok, _ in results if not ok)
    print("%d of %d seeds passed" % (len(results) - failed, len(results)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
