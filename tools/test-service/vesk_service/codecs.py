"""Codecs: canonical weave digest, chunker, frames, JSON with order checks."""

import hashlib
import json
import zlib

from .constants import (GEAR_MASK, LOOSE_MASK, MAX_CHUNK, MAX_DECODED_BODY, MAX_FRAME, MIN_CHUNK,
                        STRICT_MASK)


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

