#!/usr/bin/env python3
"""However a client spells a segment request, the job bills what nginx served.

Starts Debian's nginx as real_nginx_test.py does, with a third access log
beside the text and the JSON log: nginx's own reading of each request
($request_method, $uri, $args, $status, $body_bytes_sent) and whether the
segment-index location served it. Sends a table of named spellings (the
absolute form, merged slashes, dot segments, percent-encoded path and query in
either hex case, encoded '?', '#', dots and slashes, targets nginx answers 400
or 404) and random ones: path and query characters percent-encoded, dot
segments and slashes inserted. Then runs the job on both logs and checks that
every request the location served is billed to the user its decoded query
names, with the exact amount, that nothing else is billed, and that the
requests naming no user are the ones the INFO line counts.

Usage:
    request_spelling_test.py --binary PATH/segment-accounting --schema example/schema.sql
                             [--random 1200] [--seed N] [--keep]
Exit status 0 when every check passed, 1 otherwise.
"""

import argparse
import json
import os
import random
import signal
import socket
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_nginx_test as e2e  # noqa: E402

NGINX_CONF = e2e.NGINX_HTTP_HEAD + """\
    log_format served escape=json
        '{{"method":"$request_method","uri":"$uri","args":"$args","status":"$status",'
        '"bytes":"$body_bytes_sent","location":"$served_by"}}';

    server {{
        listen 127.0.0.1:{port};
{listen_ipv6}
        root {prefix}/html;
        set $served_by "";
        access_log {prefix}/logs/access.log combined;
        access_log {prefix}/logs/access.json.log segments_json;
        access_log {prefix}/logs/served.log served;
        # The job's segment-index requests, matched on nginx's own $uri.
        location ~ "^/live/segments/[^/]+\\.stream/segments_index/" {{
            set $served_by segment;
        }}
    }}
}}
"""

SEGMENT = b"/live/segments/cam7.stream/segments_index/"

# (label, method, target); {Q} stands for user_id=<the item's own user>, and
# {U} for that user alone. Each item bills its own user, so its row shows
# where its traffic went.
SPELLINGS = [
    ("plain", b"GET", SEGMENT + b"m1?{Q}"),
    ("absolute form", b"GET", b"http://localhost" + SEGMENT + b"m1?{Q}"),
    ("absolute form, upper case, port", b"GET", b"HTTP://LOCALHOST:80" + SEGMENT + b"m1?{Q}"),
    ("absolute form, IP literal", b"GET", b"http://[::1]" + SEGMENT + b"s151?{Q}"),
    ("absolute form, no path", b"GET", b"http://localhost?{Q}"),
    ("absolute form, '..' in the host (400)", b"GET", b"http://a..b" + SEGMENT + b"m1?{Q}"),
    ("absolute form, user info (400)", b"GET", b"http://u@localhost" + SEGMENT + b"m1?{Q}"),
    ("leading //", b"GET", b"/" + SEGMENT + b"m1?{Q}"),
    ("// inside", b"GET", b"/live//segments/cam7.stream///segments_index//m1?{Q}"),
    ("/./", b"GET", b"/live/./segments/cam7.stream/./segments_index/m1?{Q}"),
    ("/x/../", b"GET", b"/live/x/../segments/cam7.stream/segments_index/y/../m1?{Q}"),
    ("%5F", b"GET", b"/live/segments/cam7.stream/segments%5Findex/m1?{Q}"),
    ("%5f", b"GET", b"/live/segments/cam7.stream/segments%5findex/m1?{Q}"),
    ("%2E", b"GET", b"/live/segments/cam7%2Estream/segments_index/m1?{Q}"),
    ("%2e", b"GET", b"/live/segments/cam7%2estream/segments_index/m1?{Q}"),
    ("%6C", b"GET", b"/%6Cive/segments/cam7.stream/segments_index/m1?{Q}"),
    ("%63 in the feed", b"GET", b"/live/segments/%63am7.stream/segments_index/m1?{Q}"),
    ("%2F between live and segments", b"GET", b"/live%2Fsegments/cam7.stream/segments_index/m1?{Q}"),
    ("%2f between live and segments", b"GET", b"/live%2fsegments/cam7.stream/segments_index/m1?{Q}"),
    ("encoded dots and slashes", b"GET", SEGMENT + b"x%2F%2E%2E%2fm1?{Q}"),
    ("%2e%2e up and down again", b"GET", b"/live/segments/%2e%2e/segments/cam7.stream/segments_index/m1?{Q}"),
    ("%2e%2e out of the location", b"GET", SEGMENT + b"%2e%2e/m1?{Q}"),
    ("encoded user_id name", b"GET", SEGMENT + b"s151?user%5Fid={U}"),
    ("encoded user_id name, lower case", b"GET", SEGMENT + b"s151?user%5fid={U}&user_id=99x"),
    ("encoded user_id value", b"GET", SEGMENT + b"s151?user_id=%3{U0}{Urest}"),
    ("fully encoded parameter", b"GET", SEGMENT + b"s151?%75%73%65%72%5f%69%64=%3{U0}{Urest}"),
    ("encoded '=' in the name", b"GET", SEGMENT + b"s151?user_id%3D{U}"),
    ("'+' before the user id", b"GET", SEGMENT + b"s151?user_id=+{U}"),
    ("%2B before the user id", b"GET", SEGMENT + b"s151?user_id=%2B{U}"),
    ("encoded '?' (404, no query)", b"GET", SEGMENT + b"m1%3F{Q}"),
    ("encoded '?' then a query (404)", b"GET", SEGMENT + b"m1%3f?{Q}"),
    ("encoded '#' (404)", b"GET", SEGMENT + b"m1%23x?{Q}"),
    ("fragment before the query", b"GET", SEGMENT + b"m1#frag?{Q}"),
    ("fragment after the query", b"GET", SEGMENT + b"m1?{Q}#frag&user_id=1"),
    ("encoded '?' in segments_index", b"GET", b"/live/segments/cam7.stream/segments_index%3F/m1?{Q}"),
    (".. above the root (400)", b"GET", b"/../live/segments/cam7.stream/segments_index/m1?{Q}"),
    ("encoded .. above the root (400)", b"GET", b"/live/%2e%2e/%2E%2E/live/segments/cam7.stream/segments_index/m1?{Q}"),
    ("%00 (400)", b"GET", SEGMENT + b"m1%00?{Q}"),
    ("bad escape (400)", b"GET", SEGMENT + b"m1%zz?{Q}"),
    ("missing file (404)", b"GET", SEGMENT + b"missing?{Q}"),
    ("the directory (403)", b"GET", SEGMENT + b"?{Q}"),
    ("the directory via /.", b"GET", SEGMENT + b"m1/..?{Q}"),
    ("PUT (405)", b"PUT", SEGMENT + b"k4?{Q}"),
    ("HEAD", b"HEAD", SEGMENT + b"k4?{Q}"),
    ("UTF-8 feed, encoded", b"GET", "/live/segments/caf%C3%A9.stream/segments_index/k4?{Q}".encode()),
    ("byte 0xFF in the feed, encoded (404)", b"GET", b"/live/segments/h%FFx.stream/segments_index/k4?{Q}"),
    ("space in the feed, encoded (404)", b"GET", b"/live/segments/a%20b.stream/segments_index/k4?{Q}"),
    ("shortest feed name", b"GET", b"/live/segments/cam.stream2%2Estream/segments_index/k4?{Q}"),
]

