#!/usr/bin/env python3
"""Sync rounds measured end to end, for scripts/bench.

Every round is one run of the development driver vesk-sync against the loopback test service, on a
real disk folder. For each round the table gives:

  wall      elapsed time of the vesk-sync process
  cpu       its user + system time (getrusage of the child)
  peak      its peak resident memory (ru_maxrss)
  up/down   bytes on the wire, both directions, counted by a relay between the engine and the
            service (headers included)
  read      bytes the process read through read calls (/proc/PID/io "rchar", taken before the
            process is reaped): file bodies, the anchor store, the weave catalog; page-cache hits
            count too
  svc cpu   CPU time the Python service spent during the round (/proc/PID/stat)
  young     bytes of the folder's files whose change time was under a second old when the round
            started: the only bodies a round may read twice (a rewrite within the file system's
            timestamp granularity could otherwise go unseen)
  unvouched bytes of unchanged files whose last reading was taken while they were young, so that
            it left no volume receipt (the anchor row has none) and the round must read them again

The ceilings are measured in the same run: SHA-256 and the chunker (the drift_bench binary), a raw
transfer of the same number of bytes to the service through the same relay (framed 6 MiB batches
sent with plain HTTP from this script), and disk writes with fsync.
"""

import argparse
import http.client
import json
import os
import re
import resource
import secrets
import shutil
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import uuid

MiB = 1024 * 1024
TICK = os.sysconf("SC_CLK_TCK")
TIME = shutil.which("time") or "/usr/bin/time"


def human(n):
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size:
            return "%.1f %s" % (n / size, unit)
    return "%d B" % n


# ---- the relay that counts the bytes on the wire -------------------------------------------------

class Relay:
    def __init__(self, target_port):
        self.target = ("127.0.0.1", target_port)
        self.up = 0
        self.down = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, False), daemon=True).start()

    def pump(self, src, dst, upward):
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        try:
            while True:
                n = src.recv_into(buf)
                if n == 0:
                    break
                dst.sendall(view[:n])
                with self.lock:
                    if upward:
                        self.up += n
                    else:
                        self.down += n
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            src.close()

    def counts(self):
        with self.lock:
            return self.up, self.down


# ---- the service ---------------------------------------------------------------------------------

