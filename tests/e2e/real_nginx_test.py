#!/usr/bin/env python3
"""The job on access logs that a real nginx wrote.

Starts Debian's nginx as a child process of this script (not as a system
service) on a free port of 127.0.0.1 (and [::1] when the host has IPv6 on
loopback), with a configuration written into a temporary prefix and two access
logs on the same server: the built-in `combined` format and JSON lines
(`escape=json`). Sends real HTTP requests over loopback, runs the job on each
log against a fresh database made from example/schema.sql, and compares every
row with totals worked out from what this script sent and received, never from
the logs. Then it sends more traffic, rotates the logs as logrotate does (move,
`nginx -s reopen`) and checks that the next runs add only the new lines: the
rotated file is the one the first run read, known by its position, so not
even the checkpoint's own second counts again.

Standard library only. Usage:
    real_nginx_test.py --binary PATH/segment-accounting --schema example/schema.sql
Exit status 0 when every check passed, 1 otherwise. On failure, or with
--keep, the temporary directory (logs, databases, nginx's error log) is kept
and its path printed.
"""

import argparse
import base64
import ctypes
import email.utils
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse
from dataclasses import dataclass

MINIMUM_BYTES = 150
MIB = 1 << 20

# nginx writes $time_local in its own time zone; a non-zero offset makes the
# job compare instants, not texts. POSIX form: needs no tzdata.
NGINX_TZ = "<+0530>-05:30"
NGINX_OFFSET_SECONDS = 5 * 3600 + 30 * 60
NGINX_OFFSET_TEXT = "+0530"
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()

TEXT, JSON = "text", "json"
MODES = (TEXT, JSON)

# --------------------------------------------------------------------------
# The tree nginx serves.

INDEX_SIZES = {"s0": 0, "s149": 149, "s150": 150, "s151": 151, "k4": 4096, "k100": 100 * 1024 + 17}
BIG_SIZES = {"m1": MIB, "m3": 3 * MIB + 5}
NOT_FOUND_PAGE = 300   # our 404 page, over MINIMUM_BYTES
LONG_FEED = "north-gate-camera-" + "x" * 180 + ".stream"
# Path pieces under /live/segments/ (raw URI bytes = file names on disk).
READ_ONLY_FEEDS = [
    b"cam7.stream",
    b"lobby.stream",
    b"cam.stream2.stream",   # feed name "cam": stored as cam.stream
    b"cam.stream",           # ... and so is this one
    LONG_FEED.encode(),
    b'we"ird.stream',        # nginx writes the quote as \x22 in the text log
    "café.stream".encode(),  # raw UTF-8 in the URI: \xC3\xA9 in the text log
    b".stream",              # nothing before ".stream": never a feed
]
BIG_FILE_FEEDS = [b"cam7.stream", b"lobby.stream"]
UPLOAD_FEED = b"upload.stream"  # PUT enabled (dav_methods)
OTHER_FILES = {
    b"/index.html": 612,
    b"/live/segments/cam7.stream/chunks/seg-00001.ts": 2048,
    b"/live/segments/lobby.stream/chunks/seg-00001.ts": 2048,
    b"/live/segments/cam7.stream/segments_index_old/s151": 151,
    b"/live/other/cam7.stream/segments_index/s151": 151,
    b"/live/segments/nested/cam7.stream/segments_index/s151": 151,
}


