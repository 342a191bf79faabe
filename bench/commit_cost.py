#!/usr/bin/env python3
"""What the commit protocol costs, against another build, round by round.

    bench/commit_cost.py --job build/segment-accounting --base OTHER/segment-accounting
                         [--rounds 31] [--big-rounds 5] [--dir /tmp/segment-accounting-commit-cost]

live: a run every few minutes on the live log: 400 new lines (60 pairs) after
  a run that read the log before them, into a table of 3,000 rows of earlier
  days; the whole run's wall time, the two builds alternating, from the same
  copied state each time. Medians, and the median of the per-round
  differences.
big: 10^5 pairs; the database stage (the metrics file's database_write, with
  checkpoint_write, which now removes the commit record) of a day's first run
  (every row new) and of a later run (every row there), on the example's
  schema with its index.

Both builds run on the same disk, one after the other, so that the syncs cost
the same for both.
"""
import argparse
import os
import random
import re
import shutil
import sqlite3
import statistics
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "example", "schema.sql")


def stamp(t):
    g = time.gmtime(t)
    months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
    return f"{g.tm_mday:02d}/{months[g.tm_mon - 1]}/{g.tm_year}:{g.tm_hour:02d}:{g.tm_min:02d}:{g.tm_sec:02d} +0000"


def line(t, user, feed, size):
    return (f'127.0.0.1 - - [{stamp(t)}] "GET /live/segments/{feed}.stream/segments_index/i.m3u8?user_id={user} '
            f'HTTP/1.1" 200 {size} "-" "bench"\n')


def environment(state, log):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ACCESS_LOG_PATH": log,
            "QUIMRA_DB_PATH": os.path.join(state, "quimra.db"),
            "LAST_RUN_TIME_PATH": os.path.join(state, "last_bandwidth_check.json"),
            "METRICS_PATH": os.path.join(state, "job.prom")}


def run(job, state, log):
    started = time.perf_counter()
    p = subprocess.run([job], env=environment(state, log), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True)
    seconds = time.perf_counter() - started
    if p.returncode != 0:
        raise SystemExit(f"{job} failed:\n{p.stderr}")
    return seconds


def stage_seconds(state):
    with open(os.path.join(state, "job.prom")) as f:
        text = f.read()
    stages = dict(re.findall(r'stage="(\w+)"\} ([0-9.]+)', text))
    return float(stages.get("database_write", 0)) + float(stages.get("checkpoint_write", 0))


def fresh_database(path, old_rows):
    with open(SCHEMA) as f, sqlite3.connect(path) as c:
        c.executescript(f.read())
        rng = random.Random(7)
        c.executemany("INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) VALUES (?,?,?,?,?,?)",
                      [(f"old{rng.randint(0, 40)}.stream", str(rng.randint(1000, 9999)), f"2020-01-{1 + i % 28:02d}",
                        1.0, 2.0, 3.0) for i in range(old_rows)])
    sqlite3.connect(path).close()


def copy_state(src, dst):
    if os.path.exists(dst):
        shutil.rmtree(dst)
    shutil.copytree(src, dst)


def live(args, jobs):
    base = os.path.join(args.dir, "live")
    state, log = os.path.join(base, "prepared"), os.path.join(base, "access.log")
    os.makedirs(state)
    fresh_database(os.path.join(state, "quimra.db"), 3000)
    rng, t = random.Random(1), time.time() - 600
    users, feeds = [str(u) for u in range(1, 13)], [f"cam{i}" for i in range(5)]
    with open(log, "w") as f:
        f.writelines(line(t + i // 4, rng.choice(users), rng.choice(feeds), 32768 * rng.randint(1, 64))
                     for i in range(400))
    run(jobs["base"], state, log)  # the run before: positions and checkpoint
    os.remove(os.path.join(state, "job.prom"))
    with open(log, "a") as f:
        f.writelines(line(t + 100 + i // 4, rng.choice(users), rng.choice(feeds), 32768 * rng.randint(1, 64))
                     for i in range(400))
    times = {name: [] for name in jobs}
    for r in range(args.rounds):
        order = list(jobs) if r % 2 == 0 else list(reversed(jobs))
        for name in order:
            work = os.path.join(base, name)
            copy_state(state, work)
            times[name].append(run(jobs[name], work, log))
    return times


def big(args, jobs):
    base = os.path.join(args.dir, "big")
    os.makedirs(base)
    log = os.path.join(base, "access.log")
    t = time.time() - 3600
    # 10^5 pairs, each met twice.
    with open(log, "w") as f:
        for i in range(200000):
            p = i % 100000
            f.write(line(t + i // 100, p % 2000, f"f{p // 2000}", 32768 * (1 + i % 7)))
    empty = os.path.join(base, "empty")
    os.makedirs(empty)
    fresh_database(os.path.join(empty, "quimra.db"), 0)
    filled = os.path.join(base, "filled")
    copy_state(empty, filled)
    run(jobs["base"], filled, log)  # every pair's row now there
    for name in ("last_bandwidth_check.json", "last_bandwidth_check.json.positions", "job.prom"):
        os.remove(os.path.join(filled, name))
    results = {}
    for case, state in (("first run, all rows new", empty), ("later run, all rows there", filled)):
        times = {name: [] for name in jobs}
        for r in range(args.big_rounds):
            order = list(jobs) if r % 2 == 0 else list(reversed(jobs))
            for name in order:
                work = os.path.join(base, name)
                copy_state(state, work)
                run(jobs[name], work, log)
                times[name].append(stage_seconds(work))
        results[case] = times
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--job", required=True)
    ap.add_argument("--base", required=True)
    ap.add_argument("--rounds", type=int, default=31)
    ap.add_argument("--big-rounds", type=int, default=5)
    ap.add_argument("--dir", default="/tmp/segment-accounting-commit-cost")
    args = ap.parse_args()
    if os.path.exists(args.dir):
        shutil.rmtree(args.dir)
    jobs = {"base": os.path.abspath(args.base), "job": os.path.abspath(args.job)}
    ms = lambda s: f"{s * 1e3:.2f}"
    times = live(args, jobs)
    diffs = [j - b for j, b in zip(times["job"], times["base"])]
    print("| live run, 400 lines, 60 pairs | base ms | job ms | job - base ms (median of rounds) |")
    print("|---|---|---|---|")
    print(f"| whole run, median of {args.rounds} | {ms(statistics.median(times['base']))} | "
          f"{ms(statistics.median(times['job']))} | {ms(statistics.median(diffs))} |")
    print()
    print("| 10^5 pairs | base: database stage s | job: database stage s | job ÷ base |")
    print("|---|---|---|---|")
    for case, t in big(args, jobs).items():
        b, j = statistics.median(t["base"]), statistics.median(t["job"])
        print(f"| {case}, median of {args.big_rounds} | {b:.3f} | {j:.3f} | {j / b:.3f} |")
    shutil.rmtree(args.dir)


if __name__ == "__main__":
    main()
