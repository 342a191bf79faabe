#!/usr/bin/env python3
"""Two sites' metrics files, scraped by a real node_exporter.

Runs the built job for two sites into one textfile directory, as two
instances of the template unit do: `shop` (text lines, METRICS_SITE=shop, as
the unit sets it) and `tv` (JSON lines, no METRICS_SITE: the file's name
names it). Starts Debian's prometheus-node-exporter as a child of this
script, with only its textfile collector, on a free port of 127.0.0.1, and
scrapes it. node_exporter must report no error (it logs series "collected
before with the same name and label values" and still answers 200 with
node_textfile_scrape_error 0, so its log is read too), and each site's own
values must come through. A second run of one site must move its counter
on. Last, a copy of one site's file under another name must make
node_exporter complain: the check that finds no complaint can see one.

Standard library only. Usage:
    node_exporter_test.py --binary PATH/segment-accounting --schema example/schema.sql
Exit status 0 when every check passed, 1 otherwise.
"""

import argparse
import ctypes
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

SEGMENT = "/live/segments/cam7.stream/segments_index/index.m3u8"
DUPLICATE_COMPLAINT = "collected before with the same name and label values"


def text_line(time_text, request, size):
    return f'127.0.0.1 - - [{time_text}] "{request} HTTP/1.1" 200 {size} "-" "curl/7.88"\n'


def json_line(time_text, request, size):
    return f'{{"time_local":"{time_text}","request":"{request} HTTP/1.1","body_bytes_sent":"{size}"}}\n'


def find_node_exporter():
    for name in ("prometheus-node-exporter", "node_exporter"):
        found = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/bin:/usr/sbin")
        if found:
            return found
    raise SystemExit("node_exporter not found: run tools/install-dependencies.sh as root "
                     "(Debian package 'prometheus-node-exporter')")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    # A backstop: if this script is killed outright, the kernel ends node_exporter too.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:
        pass


class NodeExporter:
    def __init__(self, binary, textfile_directory, log_path):
        self.binary, self.directory, self.log_path = binary, textfile_directory, log_path
        self.process = None
        self.port = None

    def start(self):
        for _ in range(5):
            self.port = free_port()
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen(
                    [self.binary, f"--web.listen-address=127.0.0.1:{self.port}", "--collector.disable-defaults",
                     "--collector.textfile", f"--collector.textfile.directory={self.directory}"],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
            deadline = time.time() + 10
            while time.time() < deadline and self.process.poll() is None:
                try:
                    self.scrape()
                    return
                except OSError:
                    time.sleep(0.05)
            self.stop()  # lost the port to someone else: try another
        raise RuntimeError("node_exporter did not start:\n" + self.log())

    def scrape(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=5) as response:
            return response.status, response.read().decode()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()  # our own child only
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=5)


def samples(text):
    """{(name, labels text): value} of the text format, comments left out."""
    found = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = re.fullmatch(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+)", line)
        if match:
            found[(match.group(1), match.group(2) or "")] = match.group(3)
    return found


