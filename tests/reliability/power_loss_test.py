#!/usr/bin/env python3
"""Power loss at every point of a run that commits.

Two runs, one after the other, are recorded with strace. Its calls on the two state directories (the
database's and the checkpoint's, kept apart so that a directory sync of one
cannot stand in for the other's) are replayed from a copy taken before it,
and at every call the disk is cut off: it keeps what the syncs so far made
durable (a file's writes by its fsync or fdatasync, a directory's entries by
the directory's fsync), plus none, all, all but one or just one of the calls
not yet durable, in their order. The job then runs on each such disk, and
once more; every pair must be billed exactly what the log holds.

Without any one of the syncs the commit relies on, some disk bills a run twice
or not at all, or is refused.

    power_loss_test.py --binary PATH --schema PATH [--wal]
"""
import argparse
import hashlib
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

MIB = 1 << 20
TRACED = "openat,open,creat,write,pwrite64,ftruncate,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat"


def line(t, user, feed, size):
    return (f'127.0.0.1 - - [15/Dec/2026:07:{t // 60:02d}:{t % 60:02d} +0000] "GET /live/segments/{feed}.stream/'
            f'segments_index/i.m3u8?user_id={user} HTTP/1.1" 200 {size} "-" "power-loss"\n')


def lines(first, count):
    # Whole multiples of 1/32 MiB: the job's five-decimal amounts are exact.
    return "".join(line(first + i // 4, i % 7, f"cam{i % 3}", 32768 * (1 + i % 5)) for i in range(count))


def expected_of(text):
    sums = {}
    for l in text.splitlines():
        m = re.search(r'/live/segments/(\w+)\.stream/segments_index/i\.m3u8\?user_id=(\d+) HTTP/1.1" 200 (\d+)', l)
        key = (m.group(2), m.group(1) + ".stream")
        sums[key] = sums.get(key, 0) + int(m.group(3)) / MIB
    return sums


def billed(db):
    # Closed at once: a connection closed later, by the collector, would
    # remove the -shm of a WAL database while the directory goes.
    c = sqlite3.connect(db)
    try:
        rows = c.execute("SELECT user_id, feed_name, sum(ndvr) FROM trafficConsumption "
                         "WHERE date > '2020-12-31' GROUP BY 1, 2").fetchall()
    finally:
        c.close()
    return {(u, f): n for u, f, n in rows}


def run_job(binary, root, log, trace=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ACCESS_LOG_PATH": log,
           "QUIMRA_DB_PATH": os.path.join(root, "db", "quimra.db"),
           "LAST_RUN_TIME_PATH": os.path.join(root, "state", "last_bandwidth_check.json")}
    # The sanitizer build's settings; its leak checker stops threads with
    # ptrace itself, which fails under strace.
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    if trace:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    cmd = [binary]
    if trace:
        cmd = ["strace", "-f", "-y", "-xx", "-s", "1048576", "-qq", "-e", "signal=none", "-e", "trace=" + TRACED,
               "-o", trace] + cmd
        # In the sanitizer build: LeakSanitizer cannot work under ptrace, and says so by failing.
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    p = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60)
    return p.returncode, p.stderr


def unescape(text):
    return bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-f]{2})", text))


# ---- the trace as operations on the state directories -----------------------

CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)(<[^>]*>)?")


def path_of(annotation):
    """The path strace shows after a descriptor: fd<\\x2f...>"""
    m = re.search(r"<((?:\\x[0-9a-f]{2})+)>", annotation)
    return unescape(m.group(1)).decode() if m else None


def strings(args):
    return [unescape(s).decode("latin-1") for s in re.findall(r'"((?:\\x[0-9a-f]{2})*)"', args)]


