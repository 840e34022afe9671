"""Roots, limits, capability flags, the default configuration and the chunker's constants."""

import re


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