class Checks:
    def __init__(self):
        self.failed = 0

    def equal(self, what, got, expected):
        if got == expected:
            print(f"  ok    {what}")
        else:
            self.failed += 1
            print(f"  FAIL  {what}\n          got:      {got!r}\n          expected: {expected!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    exporter_binary = find_node_exporter()

    work = tempfile.mkdtemp(prefix="segment-accounting-node-exporter-")
    textfiles = os.path.join(work, "node-exporter")
    os.mkdir(textfiles)
    database = os.path.join(work, "quimra.db")
    with sqlite3.connect(database) as connection, open(args.schema) as schema:
        connection.executescript(schema.read())

    # Each site's log, checkpoint directory and metrics file, as the
    # template unit and the README lay them out.
    sites = {
        "shop": {"json": False, "env": {"METRICS_SITE": "shop"},
                 "metrics": "segment_accounting-shop.prom", "label": "shop",
                 "lines": [("GET", "1", 1048576), ("GET", "2", 4096)], "unbilled": 0},
        "tv": {"json": True, "env": {},
               "metrics": "segment_accounting-tv.prom", "label": "segment_accounting-tv",
               "lines": [("PUT", "7", 524288), ("GET", None, 2000)], "unbilled": 2000},
    }
    checks = Checks()
    exporter = NodeExporter(exporter_binary, textfiles, os.path.join(work, "node_exporter.log"))

    def run_site(name, second):
        site = sites[name]
        os.makedirs(os.path.join(work, name), exist_ok=True)
        log = os.path.join(work, name, "access.log")
        with open(log, "a") as f:
            for method, user, size in site["lines"]:
                request = f"{method} {SEGMENT}" + (f"?user_id={user}" if user else "")
                when = f"15/Dec/2026:07:40:0{second} +0000"
                f.write((json_line if site["json"] else text_line)(when, request, size))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ACCESS_LOG_PATH": log,
               "LAST_RUN_TIME_PATH": os.path.join(work, name, "last_bandwidth_check.json"),
               "QUIMRA_DB_PATH": database, "JSON_LOGS": "true" if site["json"] else "false",
               "METRICS_PATH": os.path.join(textfiles, site["metrics"]), **site["env"]}
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        done = subprocess.run([args.binary], env=env, capture_output=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError(f"the run of {name} ended with {done.returncode}:\n{done.stderr.decode()}")

    def check_scrape(round_name, bytes_by_site):
        status, text = exporter.scrape()
        found = samples(text)
        checks.equal(f"{round_name}: HTTP status", status, 200)
        checks.equal(f"{round_name}: node_textfile_scrape_error", found.get(("node_textfile_scrape_error", "")), "0")
        checks.equal(f"{round_name}: no complaint in node_exporter's log", DUPLICATE_COMPLAINT in exporter.log(),
                     False)
        # node_exporter writes the values again as floating point numbers.
        def value(name, label):
            text = found.get((name, label))
            return None if text is None else float(text)
        for name, (accounted, unbilled) in bytes_by_site.items():
            label = '{site="' + sites[name]["label"] + '"}'
            checks.equal(f"{round_name}: {name} accounted_bytes_total",
                         value("segment_accounting_accounted_bytes_total", label), accounted)
            checks.equal(f"{round_name}: {name} unbilled_bytes_total",
                         value("segment_accounting_unbilled_bytes_total", label), unbilled)
            checks.equal(f"{round_name}: {name} last_run_exit_status",
                         value("segment_accounting_last_run_exit_status", label), 0)
        # Every series of the job, from either file, carries a site.
        unlabelled = sorted(n for n, labels in found if n.startswith("segment_accounting_") and "site=" not in labels)
        checks.equal(f"{round_name}: series without a site", unlabelled, [])
        return found

    try:
        for name in sites:
            run_site(name, 1)
        exporter.start()
        first = check_scrape("two sites", {"shop": (1048576 + 4096, 0), "tv": (524288, 2000)})
        checks.equal("two sites: both files read",
                     sorted(labels for n, labels in first if n == "node_textfile_mtime_seconds"),
                     sorted('{file="' + os.path.join(textfiles, s["metrics"]) + '"}' for s in sites.values()))

        # The counter goes on from the file; the other site's stays.
        run_site("shop", 2)
        check_scrape("shop again", {"shop": (2 * (1048576 + 4096), 0), "tv": (524288, 2000)})

        # The check can fail: the same site's series in two files.
        shutil.copy(os.path.join(textfiles, sites["shop"]["metrics"]), os.path.join(textfiles, "copy.prom"))
        exporter.scrape()
        time.sleep(0.2)  # the log line may trail the answer
        checks.equal("a copied file: node_exporter complains", DUPLICATE_COMPLAINT in exporter.log(), True)
    except Exception as error:  # a step that raised: nothing after it can be judged
        checks.failed += 1
        print(f"FAIL  {error}")
    finally:
        exporter.stop()

    ok = checks.failed == 0
    if not ok:
        print("\nnode_exporter's log:\n" + exporter.log() if os.path.exists(exporter.log_path) else "")
    if ok and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"kept for inspection: {work}")
    print("passed" if ok else f"{checks.failed} failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
