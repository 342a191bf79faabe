#!/usr/bin/env python3
"""The job bills the request lines a real nginx served, and none it refused.

Starts Debian's nginx as real_nginx_test.py does, with three access logs: the
`combined` text format, JSON lines with `escape=json`, and the same JSON
lines with nginx's default escaping, which writes a client's '"' or byte 0xFF
as \\xHH. Sends each request line of tests/accounting/request_lines.json over
its own connection as raw bytes (the lines marked http2 through curl over
HTTP/2, whose request line nginx writes itself), each naming a user of its
own, with a User-Agent holding '"', '\\' and 0xFF. Then checks that nginx
answered each line as the table says, runs the job on each log, and checks
that every row bills exactly the lines nginx served, with the bytes nginx
logged, and nothing for a line nginx refused (400, 505).

Usage:
    request_line_test.py --binary PATH/segment-accounting --schema example/schema.sql
                         --cases tests/accounting/request_lines.json [--keep]
Exit status 0 when every check passed, 1 otherwise.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_nginx_test as e2e  # noqa: E402

NGINX_CONF = e2e.NGINX_HTTP_HEAD + """\
    log_format segments_default
        '{{"time_local":"$time_local","remote_addr":"$remote_addr","remote_user":"$remote_user",'
        '"request":"$request","status":"$status","body_bytes_sent":"$body_bytes_sent",'
        '"http_referer":"$http_referer","http_user_agent":"$http_user_agent"}}';

    server {{
        listen 127.0.0.1:{port};
        listen unix:{prefix}/run/h2.sock http2;
{listen_ipv6}
        root {prefix}/html;
        access_log {prefix}/logs/access.log combined;
        access_log {prefix}/logs/access.json.log segments_json;
        access_log {prefix}/logs/access.default.json.log segments_default;
    }}
}}
"""

TARGET = b"/live/segments/cam7.stream/segments_index/k4?user_id="
FEED = "cam7.stream"
USER_AGENT = b'probe "quoted" \\ \xff'
REFUSED = ("400", "505")  # the request line was refused: no location served it


def send_raw(port, line):
    """One request line and its headers on a connection of its own; the
    response is read to its end (HTTP/0.9 answers without headers)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        headers = b"Host: localhost\r\nUser-Agent: " + USER_AGENT + b"\r\nConnection: close\r\n"
        if line.startswith(b"PUT"):
            headers += b"Content-Length: 0\r\n"
        s.sendall(line + b"\r\n" + headers + b"\r\n")
        while s.recv(1 << 16):
            pass


def send_http2(socket_path, line):
    method, target, _ = line.split(b" ")
    subprocess.run(["curl", "--silent", "--output", "/dev/null", "--http2-prior-knowledge",
                    "--unix-socket", socket_path, "--request", method, "--user-agent", USER_AGENT,
                    b"http://localhost" + target], check=True, timeout=10)


def logged_lines(path):
    """nginx's escape=json log: one dict a request, bytes as surrogates."""
    with open(path, "rb") as f:
        return [json.loads(line.decode("utf-8", "surrogateescape")) for line in f]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--cases", required=True)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    binary, schema = os.path.abspath(args.binary), os.path.abspath(args.schema)
    sys.stdout.reconfigure(errors="backslashreplace")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # so that finally stops nginx
    if not shutil.which("curl"):
        raise SystemExit("curl not found: run tools/install-dependencies.sh as root (Debian package 'curl')")
    with open(args.cases) as f:
        cases = json.load(f)["cases"]

    started = time.time()
    work = tempfile.mkdtemp(prefix="segment-accounting-request-line-")
    for sub in ("html", "logs", "tmp", "run"):
        os.makedirs(os.path.join(work, sub))
    e2e.make_tree(os.path.join(work, "html"))
    nginx = e2e.Nginx(e2e.find_nginx(), work, ipv6=False, conf_template=NGINX_CONF)
    checks = e2e.Checks()
    ok = False
    try:
        nginx.start()
        print(f"nginx pid {nginx.process.pid} on 127.0.0.1:{nginx.port}, prefix {work}")
        sent = []
        for i, case in enumerate(cases):
            user = str(8000 + i)
            line = case["line"].encode("utf-8").replace(b"{T}", TARGET + user.encode())
            if case.get("http2"):
                send_http2(os.path.join(work, "run", "h2.sock"), line)
            else:
                send_raw(nginx.port, line)
            sent.append((user, line, str(case["nginx"])))
        time.sleep(0.2)  # nginx writes each line after the response
        logged = logged_lines(os.path.join(work, "logs", "access.json.log"))
        checks.equal("nginx logged every request line", len(logged), len(sent))

        bills = {}
        print("the request lines, as nginx answered them:")
        for (user, line, expected), entry in zip(sent, logged):
            status, size = entry["status"], int(entry["body_bytes_sent"])
            print(f"  {status} {size:>5}  {line.decode('latin-1')!r}")
            checks.equal(f"nginx logged {line!r} as sent", entry["request"].encode("utf-8", "surrogateescape"), line)
            served = "served" if status not in REFUSED else status
            checks.equal(f"nginx answered {line!r} as the table says", served, expected)
            if status not in REFUSED and size >= e2e.MINIMUM_BYTES:
                bills[user] = bills.get(user, 0) + size

        logs = {"text": (e2e.TEXT, "access.log"), "json": (e2e.JSON, "access.json.log"),
                "default-escaped json": (e2e.JSON, "access.default.json.log")}
        for name, (mode, log) in logs.items():
            database = os.path.join(work, "run", f"{log}.db")
            with open(schema) as f, sqlite3.connect(database) as db:
                db.executescript(f.read())
            date, stderr = e2e.run_job(binary, os.path.join(work, "logs", log), database,
                                       os.path.join(work, "run", f"{log}.checkpoint.json"), mode)
            want = sorted((FEED, user, date, 0.0, e2e.round_to_five_decimals(size), 0.0)
                          for user, size in bills.items())
            checks.equal(f"{name} log: the rows bill exactly the lines nginx served", e2e.database_rows(database),
                         want, detail=stderr[-1500:])
            checks.equal(f"{name} log: every line is a record", f" {len(sent)} records, 0 lines that do not fit" in stderr,
                         True, detail=stderr[-1500:])
        ok = checks.failed == 0
    except Exception as error:  # noqa: BLE001 - reported, then the directory is kept
        checks.step_failed(error)
    finally:
        nginx.stop()
    print(f"{time.time() - started:.1f} s")
    return checks.conclude(ok, nginx, work, args.keep)


if __name__ == "__main__":
    sys.exit(main())