def make_tree(root):
    def put(path, size):
        full = os.path.join(root, path.lstrip(b"/").decode("utf-8"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(bytes((i * 7 + 11) % 251 for i in range(min(size, 4096))) * (size // 4096 + 1) if size else b"")
            f.truncate(size)

    for feed in READ_ONLY_FEEDS:
        for name, size in INDEX_SIZES.items():
            put(b"/live/segments/" + feed + b"/segments_index/" + name.encode(), size)
    for feed in BIG_FILE_FEEDS:
        for name, size in BIG_SIZES.items():
            put(b"/live/segments/" + feed + b"/segments_index/" + name.encode(), size)
    for path, size in OTHER_FILES.items():
        put(path, size)
    os.makedirs(os.path.join(root, "live/segments", UPLOAD_FEED.decode(), "segments_index"))
    with open(os.path.join(root, "404.html"), "wb") as f:
        f.write(b"<html><body><h1>Not here</h1>" + b"." * (NOT_FOUND_PAGE - 44) + b"</body></html>\n")
    assert os.path.getsize(os.path.join(root, "404.html")) == NOT_FOUND_PAGE


def file_size(path):
    """Size of a served file, from the table the tree was made from."""
    if path in OTHER_FILES:
        return OTHER_FILES[path]
    name = path.rsplit(b"/", 1)[1].decode()
    return INDEX_SIZES.get(name, BIG_SIZES.get(name))


# nginx in the foreground as this script's child, everything under its
# prefix, and the JSON lines format; the http block goes on after it.
NGINX_HTTP_HEAD = """\
daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log info;
events {{ worker_connections 256; }}
http {{
    default_type application/octet-stream;
    client_body_temp_path {prefix}/tmp/body;
    proxy_temp_path {prefix}/tmp/proxy;
    fastcgi_temp_path {prefix}/tmp/fastcgi;
    uwsgi_temp_path {prefix}/tmp/uwsgi;
    scgi_temp_path {prefix}/tmp/scgi;

    log_format segments_json escape=json
        '{{"time_local":"$time_local","remote_addr":"$remote_addr","remote_user":"$remote_user",'
        '"request":"$request","status":"$status","body_bytes_sent":"$body_bytes_sent",'
        '"http_referer":"$http_referer","http_user_agent":"$http_user_agent"}}';
"""

NGINX_CONF = NGINX_HTTP_HEAD + """\
    client_max_body_size 1m;
    keepalive_timeout 5s;

    server {{
        listen 127.0.0.1:{port};
{listen_ipv6}
        server_name localhost;
        root {prefix}/html;
        access_log {prefix}/logs/access.log combined;
        access_log {prefix}/logs/access.json.log segments_json;
        error_page 404 /404.html;

        location /live/segments/upload.stream/ {{
            dav_methods PUT;
            create_full_put_path on;
            dav_access user:rw group:r all:r;
        }}
    }}
}}
"""

# --------------------------------------------------------------------------
# What the job is expected to do with a line (README: "Log formats" and the
# accounting rules), written independently of the C++ scanner.

SEGMENT_PATH = re.compile(r"/live/segments/([^/]+)\.stream/segments_index/")
ABSOLUTE_FORM = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://(\[[-A-Za-z0-9._~!$&'()*+,;=:]*\]|[A-Za-z0-9.-]+)(:[0-9]*)?(?=[/?]|$)")


def protocol_served(after_target, get, one_space_after_method):
    """Whether nginx's request-line parser serves a GET or PUT whose target is
    followed by this text: spaces, "HTTP/1." and a minor version of at most
    three digits after leading zeros, spaces; or nothing (HTTP/0.9: GET only).
    " HTTP/2.0" is the line nginx writes for an HTTP/2 request; any other
    major version but 1 is refused (400 or 505)."""
    if after_target == " HTTP/2.0":
        return one_space_after_method
    m = re.fullmatch(r" *(HTTP/1\.0*[0-9]{1,3} *)?", after_target)
    return bool(m) and (m.group(1) is not None or get)


def nginx_path_and_query(request, mode=JSON):
    """(path, query) of a request line as nginx reads them ($uri, $args), or
    None where nginx answers 400: the absolute form reduced to its path, the
    path percent-decoded, slashes merged and dot segments resolved; the query
    from the first literal '?' up to a literal '#'. A text log shows the
    control bytes nginx refuses as \\xHH."""
    method, _, rest = request.partition(" ")
    target, space, protocol = rest.lstrip(" ").partition(" ")
    if (not protocol_served(space + protocol, method == "GET", not rest.startswith(" "))
            or re.search(r"[\x00-\x20\x7f]", target)):
        return None
    if mode == TEXT and re.search(r"\\x([01][0-9A-Fa-f]|7[Ff])", target):
        return None
    absolute = ABSOLUTE_FORM.match(target)
    if absolute:
        if ".." in absolute.group(1):
            return None
        target = target[absolute.end():]
    elif not target.startswith("/"):
        return None
    path, _, query = target.split("#", 1)[0].partition("?")
    if re.search(r"%(?![0-9A-Fa-f]{2})", path) or b"\0" in urllib.parse.unquote_to_bytes(path):
        return None
    segments = []
    pieces = urllib.parse.unquote_to_bytes(path).decode("utf-8", "replace").split("/")
    for piece in pieces:
        if piece == "..":
            if not segments:
                return None
            segments.pop()
        elif piece not in ("", "."):
            segments.append(piece)
    trailing = pieces[-1] in ("", ".", "..") and len(segments) > 0
    return "/" + "/".join(segments) + ("/" if trailing else ""), query


def user_of_query(query):
    """The leading digits of the value of the first parameter whose name,
    percent-decoded, is exactly user_id and whose decoded value starts with a
    digit ('+' is not decoded)."""
    for parameter in query.split("&"):
        name, sep, value = parameter.partition("=")
        digits = re.match(rb"[0-9]+", urllib.parse.unquote_to_bytes(value)) if sep else None
        if digits and urllib.parse.unquote_to_bytes(name) == b"user_id":
            return digits.group(0).decode()
    return None


def segment_feed(path):
    """The stored feed name of a segment-index path ($uri), or None."""
    m = SEGMENT_PATH.match(path)
    return m and re.match(r"(.+?)\.stream", m.group(1) + ".stream").group(1) + ".stream"  # shortest beginning


def classify(request, body_bytes, mode=JSON):
    """(stored feed name, user id) that the job adds body_bytes to, or None."""
    if not request.startswith(("GET ", "PUT ")) or body_bytes < MINIMUM_BYTES:
        return None
    parts = nginx_path_and_query(request, mode)
    feed = parts and segment_feed(parts[0])
    user = feed and user_of_query(parts[1])
    return (feed, user) if user else None


def self_test_classify():
    cases = [
        ("GET /live/segments/cam7.stream/segments_index/a?user_id=42 HTTP/1.1", 150, ("cam7.stream", "42")),
        ("GET /live/segments/cam7.stream/segments_index/a?user_id=42 HTTP/1.1", 149, None),
        ("PUT /live/segments/cam7.stream/segments_index/a?user_id=0042 HTTP/1.1", 151, ("cam7.stream", "0042")),
        ("GET /live/segments/cam.stream2.stream/segments_index/a?user_id=abc&user_id=7 HTTP/1.1", 151,
         ("cam.stream", "7")),
        ("GET /live/segments/cam7.stream/segments_index/a?xuser_id=5 HTTP/1.1", 151, None),
        ("GET /live/segments/cam7.stream/segments_index/a?xuser_id=1&user_id=42 HTTP/1.1", 151,
         ("cam7.stream", "42")),
        ("GET /live/segments/cam7.stream/segments_index/a?viewer_user_id=5&user_id=42 HTTP/1.1", 151,
         ("cam7.stream", "42")),
        ("GET /live/segments/cam7.stream/segments_index/a?user_id=x&user_id=0042z HTTP/1.1", 151,
         ("cam7.stream", "0042")),
        ("GET /live/segments/cam7.stream/segments_index/a HTTP/1.1", 151, None),
        ("get /live/segments/cam7.stream/segments_index/a?user_id=1 HTTP/1.1", 151, None),
        ("HEAD /live/segments/cam7.stream/segments_index/a?user_id=1 HTTP/1.1", 151, None),
        ("GET /live/segments/.stream/segments_index/a?user_id=1 HTTP/1.1", 151, None),
        ("GET /live/segments/a/b.stream/segments_index/a?user_id=1 HTTP/1.1", 151, None),
        ("GET //live/segments/cam7.stream/segments_index/a?user_id=1 HTTP/1.1", 151, ("cam7.stream", "1")),
        ("GET http://h/live/./x/../segments/c%61m7.stream/segments_index/a?user%5fid=1 HTTP/1.1", 151,
         ("cam7.stream", "1")),
        ("GET /live/segments/cam7.stream/segments_index/a%3F?user_id=1 HTTP/1.1", 151, ("cam7.stream", "1")),
        ("GET /live/segments/cam7.stream/segments_index%3F/a?user_id=1 HTTP/1.1", 151, None),
        ("GET /../live/segments/cam7.stream/segments_index/a?user_id=1 HTTP/1.1", 151, None),
        ("GET /live/segments/cam7.stream/segments_index/sp ace?user_id=9 HTTP/1.1", 151, None),
        ("GET /live/segments/cam7.stream/segments_index/a\\x01?user_id=9 HTTP/1.1", 151, ("cam7.stream", "9")),
        ("GET /live/segments/cam7.stream/segments_index/a?user_id=9", 151, ("cam7.stream", "9")),
    ]
    for request, size, expected in cases:
        assert classify(request, size) == expected, (request, size, classify(request, size))


def nginx_text_escape(raw):
    """nginx's default log escaping: '"', '\\', bytes below 0x20 and from 0x7F as \\xHH."""
    return "".join(chr(c) if 0x20 <= c < 0x7F and c not in (0x22, 0x5C) else "\\x%02X" % c for c in raw)


def text_unescape(text):
    """The bytes behind nginx's text-log escapes, read as the JSON log shows them."""
    return re.sub(rb"\\x([0-9A-F]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  text.encode("utf-8")).decode("utf-8", "replace")


# --------------------------------------------------------------------------
# Requests: built here, sent over loopback, and what each mode should make of
# the line nginx writes for it.

DEFAULT_HOST = b"localhost"
USER_AGENTS = [
    b"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
    b"VLC/3.0.18 LibVLC/3.0.18",
    b"Lavf/59.27.100",
    b"okhttp/4.9.3",
    None,  # no User-Agent header: nginx writes "-"
]
USERS = [b"user_id=42", b"user_id=0042", b"user_id=abc&user_id=7", b"xuser_id=5", b"",
         b"user_id=", b"session=9&user_id=1000001", b"user_id=42&user_id=43", b"viewer_user_id=5&user_id=42",
         b"xuser_id=1&user_id=7"]


@dataclass
class Request:
    label: str
    method: bytes
    target: bytes
    proto: bytes = b"HTTP/1.1"   # empty: an HTTP/0.9 request line
    ua: bytes = None             # None: no header; b"": an empty header
    referer: bytes = None
    auth_user: bytes = None      # a basic-auth user: nginx's $remote_user
    ipv6: bool = False
    body: bytes = b""
    extra: tuple = ()
    expect_status: int = 200
    expect_len: int = None       # None: nginx's own error page, measured
    upload: bool = False         # a PUT to the writable part: 201 when new, else 204
    special: bool = False        # one of the named cases (printed at the end)
    # Filled in by send():
    status: int = None
    received: int = None
    t_start: float = None
    t_end: float = None

    @property
    def request_line(self):
        return self.method + b" " + self.target + (b" " + self.proto if self.proto else b"")

    def wire(self):
        if not self.proto:
            return self.request_line + b"\r\n"
        headers = [b"Host: " + DEFAULT_HOST, b"Connection: close"]
        if self.ua is not None:
            headers.append(b"User-Agent:" + (b" " + self.ua if self.ua else b""))
        if self.referer is not None:
            headers.append(b"Referer:" + (b" " + self.referer if self.referer else b""))
        if self.auth_user is not None:
            headers.append(b"Authorization: Basic " + base64.b64encode(self.auth_user + b":secret"))
        if self.body or self.method in (b"PUT", b"POST"):
            headers.append(b"Content-Length: " + str(len(self.body)).encode())
        headers.extend(self.extra)
        return self.request_line + b"\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n" + self.body

    # What nginx logs as body_bytes_sent: the body bytes the client received
    # (0 for HEAD and 304). Checked against the known size where there is one.
    @property
    def body_bytes_sent(self):
        return self.received

    # Every line nginx writes is read, whatever the client sent: its address
    # (IPv6), a basic-auth user, an empty or odd referer or user agent.

    def logged_request(self, mode):
        """The request line as the job reads it back from the line nginx writes."""
        if mode == TEXT:
            return nginx_text_escape(self.request_line)
        # escape=json leaves bytes from 0x80 as they are; the job repairs what
        # is not UTF-8 as a decoder's replace mode does.
        return self.request_line.decode("utf-8", "replace")

    def accounted(self, mode):
        """(feed, user, bytes) the job adds for this request in this mode, or None."""
        key = classify(self.logged_request(mode), self.body_bytes_sent, mode)
        return key and (key[0], key[1], self.body_bytes_sent)


class Client:
    def __init__(self, port, uploaded):
        self.port = port
        self.uploaded = uploaded  # path -> size of what was PUT, as sent
        self.sent = 0

    def send(self, req):
        family, host = (socket.AF_INET6, "::1") if req.ipv6 else (socket.AF_INET, "127.0.0.1")
        path = req.target.split(b"?", 1)[0]
        if req.upload:
            req.expect_status = 204 if path in self.uploaded else 201
        req.t_start = time.time()
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect((host, self.port))
            s.sendall(req.wire())
            chunks = []
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
        req.t_end = time.time()
        self.sent += 1
        data = b"".join(chunks)
        if not req.proto:  # HTTP/0.9: no status line, no headers
            req.status, req.received = 200, len(data)
        else:
            head, sep, body = data.partition(b"\r\n\r\n")
            if not sep:
                raise AssertionError(f"{req.label}: no complete response: {data[:200]!r}")
            req.status = int(head.split(b" ", 2)[1])
            req.received = len(body)
        if req.status != req.expect_status:
            raise AssertionError(f"{req.label}: {req.request_line!r} got status {req.status}, "
                                 f"expected {req.expect_status}")
        if req.expect_len is not None and req.received != req.expect_len:
            raise AssertionError(f"{req.label}: {req.request_line!r} got {req.received} body bytes, "
                                 f"expected {req.expect_len}")
        if req.upload:
            self.uploaded[path] = len(req.body)
        return req

    def send_all(self, requests):
        """Sends one after the other; a generator builds each just before it goes."""
        return [self.send(req) for req in requests]


def segment_path(feed, name):
    return b"/live/segments/" + feed + b"/segments_index/" + name


def with_query(path, user):
    return path + (b"?" + user if user else b"")


class Traffic:
    """Builds requests; keeps what was uploaded so that GETs know their sizes."""

    def __init__(self, seed, ipv6, root):
        self.rng = random.Random(seed)
        self.ipv6 = ipv6
        self.root = root
        self.uploaded = {}  # path -> size

    def last_modified(self, path):
        mtime = os.stat(os.path.join(self.root, path.lstrip(b"/").decode())).st_mtime
        return email.utils.formatdate(mtime, usegmt=True).encode()

    def pick(self, items):
        return self.rng.choice(items)

    def ua(self):
        return self.pick(USER_AGENTS)

    def get(self, feed, name, user, **kw):
        path = segment_path(feed, name)
        return Request(kw.pop("label", "GET segment index"), b"GET", with_query(path, user),
                       expect_len=kw.pop("expect_len", file_size(path)), **kw)

    def put_upload(self, name, size, user):
        path = segment_path(UPLOAD_FEED, name)
        return Request("PUT writable", b"PUT", with_query(path, user), ua=self.ua(),
                       body=bytes(self.rng.randrange(256) for _ in range(size)), upload=True, expect_len=0)

    def random_request(self):
        r = self.rng.random()
        user = self.pick(USERS)
        feed = self.pick(READ_ONLY_FEEDS)
        ua, referer = self.ua(), self.pick([None, None, None, b"https://player.example/watch?feed=1"])
        if r < 0.50:
            req = self.get(feed, self.pick(list(INDEX_SIZES)).encode(), user, ua=ua, referer=referer)
        elif r < 0.515:
            feed = self.pick(BIG_FILE_FEEDS)
            req = self.get(feed, self.pick(list(BIG_SIZES)).encode(), user, ua=ua, label="GET big index")
        elif r < 0.58:
            path = segment_path(feed, self.pick(list(INDEX_SIZES)).encode())
            req = Request("HEAD", b"HEAD", with_query(path, user), ua=ua, expect_len=0)
        elif r < 0.63:
            req = Request("GET missing (404 page)", b"GET",
                          with_query(segment_path(feed, b"missing-%d" % self.rng.randrange(100)), user),
                          ua=ua, expect_status=404, expect_len=NOT_FOUND_PAGE)
        elif r < 0.69:
            path = self.pick(list(OTHER_FILES))
            req = Request("GET other file", b"GET", with_query(path, user), ua=ua, expect_len=OTHER_FILES[path])
        elif r < 0.72:
            path = segment_path(feed, b"s151")
            req = Request("POST (405)", b"POST", with_query(path, user), ua=ua, body=b"x" * 40,
                          expect_status=405)
        elif r < 0.75:
            path = segment_path(feed, self.pick([b"s151", b"k4"]))
            req = Request("PUT read-only (405)", b"PUT", with_query(path, user), ua=ua, body=b"y" * 64,
                          expect_status=405)
        elif r < 0.81:
            req = self.put_upload(b"live-%d.m3u8" % self.rng.randrange(6), self.rng.randrange(0, 3000), user)
        elif r < 0.87 and self.uploaded:
            path = self.pick(sorted(self.uploaded))
            req = Request("GET uploaded", b"GET", with_query(path, user), ua=ua, expect_len=self.uploaded[path])
        elif r < 0.89:
            first, last = self.pick([(0, 99), (0, 199), (100, 400), (1000, 1149)])
            req = Request("GET range (206)", b"GET", with_query(segment_path(b"cam7.stream", b"k4"), user),
                          ua=ua, extra=(b"Range: bytes=%d-%d" % (first, last),),
                          expect_status=206, expect_len=last - first + 1)
        elif r < 0.91:
            req = self.get(feed, b"s151", user, ua=b"", label="empty User-Agent")
        elif r < 0.94:
            req = self.get(feed, b"s150", user, ua=ua, auth_user=self.pick([b"alice", b"bob"]),
                           label="basic-auth user")
        elif r < 0.97 and self.ipv6:
            req = self.get(feed, b"k4", user, ua=ua, ipv6=True, label="from [::1]")
        else:
            req = self.get(feed, b"s151", user, ua=ua, referer=referer)
        return req

    def mixed(self, count, specials=()):
        """count random requests with the specials at random places, in their
        own order; each random one is built just before it is sent."""
        total = count + len(specials)
        at = set(self.rng.sample(range(total), len(specials)))
        specials = iter(specials)
        for i in range(total):
            yield next(specials) if i in at else self.random_request()

    def specials(self):
        """One of each case the issue names, and the odd ones found on the way."""
        cam7, q = b"cam7.stream", b"user_id=42"
        s = [
            self.get(cam7, b"s151", q, ua=b"VLC/3.0.18", label="plain GET 151"),
            self.get(cam7, b"s150", q, label="GET 150 (threshold)"),
            self.get(cam7, b"s149", q, label="GET 149 (below)"),
            self.get(cam7, b"s0", q, label="GET 0"),
            self.get(b"lobby.stream", b"m1", b"user_id=0042", label="GET 1 MiB, user 0042"),
            self.get(b"lobby.stream", b"m3", b"user_id=abc&user_id=7", label="GET 3 MiB, user abc&7"),
            self.get(b"cam.stream2.stream", b"k4", b"xuser_id=5", label="feed cam.stream2.stream, xuser_id"),
            self.get(b"cam.stream", b"k4", b"user_id=5", label="feed cam.stream"),
            self.get(LONG_FEED.encode(), b"k100", q, label="long feed name"),
            self.get(cam7, b"k4", b"", label="no user id"),
            self.get(b".stream", b"k4", q, label="piece '.stream' (no feed)"),
            Request("lower-case get (400)", b"get", with_query(segment_path(cam7, b"s151"), q), expect_status=400),
            Request("HEAD", b"HEAD", with_query(segment_path(cam7, b"k4"), q), expect_len=0),
            Request("POST (405)", b"POST", with_query(segment_path(cam7, b"k4"), q), body=b"p" * 10,
                    expect_status=405),
            Request("PUT read-only (405 page)", b"PUT", with_query(segment_path(cam7, b"s151"), q),
                    body=b"z" * 500, expect_status=405),
            self.put_upload(b"index.m3u8", 1200, q),
            self.put_upload(b"index.m3u8", 1300, q),
            Request("GET what was PUT", b"GET", with_query(segment_path(UPLOAD_FEED, b"index.m3u8"), q),
                    expect_len=1300),
            Request("GET missing (404 page)", b"GET", with_query(segment_path(cam7, b"nope.m3u8"), q),
                    expect_status=404, expect_len=NOT_FOUND_PAGE),
            Request("GET directory (403 page)", b"GET", with_query(segment_path(cam7, b""), q), expect_status=403),
            Request("GET 304 (If-Modified-Since)", b"GET", with_query(segment_path(cam7, b"k4"), q),
                    extra=(b"If-Modified-Since: " + self.last_modified(segment_path(cam7, b"k4")),),
                    expect_status=304, expect_len=0),
            Request("GET range 0-99 (206)", b"GET", with_query(segment_path(cam7, b"m1"), q),
                    extra=(b"Range: bytes=0-99",), expect_status=206, expect_len=100),
            Request("GET range 0-199 (206)", b"GET", with_query(segment_path(cam7, b"m1"), q),
                    extra=(b"Range: bytes=0-199",), expect_status=206, expect_len=200),
            Request("quote and backslash in URI", b"GET",
                    with_query(segment_path(cam7, b'q"b\\c'), b"user_id=8"), expect_status=404,
                    expect_len=NOT_FOUND_PAGE),
            Request("control byte in URI (400)", b"GET", with_query(segment_path(cam7, b"ctl\x01x"), b"user_id=9"),
                    expect_status=400),
            Request("space in URI (400)", b"GET", with_query(segment_path(cam7, b"sp ace"), b"user_id=9"),
                    expect_status=400),
            self.get(cam7, b"s151", b"user_id=10", ua=b'say "hi" \\ \x01\x1b\x7f\tcaf\xc3\xa9',
                     label="quotes, backslash, control bytes, UTF-8 in UA"),
            self.get(cam7, b"s151", b"user_id=11", ua=b"Latin-1 caf\xe9", label="byte 0xE9 (not UTF-8) in UA"),
            Request("byte 0xFF in URI (404 page)", b"GET",
                    with_query(segment_path(cam7, b"q\xffz"), b"user_id=11"),
                    expect_status=404, expect_len=NOT_FOUND_PAGE),
            self.get(cam7, b"s151", q, ua=b"", label="empty User-Agent"),
            self.get(cam7, b"s151", q, referer=b"", label="empty Referer"),
            self.get(cam7, b"s151", q, referer=b"https://player.example/?a=\"b\"", label="quoted Referer"),
            self.get(cam7, b"s150", q, auth_user=b"alice", label="basic-auth user alice"),
            self.get(cam7, b"s150", b"user_id=12", auth_user=b"- [X", label="basic-auth user '- [X'"),
            Request("HTTP/0.9 request line", b"GET", with_query(segment_path(cam7, b"s151"), b"user_id=14"),
                    proto=b"", expect_len=151),
            Request("%2E-encoded .stream", b"GET",
                    with_query(b"/live/segments/cam7%2Estream/segments_index/s151", q), expect_len=151),
            Request("double slash", b"GET", with_query(b"/" + segment_path(cam7, b"s151"), q), expect_len=151),
            Request("absolute-form URI", b"GET",
                    b"http://localhost" + with_query(segment_path(cam7, b"s151"), q), expect_len=151),
            self.get(b'we"ird.stream', b"k4", q, label="quote in feed name"),
            self.get("café.stream".encode(), b"k4", q, label="UTF-8 feed name"),
        ]
        if self.ipv6:
            s.append(self.get(cam7, b"k4", q, ipv6=True, label="from [::1]"))
        for req in s:
            req.special = True
        return s


    def billing_cases(self):
        """Requests whose header or query a client chose so as to escape the
        accounting or bill someone else, and an ordinary one from each kind of
        client; each bills its own user, who appears nowhere else, so that its
        row shows where its traffic went: (request, the user it must bill)."""
        cam7 = b"cam7.stream"
        cases = [
            (dict(ua=b""), "empty User-Agent", b"user_id=9101"),
            (dict(referer=b""), "empty Referer", b"user_id=9102"),
            (dict(auth_user=b"x"), "Basic header where no login is asked", b"user_id=9103"),
            (dict(ua=b"agent \xff"), "byte 0xFF in User-Agent", b"user_id=9105"),
            (dict(), "viewer_user_id before user_id", b"viewer_user_id=9199&user_id=9106"),
            (dict(), "xuser_id before user_id", b"xuser_id=9198&user_id=9107"),
            (dict(), "ordinary, IPv4", b"user_id=9108"),
            (dict(auth_user=b"alice"), "ordinary, IPv4, Basic header", b"user_id=9109"),
        ]
        if self.ipv6:
            cases += [
                (dict(ipv6=True), "from [::1]", b"user_id=9104"),
                (dict(ipv6=True), "ordinary, IPv6", b"user_id=9110"),
                (dict(ipv6=True, auth_user=b"bob"), "ordinary, IPv6, Basic header", b"user_id=9111"),
            ]
        out = []
        for kw, label, query in cases:
            req = self.get(cam7, b"k4", query, label="billing: " + label, **kw)
            req.special = True
            out.append((req, query.rsplit(b"=", 1)[1].decode()))
        return out


# --------------------------------------------------------------------------
# Expected rows.

def round_to_five_decimals(total_bytes):
    """bytes / 2^20 rounded to five decimals, ties to even, as a double."""
    scaled = total_bytes * 100000
    quotient, remainder = divmod(scaled, MIB)
    if remainder * 2 > MIB or (remainder * 2 == MIB and quotient % 2 == 1):
        quotient += 1
    return quotient / 100000.0


def sums(requests, mode):
    out = {}
    for req in requests:
        hit = req.accounted(mode)
        if hit:
            feed, user, size = hit
            out[(feed, user)] = out.get((feed, user), 0) + size
    return out


class ExpectedTable:
    """trafficConsumption as the job should leave it: (feed, user, date) -> ndvr."""

    def __init__(self):
        self.rows = {}

    def add_run(self, run_sums, date):
        for (feed, user), size in run_sums.items():
            key = (feed, user, date)
            self.rows[key] = self.rows.get(key, 0.0) + round_to_five_decimals(size)


def database_rows(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT feed_name, user_id, date, hls, ndvr, ws FROM trafficConsumption "
                          "ORDER BY feed_name, user_id, date, id").fetchall()


def log_time_text(second):
    t = time.gmtime(second + NGINX_OFFSET_SECONDS)
    return "%02d/%s/%04d:%02d:%02d:%02d %s" % (t.tm_mday, MONTHS[t.tm_mon - 1], t.tm_year, t.tm_hour,
                                               t.tm_min, t.tm_sec, NGINX_OFFSET_TEXT)


# --------------------------------------------------------------------------
# nginx, started and stopped by this script.

def find_nginx():
    found = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if not found:
        raise SystemExit("nginx not found: run tools/install-dependencies.sh as root (Debian package 'nginx')")
    return found


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def free_port(ipv6):
    """A port free on 127.0.0.1 (and on [::1] when used) at this moment."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            if not ipv6:
                return port
            try:
                with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s6:
                    s6.bind(("::1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port on both 127.0.0.1 and ::1")


def die_with_parent():
    # A backstop: if this script is killed outright, the kernel ends nginx too.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:
        pass


class Nginx:
    def __init__(self, binary, prefix, ipv6, conf_template=NGINX_CONF, extra_env=None):
        self.binary, self.prefix, self.ipv6 = binary, prefix, ipv6
        self.conf_template = conf_template
        self.extra_env = extra_env or {}  # such as a clock of the test's own
        self.conf = os.path.join(prefix, "nginx.conf")
        self.error_log = os.path.join(prefix, "logs", "error.log")
        self.process = None
        self.port = None

    def command(self, *extra):
        return [self.binary, "-p", self.prefix + "/", "-c", self.conf, "-e", self.error_log, *extra]

    def start(self):
        for attempt in range(5):
            self.port = free_port(self.ipv6)
            listen_ipv6 = f"        listen [::1]:{self.port};" if self.ipv6 else ""
            with open(self.conf, "w") as f:
                f.write(self.conf_template.format(prefix=self.prefix, port=self.port, listen_ipv6=listen_ipv6))
            env = dict(os.environ, TZ=NGINX_TZ, **self.extra_env)
            with open(os.path.join(self.prefix, "logs", "nginx.out"), "ab") as out:
                self.process = subprocess.Popen(self.command(), env=env, stdin=subprocess.DEVNULL, stdout=out,
                                                stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
            if self.wait_accepting():
                return
            self.stop()  # lost the port to someone else: try another
        raise RuntimeError("nginx did not start; see " + self.error_log + "\n" + self.tail_error_log())

    def wait_accepting(self, seconds=30):
        # A connection alone proves nothing: when another test took the port
        # between free_port and nginx's bind, nginx retries its bind for a
        # few seconds while the other test's server answers. nginx writes
        # its pid file once its listening sockets are bound.
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.process.poll() is not None:
                return False
            if not self.wrote_pid_file():
                time.sleep(0.05)
                continue
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def wrote_pid_file(self):
        try:
            with open(os.path.join(self.prefix, "nginx.pid")) as f:
                return f.read().strip() == str(self.process.pid)
        except OSError:
            return False

    def reopen(self):
        with open(os.path.join(self.prefix, "nginx.pid")) as f:
            pid = int(f.read().strip())
        assert pid == self.process.pid, f"nginx.pid holds {pid}, we started {self.process.pid}"
        subprocess.run(self.command("-s", "reopen"), check=True, capture_output=True, timeout=10)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()  # our own pid only
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=5)

    def tail_error_log(self, lines=20):
        try:
            with open(self.error_log, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


# --------------------------------------------------------------------------
# The job.

def utc_date():
    return time.strftime("%Y-%m-%d", time.gmtime())


def run_job(binary, log, database, checkpoint, mode):
    # A run near UTC midnight could date its rows either day; wait it out.
    to_midnight = 86400 - time.time() % 86400
    if to_midnight < 5:
        time.sleep(to_midnight + 0.5)
    date = utc_date()
    env = {k: v for k, v in os.environ.items() if k != "ACCESS_LOG_PATH"}
    env.update(QUIMRA_DB_PATH=database, LAST_RUN_TIME_PATH=checkpoint,
               JSON_LOGS="true" if mode == JSON else "false")
    done = subprocess.run([binary, log], env=env, capture_output=True, timeout=60)
    stderr = done.stderr.decode("utf-8", "replace")
    if done.returncode != 0 or "Data write  successfully." not in stderr:
        raise AssertionError(f"the job on {log} ended with status {done.returncode}:\n{stderr}")
    if utc_date() != date:
        raise AssertionError("the UTC date changed during a run")
    return date, stderr


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def equal(self, what, got, expected, detail=""):
        if got == expected:
            self.passed += 1
            print(f"  ok    {what}")
            return True
        self.failed += 1
        print(f"  FAIL  {what}")
        if isinstance(got, list) and isinstance(expected, list):
            for row in sorted(set(expected) - set(got)):
                print(f"          missing: {row}")
            for row in sorted(set(got) - set(expected)):
                print(f"          extra:   {row}")
        else:
            print(f"          got:      {got!r}\n          expected: {expected!r}")
        if detail:
            print("          " + detail.replace("\n", "\n          "))
        return False

    def step_failed(self, error):
        """A step that raised: nothing after it can be judged."""
        if not isinstance(error, AssertionError):
            traceback.print_exc(file=sys.stdout)
        print(f"FAIL  {error}")
        self.failed += 1

    def conclude(self, ok, nginx, work, keep):
        """Prints the outcome, with nginx's errors when it failed, and removes
        the work directory unless it failed or `keep`; the exit status."""
        if not ok:
            print("\nnginx error log (tail):\n" + nginx.tail_error_log())
        print(f"\n{self.passed} passed, {self.failed} failed")
        if ok and not keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"kept for inspection: {work}")
        return 0 if ok else 1


# --------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory (logs, databases)")
    args = parser.parse_args()
    binary, schema = os.path.abspath(args.binary), os.path.abspath(args.schema)
    sys.stdout.reconfigure(errors="backslashreplace")  # feed names may not fit the locale
    self_test_classify()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # so that finally stops nginx

    started = time.time()
    work = tempfile.mkdtemp(prefix="segment-accounting-e2e-")
    for sub in ("html", "logs", "tmp", "run"):
        os.makedirs(os.path.join(work, sub))
    make_tree(os.path.join(work, "html"))
    ipv6 = have_ipv6_loopback()
    nginx = Nginx(find_nginx(), work, ipv6)
    checks = Checks()
    ok = False
    try:
        nginx.start()
        print(f"nginx pid {nginx.process.pid} on 127.0.0.1:{nginx.port}"
              + (f" and [::1]:{nginx.port}" if ipv6 else " (no IPv6 on loopback: no [::1] requests)")
              + f", prefix {work}")
        traffic = Traffic(seed=20261215, ipv6=ipv6, root=os.path.join(work, "html"))
        client = Client(nginx.port, traffic.uploaded)
        logs = {TEXT: os.path.join(work, "logs", "access.log"), JSON: os.path.join(work, "logs", "access.json.log")}
        dbs = {m: os.path.join(work, "run", f"{m}.db") for m in MODES}
        checkpoints = {m: os.path.join(work, "run", f"{m}.checkpoint.json") for m in MODES}
        expected = {m: ExpectedTable() for m in MODES}
        for m in MODES:
            with open(schema) as f, sqlite3.connect(dbs[m]) as db:
                db.executescript(f.read())

        def same_bills_in_both_modes(phase):
            # The text log escapes what the JSON log shows as it is (a quote or
            # UTF-8 in a feed name); read back, both logs bill the same rows.
            text_rows = sorted((text_unescape(f), u, d, h, n, w) for f, u, d, h, n, w in database_rows(dbs[TEXT]))
            checks.equal(f"{phase}: the text and the JSON log bill the same rows", text_rows,
                         sorted(database_rows(dbs[JSON])))

        def run_and_compare(phase, log_paths, counted, checkpoint_seconds):
            for m in MODES:
                date, _ = run_job(binary, log_paths[m], dbs[m], checkpoints[m], m)
                expected[m].add_run(sums(counted, m), date)
                want = sorted((f, u, d, 0.0, v, 0.0) for (f, u, d), v in expected[m].rows.items())
                checks.equal(f"{phase}, {m} log: every row of trafficConsumption", database_rows(dbs[m]), want)
                with open(checkpoints[m]) as f:
                    stored = json.load(f).get("last_bandwidth_check")
                allowed = [log_time_text(s) for s in checkpoint_seconds]
                checks.equal(f"{phase}, {m} log: checkpoint {stored!r} is the second of the last request",
                             stored in allowed, True, detail=f"allowed: {allowed}")
            same_bills_in_both_modes(phase)

        def seconds_of(req):
            return list(range(math.floor(req.t_start), math.floor(req.t_end) + 1))

        def closing_request(user=b"user_id=42"):
            return traffic.get(b"lobby.stream", b"s151", user, ua=b"VLC/3.0.18", label="closing GET")

        # Day 1: the named cases among random traffic.
        billing = traffic.billing_cases()
        phase1 = client.send_all(traffic.mixed(1400, traffic.specials() + [req for req, _ in billing]))
        # A clear second boundary: the tail group alone fills the second of
        # the checkpoint, which a run on a file it has not read would count
        # again; the rotated file below is known by its position, so it is not.
        # A group that a loaded machine spread over two seconds is day 1's
        # traffic like any other, and the next second gets the group again.
        for attempt in range(5):
            boundary = math.ceil(max(r.t_end for r in phase1) + 0.1)
            time.sleep(max(0.0, boundary + 0.02 - time.time()))
            tail = client.send_all([
                traffic.get(b"cam7.stream", b"k4", b"user_id=42", label="tail"),
                traffic.get(b"lobby.stream", b"s151", b"user_id=0042", label="tail"),
                traffic.get(b"cam7.stream", b"s150", b"user_id=7", auth_user=b"carol", label="tail, basic-auth"),
                Request("tail HEAD", b"HEAD", segment_path(b"cam7.stream", b"k4") + b"?user_id=42", expect_len=0),
                traffic.get(b"cam.stream2.stream", b"k100", b"user_id=5", label="tail"),
                closing_request(),
            ])
            phase1 += tail
            if min(r.t_start for r in tail) >= boundary and max(r.t_end for r in tail) < boundary + 1:
                break
            print(f"the tail group did not fit in the second {boundary}: sent again")
        else:
            raise AssertionError("the tail group did not fit in one second five times; the machine is too slow")
        run_and_compare("run 1 (fresh, live log)", logs, phase1, [boundary])
        for m in MODES:
            rows = {(f, u): n for f, u, d, h, n, w in database_rows(dbs[m])}
            for req, user in billing:
                checks.equal(f"{req.label}, {m} log: billed to user {user}", rows.get(("cam7.stream", user)),
                             round_to_five_decimals(req.received))
            strays = sorted(u for f, u in rows if u in ("9198", "9199"))
            checks.equal(f"no other query parameter named a user, {m} log", strays, [])

        # More traffic, then logrotate: move the logs, reopen, run on the moved files.
        phase2 = client.send_all(traffic.mixed(700)) + [client.send(closing_request())]
        rotated = {m: logs[m] + ".1" for m in MODES}
        for m in MODES:
            os.rename(logs[m], rotated[m])
        nginx.reopen()
        deadline = time.time() + 5
        while not all(os.path.exists(logs[m]) for m in MODES):
            if time.time() > deadline:
                raise AssertionError("nginx did not reopen its logs")
            time.sleep(0.02)
        run_and_compare("run 2 (rotated log, read on from where run 1 stopped: only the new lines)", rotated,
                        phase2, seconds_of(phase2[-1]))

        # The next day's rotation: every line of the new file is newer than the checkpoint.
        phase3 = client.send_all(traffic.mixed(300)) + [client.send(closing_request(b"user_id=0042"))]
        for m in MODES:
            os.rename(rotated[m], logs[m] + ".2")
            os.rename(logs[m], rotated[m])
        nginx.reopen()
        run_and_compare("run 3 (next rotation)", rotated, phase3, seconds_of(phase3[-1]))

        everything = phase1 + phase2 + phase3
        print(f"\n{client.sent} requests, {sum(r.received for r in everything)} body bytes, "
              f"{time.time() - started:.1f} s")
        print("\nthe named cases: status, body bytes, and what each mode accounts (feed user):")
        for req in sorted((r for r in phase1 if r.special), key=lambda r: r.label):
            print(f"  {req.label:48.48} {req.status:>3} {req.received:>7}  "
                  + "  ".join(f"{m}: {' '.join(req.accounted(m)[:2]) if req.accounted(m) else '-':28.28}"
                              for m in MODES))
        ok = checks.failed == 0
    except Exception as e:
        checks.step_failed(e)
    finally:
        nginx.stop()
    return checks.conclude(ok, nginx, work, args.keep)


if __name__ == "__main__":
    sys.exit(main())