FEEDS = [b"cam7.stream", b"lobby.stream", b"cam.stream2.stream", b"cam.stream"]
NAMES = [b"s149", b"s150", b"s151", b"k4", b"k100", b"missing", b""]
BIG_NAMES = [b"m1"]  # cam7 and lobby only
HOSTS = [b"http://localhost", b"HTTP://LocalHost:80", b"https://127.0.0.1", b"http://[::1]:8080"]
UNRESERVED = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~"


def encode_some(rng, text, chance):
    """Percent-encodes each byte with the given chance, in random hex case."""
    out = bytearray()
    for c in text:
        if rng.random() < chance:
            hexed = b"%02X" % c
            out += b"%" + (hexed.lower() if rng.random() < 0.5 else hexed)
        else:
            out.append(c)
    return bytes(out)


def random_spelling(rng, user):
    method = rng.choice([b"GET"] * 8 + [b"PUT", b"HEAD"])
    feed = rng.choice(FEEDS)
    name = rng.choice(NAMES + (BIG_NAMES if feed in e2e.BIG_FILE_FEEDS and rng.random() < 0.3 else []))
    segments = [b"live", b"segments", feed, b"segments_index", name]
    # Dot segments and slashes, mostly ones that lead back to the same file.
    for _ in range(rng.choice([0, 0, 1, 2, 3])):
        at = rng.randrange(len(segments) + 1)
        insert = rng.choice([[b"."], [b""], [b"x", b".."], [bytes(rng.choices(UNRESERVED, k=3)), b".."], [b".."]])
        segments[at:at] = insert
    path = b"/" + b"/".join(segments)
    parameters = [b"user_id=" + user]
    for _ in range(rng.choice([0, 0, 1, 2])):
        parameters.insert(rng.randrange(len(parameters) + 1),
                          rng.choice([b"x=1", b"user_id=", b"user_id=abc", b"viewer_user_id=5", b"xuser_id=1",
                                      b"user_id=" + user + b"x", b"user_id=+1", b"session=" + user]))
    if rng.random() < 0.1:
        parameters = [p for p in parameters if not p.startswith(b"user_id=" + user)]
    query = b"&".join(parameters)
    chance = rng.choice([0.0, 0.05, 0.15, 0.4])
    target = encode_some(rng, path, chance)
    if rng.random() < 0.03:
        target += b"%3F"
    if rng.random() < 0.97:
        target += b"?" + encode_some(rng, query, chance)
    if rng.random() < 0.04:
        target += rng.choice([b"#", b"#frag", b"#x?user_id=1"])
    if rng.random() < 0.1:
        target = rng.choice(HOSTS) + target
    return method, target