class Service:
    def __init__(self, script, data, user):
        self.proc = subprocess.Popen([sys.executable, script, "--port", "0", "--data", data, "--user", user],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.isdigit():
            raise SystemExit("the test service did not start")
        self.port = int(line)

    def control(self, name, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        data = json.dumps(body).encode() if body is not None else None
        conn.request("POST" if body is not None else "GET", "/_control/" + name, body=data,
                     headers={"Content-Type": "application/json"})
        reply = conn.getresponse()
        text = reply.read()
        conn.close()
        if reply.status >= 300:
            raise SystemExit("control %s: %s %s" % (name, reply.status, text[:200]))
        return json.loads(text)

    def cpu(self):
        with open("/proc/%d/stat" % self.proc.pid) as fh:
            fields = fh.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()


# ---- one measured child process -----------------------------------------------------------------

def measured(argv, env, stdout_path):
    """Runs argv under GNU time, which forks it from a small process: a child forked from this
    Python process would carry its resident size into ru_maxrss. /proc/PID/io of the time process is
    read before it is reaped; by then it holds the I/O of the child it reaped."""
    peak_file = stdout_path + ".peak"
    with open(stdout_path, "wb") as out:
        start = time.monotonic()
        pid = os.posix_spawn(TIME, [TIME, "-f", "%M", "-o", peak_file] + argv, env,
                             file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                           (os.POSIX_SPAWN_DUP2, out.fileno(), 2)])
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
        wall = time.monotonic() - start
        io = {}
        try:
            with open("/proc/%d/io" % pid) as fh:
                for line in fh:
                    k, v = line.split(":")
                    io[k] = int(v)
        except OSError:
            pass
        _, status, ru = os.wait4(pid, 0)
    with open(peak_file) as fh:
        peak_kib = int(fh.read().split()[-1])
    return {"wall": wall, "cpu": ru.ru_utime + ru.ru_stime, "peak": peak_kib * 1024,
            "read": io.get("rchar", -1), "status": os.waitstatus_to_exitcode(status)}


# ---- workloads ------------------------------------------------------------------------------------

def write_random(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        left = size
        while left:
            n = min(left, 8 * MiB)
            fh.write(os.urandom(n))
            left -= n


class Bench:
    def __init__(self, args):
        self.args = args
        self.root = os.path.abspath(args.dir)
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        fstype = subprocess.run(["stat", "-f", "-c", "%T", self.root], capture_output=True, text=True).stdout.strip()
        if fstype in ("tmpfs", "ramfs"):
            raise SystemExit("%s is on %s; give --dir on a real disk" % (self.root, fstype))
        self.fstype = fstype
        self.user = "bench"
        self.password = secrets.token_urlsafe(18)
        self.service = Service(args.service, os.path.join(self.root, "service-data"), self.user)
        self.service.control("account", {"user": self.user, "password": self.password})
        self.service.control("channels", {"channels": [{"id": "personal", "cloud_path": "."},
                                                       {"id": "large", "cloud_path": "large-files"},
                                                       {"id": "many", "cloud_path": "many-files"}]})
        self.relay = Relay(self.service.port)
        self.base = "http://127.0.0.1:%d" % self.relay.port
        self.rows = []
        self.runs = 0
        self.notes = []
        self.logs = os.path.join(self.root, "logs")
        os.makedirs(self.logs)

    def close(self):
        self.service.stop()
        if not self.args.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def round(self, label, folder, state, payload=None, channel="personal", record=True):
        """Runs one round and records its row (unless `record` is false); `payload` (bytes) gives the
        rate column."""
        argv = [self.args.driver, "--server", self.base, "--user", self.user, "--channel", channel,
                "--local", folder, "--state-dir", state, "--mobile-selected-folder"]
        env = dict(os.environ, VESK_APP_PASSWORD=self.password)
        self.runs += 1
        log = os.path.join(self.logs, "%02d.log" % self.runs)
        seq0 = self.service.control("log?path=/none")["last"]
        up0, down0 = self.relay.counts()
        svc0 = self.service.cpu()
        me0 = resource.getrusage(resource.RUSAGE_SELF)
        young = young_bytes(folder)
        unvouched = unvouched_bytes(folder, state)
        m = measured(argv, env, log)
        me1 = resource.getrusage(resource.RUSAGE_SELF)
        up1, down1 = self.relay.counts()
        m["svc"] = self.service.cpu() - svc0
        m["relay"] = (me1.ru_utime + me1.ru_stime) - (me0.ru_utime + me0.ru_stime)
        m["up"] = up1 - up0
        m["down"] = down1 - down0
        sent = self.service.control("log?since=%d&path=/api/vesk/v1/drifts*&method=PUT" % seq0)["entries"]
        m["chunks"] = sum(e["bodyBytes"] for e in sent)
        m["requests"] = len(self.service.control("log?since=%d&path=/api/*" % seq0)["entries"])
        m["label"] = label
        m["young"] = young
        m["unvouched"] = unvouched
        m["payload"] = payload
        with open(log, "rb") as fh:
            text = fh.read().decode("utf-8", "replace")
        m["report"] = flow_report(text)
        if m["status"] != 0:
            tail = "\n".join(text.splitlines()[-5:])
            raise SystemExit("round %r failed (exit %d):\n%s" % (label, m["status"], tail))
        if record:
            self.rows.append(m)
        return m

    def median_round(self, label, folder, state, times, channel="personal"):
        """Runs the same round `times` times and records the run of median wall time."""
        runs = sorted((self.round(label, folder, state, channel=channel, record=False) for _ in range(times)),
                      key=lambda r: r["wall"])
        m = runs[len(runs) // 2]
        if times > 1:
            m["label"] = "%s, median of %d" % (label, times)
            m["walls"] = [r["wall"] for r in runs]
        self.rows.append(m)
        return m

    # -- ceilings --

    def drift_ceilings(self):
        out = subprocess.run([self.args.drift_bench, "--benchmark_format=json", "--benchmark_repetitions=3",
                              "--benchmark_filter=DriftSha256|DriftSplitStream"],
                             capture_output=True, text=True, check=True).stdout
        best = {}
        for b in json.loads(out[out.index("{"):])["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            name = b["name"].split("/")[0]
            best[name] = max(best.get(name, 0), b.get("bytes_per_second", 0))
        return best.get("DriftSha256", 0), best.get("DriftSplitStream", 0)

    def raw_transfer(self, total):
        """Framed batches of fresh random 1 MiB chunks, five to a request, PUT to drifts/batch."""
        import base64
        auth = "Basic " + base64.b64encode(("%s:%s" % (self.user, self.password)).encode()).decode()
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=600)
        sent = 0
        busy = 0.0
        svc0 = self.service.cpu()
        while sent < total:
            frames = []
            for _ in range(5):
                if sent >= total:
                    break
                n = min(MiB, total - sent)
                frames.append(n.to_bytes(4, "big") + os.urandom(n))
                sent += n
            body = b"".join(frames)
            t = time.monotonic()
            conn.request("PUT", "/api/vesk/v1/drifts/batch", body=body,
                         headers={"Authorization": auth, "X-Tavrin-Client": "1",
                                  "Content-Type": "application/octet-stream"})
            reply = conn.getresponse()
            reply.read()
            busy += time.monotonic() - t
            if reply.status != 200:
                raise SystemExit("raw transfer: HTTP %d" % reply.status)
        conn.close()
        return total / busy, self.service.cpu() - svc0, busy

    def fsync_writes(self, count, size):
        d = os.path.join(self.root, "fsync-probe")
        os.makedirs(d)
        chunk = os.urandom(size)
        t = time.monotonic()
        for i in range(count):
            fd = os.open(os.path.join(d, "f%05d" % i), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, chunk)
            os.fsync(fd)
            os.close(fd)
        dfd = os.open(d, os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)
        rate = count * size / (time.monotonic() - t)
        shutil.rmtree(d)
        return rate


def flow_report(text):
    out = {}
    for key, pattern in (("uploaded_bytes", r"实际上传字节数  : (\d+) B"), ("uploaded_drifts", r"需上传 drift 数 : (\d+)"),
                         ("changed", r"变更文件数      : (\d+)"), ("landed", r"实际落地文件数  : (\d+)"),
                         ("downloaded", r"实际下载正文字节: (\d+) B")):
        found = re.findall(pattern, text)
        if found:
            out[key] = int(found[-1])
    return out


def young_bytes(folder):
    """Bytes of regular files below `folder` whose change time is under one second old."""
    limit = time.time() - 1.0
    total = 0
    for d, _, files in os.walk(folder):
        for f in files:
            try:
                st = os.lstat(os.path.join(d, f))
            except OSError:
                continue
            if st.st_ctime > limit:
                total += st.st_size
    return total


def unvouched_bytes(folder, state):
    """Bytes of files whose anchor row has no volume receipt while the file on disk is still the
    version the row describes (same size and modification time)."""
    db = os.path.join(state, "anchor.db")
    if not os.path.exists(db):
        return 0
    conn = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        rows = conn.execute("SELECT path, size, mtime_ns FROM anchor_entries "
                            "WHERE kind = 'file' AND verified_file IS NULL").fetchall()
    except sqlite3.Error:
        return 0
    finally:
        conn.close()
    total = 0
    for path, size, mtime_ns in rows:
        try:
            st = os.lstat(os.path.join(folder, path))
        except OSError:
            continue
        if st.st_size == size and st.st_mtime_ns == mtime_ns:
            total += size
    return total


def settle(folder):
    """Waits until every file below `folder` is past the one-second change-time rule, so that a
    round reads it as settled rather than young."""
    newest = 0.0
    for d, _, files in os.walk(folder):
        for f in files:
            try:
                newest = max(newest, os.lstat(os.path.join(d, f)).st_ctime)
            except OSError:
                pass
    wait = newest + 1.1 - time.time()
    if wait > 0:
        time.sleep(wait)


def write_small_files(folder, count):
    for i in range(count):
        write_random(os.path.join(folder, "small", "d%03d" % (i // 100), "s%05d.txt" % i), 4096)


def bare_stat_walk(folder):
    t = time.monotonic()
    subprocess.run(["find", folder, "-printf", "%s\n"], stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - t


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--driver", required=True)
    p.add_argument("--drift-bench", required=True)
    p.add_argument("--service", required=True)
    p.add_argument("--dir", required=True, help="bench directory on a real disk (emptied first)")
    p.add_argument("--scale", type=float, default=1.0, help="fraction of the file counts and sizes (quick runs)")
    p.add_argument("--keep", action="store_true", help="keep the bench directory")
    p.add_argument("--files", type=int, default=None,
                   help="4 KiB files of the many-files rows (default 50,000 times the scale; 0 leaves them out)")
    p.add_argument("--repeat", type=int, default=3, help="no-change rounds whose median is taken (default 3)")
    args = p.parse_args()
    many_count = int(50000 * args.scale) if args.files is None else max(0, args.files)
    repeat = max(1, args.repeat)

    big_count = max(1, int(1000 * args.scale))
    small_count = max(1, int(10000 * args.scale))
    large_size = max(8, int(256 * args.scale)) * MiB
    mid_size = max(4, int(64 * args.scale)) * MiB

    b = Bench(args)
    try:
        print("bench directory %s (%s); preparing ceilings ..." % (b.root, b.fstype), file=sys.stderr)
        sha, split = b.drift_ceilings()
        raw, raw_svc, raw_busy = b.raw_transfer(big_count * MiB)
        fsync_small = b.fsync_writes(1000 if args.scale >= 1 else 100, MiB)

        folder = os.path.join(b.root, "folder")
        state = os.path.join(b.root, "state")
        os.makedirs(folder)

        print("writing %d files of 1 MiB ..." % big_count, file=sys.stderr)
        for i in range(big_count):
            write_random(os.path.join(folder, "big", "b%04d.bin" % i), MiB)
        first_big = b.round("first upload: %d files of 1 MiB" % big_count, folder, state, big_count * MiB)

        print("writing %d files of 4 KiB ..." % small_count, file=sys.stderr)
        write_small_files(folder, small_count)
        settle(folder)
        first_small = b.round("first upload: %d files of 4 KiB" % small_count, folder, state, small_count * 4096)

        after = b.round("no change, right after the uploads (%d files)" % (big_count + small_count), folder, state)
        walk = min(bare_stat_walk(folder) for _ in range(3))
        nochange = b.median_round("no change, next round (%d files)" % (big_count + small_count), folder, state,
                                  repeat)
        state_bytes = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(state) for f in fs)

        # The large files live in a folder of their own (another channel), so that their rows show
        # what one stream costs rather than what the 11,000-entry tree costs.
        print("writing the %s and %s files ..." % (human(mid_size), human(large_size)), file=sys.stderr)
        lfolder = os.path.join(b.root, "large-folder")
        lstate = os.path.join(b.root, "large-state")
        mid = os.path.join(lfolder, "mid.bin")
        large = os.path.join(lfolder, "big.bin")
        write_random(mid, mid_size)
        write_random(large, large_size)
        b.round("first upload: one %s and one %s file" % (human(mid_size), human(large_size)), lfolder, lstate,
                mid_size + large_size, channel="large")

        def poke(path, size):
            with open(path, "r+b") as fh:
                fh.seek(size // 2 + 12345)
                old = fh.read(1)
                fh.seek(size // 2 + 12345)
                fh.write(bytes([old[0] ^ 0xFF]))

        poke(mid, mid_size)
        edit_mid = b.round("1-byte edit inside the %s file" % human(mid_size), lfolder, lstate, channel="large")
        poke(large, large_size)
        edit = b.round("1-byte edit inside the %s file" % human(large_size), lfolder, lstate, channel="large")
        os.rename(large, os.path.join(lfolder, "big-renamed.bin"))
        rename = b.round("rename of the %s file" % human(large_size), lfolder, lstate, channel="large")

        empty = os.path.join(b.root, "empty-folder")
        os.makedirs(empty)
        tree = big_count * MiB + small_count * 4096
        download = b.round("download of the whole tree into an empty folder", empty, os.path.join(b.root, "state2"),
                           tree)
        got = sum(len(f) for _, _, f in os.walk(empty))

        # Many small files in a folder of their own (another channel): how the round scales with
        # the number of entries.
        many = None
        if many_count:
            print("writing %d files of 4 KiB ..." % many_count, file=sys.stderr)
            mfolder = os.path.join(b.root, "many-folder")
            mstate = os.path.join(b.root, "many-state")
            write_small_files(mfolder, many_count)
            settle(mfolder)
            mfirst = b.round("first upload: %d files of 4 KiB" % many_count, mfolder, mstate, many_count * 4096,
                             channel="many")
            mwalk = min(bare_stat_walk(mfolder) for _ in range(3))
            mnochange = b.median_round("no change (%d files)" % many_count, mfolder, mstate, repeat, channel="many")
            mstate_bytes = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(mstate) for f in fs)
            many = (mfirst, mnochange, mwalk, mstate_bytes)

        # ---- the table ----
        print()
        head = "%-48s %7s %7s %8s %10s %10s %10s %10s %7s %6s" % (
            "round", "wall s", "cpu s", "peak MiB", "wire up", "wire down", "chunks up", "read", "svc cpu", "MB/s")
        print(head)
        print("-" * len(head))
        for r in b.rows:
            rate = "%.0f" % (r["payload"] / r["wall"] / 1e6) if r["payload"] else "-"
            print("%-48s %7.2f %7.2f %8.1f %10s %10s %10s %10s %7.2f %6s" % (
                r["label"][:48], r["wall"], r["cpu"], r["peak"] / MiB, human(r["up"]), human(r["down"]),
                human(r["chunks"]), human(r["read"]), r["svc"], rate))
        print()
        print("%-48s %10s" % ("ceiling", "MB/s"))
        print("-" * 59)
        ceilings = {"SHA-256 (one core)": sha, "chunker with digests (one core)": split,
                    "raw transfer to the service (framed PUTs)": raw, "disk write, 1 MiB files with fsync": fsync_small}
        for k, v in ceilings.items():
            print("%-48s %10.0f" % (k, v / 1e6))
        print("%-48s %10.2f" % ("  service CPU s during the raw transfer", raw_svc))
        print("%-48s %10.2f" % ("bare stat walk of the tree (find), s", walk))
        if many:
            print("%-48s %10.2f" % ("bare stat walk of the %d-file tree, s" % many_count, many[2]))

        # ---- the goals ----
        print()
        slowest_name, slowest = min(ceilings.items(), key=lambda kv: kv[1])
        up_rate = first_big["payload"] / first_big["wall"]
        state_reads = lambda r: 2 * state_bytes + MiB

        def read_once(r, changed):
            """The round read each changed body once, twice only where its change time was young,
            and an unchanged body only where its last reading was young."""
            return r["read"] <= changed + r["young"] + r["unvouched"] + state_reads(r)

        def reads(r, changed):
            return "%s for %s changed (%s young, %s last read young)" % (
                human(r["read"]), human(changed), human(r["young"]), human(r["unvouched"]))

        main_rows = b.rows[:-2] if many else b.rows
        peaks = max(main_rows, key=lambda r: r["peak"])

        def beside(walk):
            return " [stat walk %.3f s]" % walk

        def stat_walks(r, files, walk):
            ratio = r["wall"] / max(walk, 1e-3)
            spread = (" (rounds %s s)" % ", ".join("%.2f" % w for w in r["walls"])) if "walls" in r else ""
            return ("no-change round at most 4 stat walks, %d files" % files, ratio <= 4,
                    "%.2f s = %.1f x the stat walk%s%s" % (r["wall"], ratio, spread, beside(walk)))

        def upload_cpu(r, count, walk):
            per = r["cpu"] / count * 1000
            return ("first upload CPU at most 0.1 s per 1,000 settled 4 KiB files (%d)" % count, per <= 0.1,
                    "%.2f s = %.3f s per 1,000 (wall %.2f s)%s" % (r["cpu"], per, r["wall"], beside(walk)))

        def peak_goal(what, r, files, base_mib, per_kib, walk):
            limit = base_mib * MiB + per_kib * 1024 * files
            return ("peak RSS of the %s at most %d MiB + %.1f KiB/file (%d)" % (what, base_mib, per_kib, files),
                    r["peak"] <= limit,
                    "%.1f MiB of %.1f MiB (%.2f KiB/file over %d MiB)%s" % (
                        r["peak"] / MiB, limit / MiB, (r["peak"] - base_mib * MiB) / 1024 / files, base_mib,
                        beside(walk)))
        checks = [
            ("1-byte edit in the %s file uploads at most 2 MiB" % human(large_size),
             edit["chunks"] <= 2 * MiB,
             "chunk bodies %s, wire up %s" % (human(edit["chunks"]), human(edit["up"]))),
            ("rename uploads no chunk", rename["chunks"] == 0,
             "chunk bodies %s, wire up %s" % (human(rename["chunks"]), human(rename["up"]))),
            ("upload rounds read each changed body once", all(
                read_once(r, c) for r, c in ((first_big, big_count * MiB), (first_small, small_count * 4096),
                                             (edit_mid, mid_size), (edit, large_size), (rename, large_size))),
             "; ".join("%s: %s" % (k, reads(r, c)) for k, r, c in (
                 ("1 MiB files", first_big, big_count * MiB), ("4 KiB files", first_small, small_count * 4096),
                 ("edit", edit, large_size), ("rename", rename, large_size)))),
            ("round right after the uploads reads no file body", after["read"] <= state_reads(after),
             "read %s, state files %s" % (human(after["read"]), human(state_bytes))),
            ("no-change round reads no file body (only its own state)", nochange["read"] <= state_reads(nochange),
             "read %s of a %s tree, state files %s" % (human(nochange["read"]), human(tree), human(state_bytes))),
            stat_walks(nochange, big_count + small_count, walk),
            ("first upload reaches 60%% of the slowest ceiling (%s)" % slowest_name, up_rate >= 0.6 * slowest,
             "%.0f MB/s = %.0f%% of %.0f MB/s" % (up_rate / 1e6, 100 * up_rate / slowest, slowest / 1e6)),
            upload_cpu(first_small, small_count, walk),
            ("peak memory under 64 MiB in every round", peaks["peak"] < 64 * MiB,
             "%.1f MiB at most (%s)" % (peaks["peak"] / MiB, peaks["label"])),
            peak_goal("no-change round", nochange, big_count + small_count, 16, 0.5, walk),
            peak_goal("first upload of small files", first_small, big_count + small_count, 24, 0.8, walk),
            ("download brings every file", got == big_count + small_count, "%d files" % got),
        ]
        if many:
            mfirst, mnochange, mwalk, mstate_bytes = many
            checks += [
                ("%d-file first upload reads each body once" % many_count,
                 mfirst["read"] <= many_count * 4096 + mfirst["young"] + mfirst["unvouched"] + 2 * mstate_bytes + MiB,
                 reads(mfirst, many_count * 4096)),
                ("%d-file no-change round reads no file body" % many_count,
                 mnochange["read"] <= 2 * mstate_bytes + MiB,
                 "read %s, state files %s" % (human(mnochange["read"]), human(mstate_bytes))),
                stat_walks(mnochange, many_count, mwalk),
                upload_cpu(mfirst, many_count, mwalk),
                peak_goal("no-change round", mnochange, many_count, 16, 0.5, mwalk),
                peak_goal("first upload of small files", mfirst, many_count, 24, 0.8, mwalk),
            ]
        for name, ok, detail in checks:
            print("%-4s %-70s %s" % ("ok" if ok else "MISS", name, detail))
        for r in b.rows:
            if r["svc"] >= 0.7 * r["wall"]:
                b.notes.append("%s: the Python service was busy %.0f%% of the round (%.2f s CPU of %.2f s)" %
                               (r["label"], 100 * r["svc"] / r["wall"], r["svc"], r["wall"]))
        if raw_svc >= 0.7 * raw_busy:
            b.notes.append("raw transfer: the Python service was busy %.0f%% of it; this ceiling is the service's" %
                           (100 * raw_svc / raw_busy))
        for n in b.notes:
            print("note: " + n)
    finally:
        b.close()


if __name__ == "__main__":
    main()