def read_trace(path, tracked):
    """[(kind, ...)] for the tracked directories: ('create', p), ('trunc', p, size), ('write', p, off, data),
    ('rename', a, b), ('unlink', p), ('sync', p) with p a path. Joins calls that strace split."""
    pending, calls = {}, []
    with open(path) as f:
        for raw in f:
            raw = raw.rstrip("\n")
            m = re.match(r"^(\d+)\s+(.*)$", raw)
            if not m:
                continue
            pid, rest = m.groups()
            if rest.endswith("<unfinished ...>"):
                pending[pid] = rest[: -len("<unfinished ...>")]
                continue
            r = re.match(r"^<\.\.\. \w+ resumed>(.*)$", rest)
            if r:
                rest = pending.pop(pid, "") + r.group(1)
            calls.append(pid + " " + rest)
    inside = lambda p: p is not None and any(p == d or p.startswith(d + "/") for d in tracked)
    positions, ops = {}, []  # file offsets of descriptors opened for writing
    for c in calls:
        m = CALL.match(c)
        if not m:
            continue
        _, name, args, result, ret_path = m.groups()
        result = int(result)
        if result < 0:
            continue
        if name in ("openat", "open", "creat"):
            target = path_of(ret_path or "")
            if not inside(target):
                continue
            flags = args
            if "O_CREAT" in flags or name == "creat":
                ops.append(("create", target))
            if "O_TRUNC" in flags or name == "creat":
                ops.append(("trunc", target, 0))
            positions[(result, target)] = 0
        elif name in ("write", "pwrite64"):
            target = path_of(args.split(",")[0])
            if not inside(target):
                continue
            fd = int(args.split("<")[0])
            data = strings(args)[0].encode("latin-1")[:result]
            if name == "pwrite64":
                offset = int(args.rsplit(",", 1)[1])
            else:
                offset = positions.get((fd, target), 0)
                positions[(fd, target)] = offset + result
            ops.append(("write", target, offset, data))
        elif name == "ftruncate":
            target = path_of(args.split(",")[0])
            if inside(target):
                ops.append(("trunc", target, int(args.rsplit(",", 1)[1])))
        elif name in ("fsync", "fdatasync"):
            target = path_of(args)
            if inside(target):
                ops.append(("sync", target))
        elif name in ("rename", "renameat", "renameat2"):
            a, b = strings(args)[:2]
            if inside(a) or inside(b):
                ops.append(("rename", a, b))
        elif name in ("unlink", "unlinkat"):
            p = strings(args)[0]
            if inside(p):
                ops.append(("unlink", p))
    # SQLite rebuilds a -shm file; it is no state.
    return [op for op in ops if not op[1].endswith("-shm")]


# ---- disks after a power loss -----------------------------------------------

class Disk:
    """Names to inodes, inodes to bytes; replaying an op changes them."""

    def __init__(self, names=None, data=None, next_inode=0):
        self.names, self.data, self.next = dict(names or {}), {k: bytearray(v) for k, v in (data or {}).items()}, next_inode

    @staticmethod
    def read(snapshot, root):
        """The files under `snapshot`, named by their paths under `root`."""
        disk = Disk()
        for d, _, files in os.walk(snapshot):
            for n in files:
                disk.next += 1
                with open(os.path.join(d, n), "rb") as f:
                    disk.data[disk.next] = bytearray(f.read())
                disk.names[os.path.join(root, os.path.relpath(os.path.join(d, n), snapshot))] = disk.next
        return disk

    def copy(self):
        return Disk(self.names, self.data, self.next)

    def apply(self, op, inode):
        kind = op[0]
        if kind == "create":
            self.names.setdefault(op[1], inode)
            self.data.setdefault(inode, bytearray())
        elif kind == "rename":
            if op[1] in self.names:
                self.names[op[2]] = self.names.pop(op[1])
        elif kind == "unlink":
            self.names.pop(op[1], None)
        elif kind in ("trunc", "write"):
            b = self.data.setdefault(inode, bytearray())
            if kind == "trunc":
                del b[op[2]:]
                b.extend(bytes(max(0, op[2] - len(b))))
            else:
                off, data = op[2], op[3]
                b.extend(bytes(max(0, off - len(b))))
                b[off:off + len(data)] = data

    def write_out(self, base, root):
        for p, inode in self.names.items():
            dst = os.path.join(base, os.path.relpath(p, root))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            with open(dst, "wb") as f:
                f.write(self.data[inode])

    def key(self):
        h = hashlib.sha256()
        for p in sorted(self.names):
            h.update(p.encode() + b"\0" + hashlib.sha256(self.data[self.names[p]]).digest())
        return h.hexdigest()