def send(port, method, target):
    """One request on its own connection; the response is read to its end."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        content = b"Content-Length: 0\r\n" if method == b"PUT" else b""
        s.sendall(method + b" " + target + b" HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + content + b"\r\n")
        while s.recv(1 << 16):
            pass


def served_lines(path):
    """nginx's reading of each request, in order: dicts of the third log,
    with the bytes nginx logged as they are (surrogate-escaped)."""
    with open(path, "rb") as f:
        return [json.loads(line.decode("utf-8", "surrogateescape")) for line in f]


def as_text(value):
    """A logged value as the job stores text: bytes that are not UTF-8 repaired."""
    return value.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def expected_bills(served):
    """(feed, user) -> bytes for the requests the segment location served, and
    the count and bytes of those that name no user."""
    bills, unbilled, unbilled_bytes = {}, 0, 0
    for entry in served:
        size = int(entry["bytes"])
        if entry["location"] != "segment" or entry["method"] not in ("GET", "PUT") or size < e2e.MINIMUM_BYTES:
            continue
        feed = e2e.segment_feed(as_text(entry["uri"]))
        assert feed, f"the location served {entry['uri']!r}, which is no segment-index path"
        user = e2e.user_of_query(as_text(entry["args"]))
        if user:
            bills[(feed, user)] = bills.get((feed, user), 0) + size
        else:
            unbilled, unbilled_bytes = unbilled + 1, unbilled_bytes + size
    return bills, unbilled, unbilled_bytes


def unbilled_line(count, size):
    return f"{count} segment requests ({e2e.round_to_five_decimals(size)!r} MiB) name no user id and are billed to nobody."


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--random", type=int, default=1200, help="random spellings to send")
    parser.add_argument("--seed", type=int, default=20261221)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    binary, schema = os.path.abspath(args.binary), os.path.abspath(args.schema)
    sys.stdout.reconfigure(errors="backslashreplace")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # so that finally stops nginx

    started = time.time()
    work = tempfile.mkdtemp(prefix="segment-accounting-spelling-")
    for sub in ("html", "logs", "tmp", "run"):
        os.makedirs(os.path.join(work, sub))
    e2e.make_tree(os.path.join(work, "html"))
    nginx = e2e.Nginx(e2e.find_nginx(), work, ipv6=False, conf_template=NGINX_CONF)
    checks = e2e.Checks()
    ok = False
    try:
        nginx.start()
        print(f"nginx pid {nginx.process.pid} on 127.0.0.1:{nginx.port}, prefix {work}, seed {args.seed}")
        rng = random.Random(args.seed)
        requests = []
        for i, (label, method, target) in enumerate(SPELLINGS):
            user = b"%d" % (7100 + i)
            target = (target.replace(b"{Q}", b"user_id=" + user).replace(b"{U}", user)
                      .replace(b"{U0}", user[:1]).replace(b"{Urest}", user[1:]))
            requests.append((label, method, target))
        users = [b"%d" % rng.randrange(1, 60) for _ in range(20)] + [b"0042", b"42"]
        for i in range(args.random):
            requests.append((f"random {i}",) + random_spelling(rng, rng.choice(users)))
        for _, method, target in requests:
            send(nginx.port, method, target)
        time.sleep(0.2)  # nginx writes each line after the response
        served = served_lines(os.path.join(work, "logs", "served.log"))
        checks.equal("nginx logged every request", len(served), len(requests))

        print("the named spellings, as nginx read them:")
        for (label, method, target), entry in zip(requests, served):
            if not label.startswith("random"):
                where = "segment location" if entry["location"] == "segment" else "elsewhere"
                print(f"  {entry['status']} {entry['bytes']:>7} {where:16} {label}: {target.decode('latin-1')}")
        bills, unbilled, unbilled_bytes = expected_bills(served)
        served_here = sum(1 for entry in served if entry["location"] == "segment")
        print(f"{len(requests)} requests, {served_here} served by the segment location, {len(bills)} pairs billed, "
              f"{unbilled} naming no user")

        logs = {e2e.TEXT: "access.log", e2e.JSON: "access.json.log"}
        for mode, log in logs.items():
            database = os.path.join(work, "run", f"{mode}.db")
            with open(schema) as f, sqlite3.connect(database) as db:
                db.executescript(f.read())
            date, stderr = e2e.run_job(binary, os.path.join(work, "logs", log), database,
                                       os.path.join(work, "run", f"{mode}.checkpoint.json"), mode)
            want = sorted((feed, user, date, 0.0, e2e.round_to_five_decimals(size), 0.0)
                          for (feed, user), size in bills.items())
            checks.equal(f"{mode} log: every row of trafficConsumption", e2e.database_rows(database), want)
            line = unbilled_line(unbilled, unbilled_bytes)
            checks.equal(f"{mode} log: '{line}'", (" - INFO - " + line) in stderr, unbilled > 0,
                         detail=stderr[-2000:])
        ok = checks.failed == 0
    except Exception as error:  # noqa: BLE001 - reported, then the directory is kept
        checks.step_failed(error)
    finally:
        nginx.stop()
    print(f"{time.time() - started:.1f} s")
    return checks.conclude(ok, nginx, work, args.keep)


if __name__ == "__main__":
    sys.exit(main())
