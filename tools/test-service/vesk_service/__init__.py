"""The loopback test service, one module per part, each importing only those before it:

    constants   roots, limits, capability flags, the default configuration
    codecs      canonical weave digest, chunker, frames, JSON with order checks
    state       chunk store, revisions, channels, accounts, fault rules, `State`
    operations  commits, moves and exchanges shared by the API and the control calls
    replies     `Reply`, `json_reply`, `error_reply`, `Request`
    api         the sync API (`Route`, `Api`)
    drive       the web-drive side (`Drive`)
    control     the control API (`Control`)
    http        `Handler`, `Server`, `make_server`, `stop_server`

server.py beside the package is the entry point.  Standard library only.
"""