def crash_states(ops, base):
    """Every disk a power loss before each op can leave, deduplicated: (cut, disk)."""
    # Which inode each op is about, fixed by replaying them all in order.
    replay, inode_of = base.copy(), []
    for op in ops:
        ino = replay.names.get(op[1])
        if op[0] == "create" and ino is None:
            replay.next += 1
            ino = replay.next
        inode_of.append(ino)
        replay.apply(op, ino)

    def covered(i, j):
        """Whether sync j makes op i durable."""
        op, s = ops[i], ops[j]
        if op[0] in ("write", "trunc"):
            return inode_of[j] == inode_of[i]
        return s[1] == os.path.dirname(op[1])

    states = {}
    for cut in range(len(ops) + 1):
        durable, volatile = [], []
        for i in range(cut):
            if ops[i][0] == "sync":
                continue
            synced = any(ops[j][0] == "sync" and covered(i, j) for j in range(i + 1, cut))
            (durable if synced else volatile).append(i)
        subsets = [[], volatile] + [[v for v in volatile if v != x] for x in volatile] + [[x] for x in volatile]
        for subset in subsets:
            disk = base.copy()
            for i in sorted(set(durable) | set(subset)):
                disk.apply(ops[i], inode_of[i])
            states.setdefault(disk.key(), (cut, disk))
    return list(states.values())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--schema", required=True)
    ap.add_argument("--wal", action="store_true")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    if shutil.which("strace") is None:
        print("strace is not installed: skipped")
        return 0
    work = tempfile.mkdtemp(prefix="segment-accounting-power-loss-")
    root = os.path.join(work, "root")
    for d in ("db", "state", "log"):
        os.makedirs(os.path.join(root, d))
    db = os.path.join(root, "db", "quimra.db")
    log = os.path.join(root, "log", "access.log")
    with open(a.schema) as f, sqlite3.connect(db) as c:
        c.executescript(f.read())
        c.executemany("INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) VALUES (?,?,?,?,?,?)",
                      [(f"old{i % 9}.stream", str(100 + i), "2020-01-01", 0.0, 1.0, 0.0) for i in range(400)])
    if a.wal:
        with sqlite3.connect(db) as c:
            assert c.execute("PRAGMA journal_mode=WAL").fetchone()[0] == "wal"
    phases = [lines(0, 120), lines(60, 120), lines(120, 120)]
    with open(log, "w") as f:
        f.write(phases[0])
    rc, err = run_job(a.binary, root, log)
    assert rc == 0, err
    # As after an upgrade from a release that kept no commit record: the
    # first traced run makes it, the second writes over it.
    os.remove(os.path.join(root, "state", "last_bandwidth_check.json.commit"))
    snapshot = os.path.join(work, "snapshot")
    shutil.copytree(root, snapshot, ignore=shutil.ignore_patterns("log"))
    # Two runs one after the other: each leaves syncs to the next one.
    tracked = [os.path.join(root, "db"), os.path.join(root, "state")]
    ops = []
    for n, phase in enumerate(phases[1:]):
        with open(log, "a") as f:
            f.write(phase)
        trace = os.path.join(work, f"trace{n}")
        rc, err = run_job(a.binary, root, log, trace=trace)
        assert rc == 0, err
        ops += read_trace(trace, tracked)
    syncs = sum(op[0] == "sync" for op in ops)
    states = crash_states(ops, Disk.read(snapshot, root))
    expected = expected_of("".join(phases))

    def check(item):
        n, (cut, disk) = item
        base = os.path.join(work, "runs", str(n))
        disk.write_out(base, root)
        for d in ("db", "state"):
            os.makedirs(os.path.join(base, d), exist_ok=True)
        rc, err = run_job(a.binary, base, log)
        rc2, err2 = run_job(a.binary, base, log)
        got = billed(os.path.join(base, "db", "quimra.db")) if rc == 0 else None
        ok = rc == 0 and rc2 == 0 and got is not None and all(abs(got.get(k, 0) - v) < 1e-9 for k, v in expected.items()) \
            and set(got) <= set(expected)
        if not a.keep:
            shutil.rmtree(base)
        why = "" if ok else (err.strip().splitlines()[-1] if rc else f"billed {got}")
        return ok, cut, why

    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(check, enumerate(states)))
    failed = [(cut, why) for ok, cut, why in results if not ok]
    print(f"{len(ops)} calls on the state directories, {syncs} syncs; {len(states)} distinct disks after a power loss; "
          f"{len(failed)} not exact")
    for cut, why in failed[:10]:
        print(f"  power lost before call #{cut} ({ops[cut][:2] if cut < len(ops) else 'the end'}): {why[:300]}")
    if not a.keep:
        shutil.rmtree(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
