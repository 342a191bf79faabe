#!/usr/bin/env python3
"""The job run every couple of seconds on the log a real nginx is writing.

Starts Debian's nginx as in real_nginx_test.py (whose pieces it reuses), keeps
clients sending requests from a thread, and runs the job on access.log (text)
and access.json.log (JSON lines) every 1.5 seconds, each with its own database
and checkpoint. Between two runs the logs are rotated as logrotate's `create`
does (rename, then `nginx -s reopen` a moment later, nginx writing into the
renamed file meanwhile); at the end, with the clients stopped, every row must
equal the traffic sent, exactly. Then a copytruncate rotation (copy, truncate
in place) with traffic going on: no pair may be billed more than was sent, and
only the lines written around the copy may be missing (the copy is read on
from the last run's position; the lines between the copy and the truncation
are in neither file).

Usage: live_log_test.py --binary PATH/segment-accounting --schema example/schema.sql
"""

import argparse
import os
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_nginx_test as e2e  # noqa: E402
from live_traffic import Sender, add_exact_files, rows_by_pair, totals  # noqa: E402

TICK = 1.5


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    binary, schema = os.path.abspath(args.binary), os.path.abspath(args.schema)
    started = time.time()
    work = tempfile.mkdtemp(prefix="segment-accounting-live-")
    for sub in ("html", "logs", "tmp", "run"):
        os.makedirs(os.path.join(work, sub))
    e2e.make_tree(os.path.join(work, "html"))
    add_exact_files(os.path.join(work, "html"))
    nginx = e2e.Nginx(e2e.find_nginx(), work, ipv6=False)
    checks = e2e.Checks()
    ok = False
    sender = None
    try:
        nginx.start()
        print(f"nginx pid {nginx.process.pid} on 127.0.0.1:{nginx.port}, prefix {work}")
        traffic = e2e.Traffic(seed=20261216, ipv6=False, root=os.path.join(work, "html"))
        client = e2e.Client(nginx.port, traffic.uploaded)
        logs = {e2e.TEXT: os.path.join(work, "logs", "access.log"),
                e2e.JSON: os.path.join(work, "logs", "access.json.log")}
        dbs = {m: os.path.join(work, "run", f"{m}.db") for m in e2e.MODES}
        checkpoints = {m: os.path.join(work, "run", f"{m}.checkpoint.json") for m in e2e.MODES}
        for m in e2e.MODES:
            with open(schema) as f, sqlite3.connect(dbs[m]) as db:
                db.executescript(f.read())
        sent = []
        runs = [0]

        def tick():
            for m in e2e.MODES:
                e2e.run_job(binary, logs[m], dbs[m], checkpoints[m], m)
            runs[0] += 1

        def ticks(count):
            for _ in range(count):
                time.sleep(TICK)
                tick()

        def start_sending():
            s = Sender(client, traffic, sent)
            s.start()
            return s

        def quiet():
            """Stops the clients and lets nginx write its last lines."""
            sender.stop()
            time.sleep(0.3)

        # Runs every TICK seconds on the live logs, a `create` rotation among them.
        sender = start_sending()
        ticks(3)
        for m in e2e.MODES:
            os.rename(logs[m], logs[m] + ".1")
        time.sleep(0.4)  # nginx goes on writing into the renamed files until it reopens
        nginx.reopen()
        deadline = time.time() + 5
        while not all(os.path.exists(logs[m]) for m in e2e.MODES):
            if time.time() > deadline:
                raise AssertionError("nginx did not reopen its logs")
            time.sleep(0.02)
        ticks(3)
        quiet()
        tick()
        for m in e2e.MODES:
            checks.equal(f"create rotation, {m} log: every row equals the traffic sent", rows_by_pair(dbs[m]),
                         totals(sent, m))
        snapshot = {m: rows_by_pair(dbs[m]) for m in e2e.MODES}
        tick()
        for m in e2e.MODES:
            checks.equal(f"{m} log run again with no new traffic: no row changes", rows_by_pair(dbs[m]),
                         snapshot[m])
        print(f"  {len(sent)} requests, {runs[0]} runs on each log")

        # copytruncate with traffic going on: the lines written between the
        # last run and the copy are in the copy only, which the job reads on
        # from the last run's position; only lines written between the copy
        # and the truncation can be missed.
        sender = start_sending()
        ticks(2)
        last_run = time.time()
        tick()
        time.sleep(0.5)
        for m in e2e.MODES:
            shutil.copyfile(logs[m], logs[m] + ".2")
            os.truncate(logs[m], 0)
        truncated = time.time()
        ticks(3)
        quiet()
        tick()
        maybe_lost = [r for r in sent if r.t_end > last_run - 0.1 and r.t_start < truncated + 0.1]
        for m in e2e.MODES:
            most, got = totals(sent, m), rows_by_pair(dbs[m])
            least = totals([r for r in sent if r not in maybe_lost], m)
            over = {k: (v, most.get(k, 0.0)) for k, v in got.items() if v > most.get(k, 0.0)}
            under = {k: (got.get(k, 0.0), v) for k, v in least.items() if got.get(k, 0.0) < v}
            checks.equal(f"copytruncate, {m} log: no pair billed more than was sent", over, {})
            checks.equal(f"copytruncate, {m} log: nothing missing but the lines between the last run and the copy",
                         under, {})
            missing = sum(most.values()) - sum(got.values())
            print(f"  {m}: {missing:.5f} MiB of the copy's last lines not billed "
                  f"(at most {sum(most.values()) - sum(least.values()):.5f})")
        print(f"\n{len(sent)} requests, {runs[0]} runs on each log, {time.time() - started:.1f} s")
        ok = checks.failed == 0
    except Exception as e:
        checks.step_failed(e)
    finally:
        if sender is not None:
            sender.stopping.set()
        nginx.stop()
    return checks.conclude(ok, nginx, work, args.keep)


if __name__ == "__main__":
    sys.exit(main())
