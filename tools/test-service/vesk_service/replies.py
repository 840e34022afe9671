"""Replies and the request as the API, the web drive and the control calls see it."""

import urllib.parse

from .constants import DECIMAL
from .codecs import dumps
from .state import HttpError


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

