#!/usr/bin/env python3
"""The service's system call filter and address families let a real run work.

The units allow an ordinary service's system calls less @privileged and
@resources, and no socket at all. A call outside the filter fails with EPERM
under systemd, which could break a run only on the operators' hosts, in
whatever code path makes it. So this test installs the units, reads their
SystemCallFilter= and RestrictAddressFamilies= lines, expands the groups with
`systemd-analyze syscall-filter`, and traces (strace -f) real runs of the
binary over every log format the job reads: text and JSON lines, gzip, xz,
zstd and bzip2, a log large enough to be read in parts on threads, a live log
read on after a rotation and after its rotation was compressed, a dry run, a
missing database, a failed run, --help; and the template's ExecStartPre. Every
call they make must lie inside the filter, and none may open a socket.

Usage:
    system_calls_test.py --build-dir DIR --cmake CMAKE --binary PATH --schema schema.sql --log access.log
Exit status 0 when every call is allowed, 77 when strace or systemd-analyze
cannot work here, 1 otherwise.
"""

import argparse
import datetime
import gzip
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def skip(reason):
    print(f"SKIP: {reason}", file=sys.stderr)
    sys.exit(SKIP)


def fail(reason):
    print(f"FAIL: {reason}", file=sys.stderr)
    sys.exit(1)


def expand(name, cache={}):
    """The system calls of a name: a group (@...) expanded recursively."""
    if not name.startswith("@"):
        return {name}
    if name not in cache:
        listing = subprocess.run(["systemd-analyze", "syscall-filter", name],
                                 capture_output=True, text=True, check=True).stdout
        members = set()
        for line in listing.splitlines()[1:]:
            entry = line.strip()
            if entry and not entry.startswith("#"):
                members |= expand(entry)
        if not members:
            fail(f"systemd-analyze knows no group {name}")
        cache[name] = members
    return cache[name]


def allowed_calls(unit_text):
    """What the unit's SystemCallFilter= lines allow, read as systemd reads
    them: the first line makes it an allow list (or a deny list, with "~");
    later lines add to it, and "~" lines take away."""
    allowed, any_line = set(), False
    for value in re.findall(r"^SystemCallFilter=(.*)$", unit_text, re.M):
        deny = value.startswith("~")
        names = value.lstrip("~").split()
        calls = set().union(*(expand(name) for name in names)) if names else set()
        if not any_line and deny:
            fail("the filter is a deny list; this test reads an allow list")
        any_line = True
        allowed = allowed - calls if deny else allowed | calls
    if not any_line:
        fail("the unit has no SystemCallFilter=")
    return allowed


def traced_calls(command, environment, trace, expect_status=0, user=None):
    """The system calls of a run of command and of its threads, as user."""
    as_user = ["-u", user] if user else []
    run = subprocess.run(["strace", "-f", "-qq", "-c", "-U", "name", *as_user, "-o", trace, *command],
                         env=environment, capture_output=True, text=True)
    if run.returncode != expect_status:
        fail(f"{' '.join(command)} ended with status {run.returncode}, not {expect_status}:\n{run.stderr}")
    # A header, a line of dashes, a call a line, dashes and the total.
    lines = open(trace).read().splitlines()
    rule = next(i for i, line in enumerate(lines) if line.startswith("---"))
    calls = set()
    for line in lines[rule + 1:]:
        if line.startswith("---"):
            break
        calls.add(line.split()[0])
    if "execve" not in calls:
        fail(f"strace saw no execve in {trace}: {open(trace).read()}")
    return calls, run.stderr


def log_line(moment, path, user, size):
    stamp = moment.strftime("%d/%b/%Y:%H:%M:%S +0000")
    return (f'127.0.0.1 - - [{stamp}] "GET /live/segments/{path}.stream/segments_index/index.m3u8'
            f'?user_id={user} HTTP/1.1" 200 {size} "-" "curl/7.88"\n')


def write_log(path, start, count, first=0):
    with open(path, "a") as out:
        for i in range(first, first + count):
            out.write(log_line(start + datetime.timedelta(seconds=i), f"cam{i % 7}", i % 50, 1000 + i))


def main():
    parser = argparse.ArgumentParser()
    for name in ("build-dir", "cmake", "binary", "schema", "log"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--sanitized", default="OFF")
    args = parser.parse_args()

    for tool in ("strace", "systemd-analyze", "sqlite3", "xz", "zstd", "bzip2"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed (tools/debian-packages.txt lists it)")
    if subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode != 0:
        skip("strace cannot trace here (ptrace is not permitted)")

    scratch = tempfile.mkdtemp(prefix="system-calls-")
    try:
        subprocess.run([args.cmake, "--install", args.build_dir, "--prefix", os.path.join(scratch, "usr")],
                       check=True, capture_output=True)
        units = os.path.join(scratch, "usr/lib/systemd/system")
        service = open(os.path.join(units, "segment-accounting.service")).read()
        template = open(os.path.join(units, "segment-accounting@.service")).read()
        allowed = allowed_calls(service)
        if allowed_calls(template) != allowed:
            fail("the template's filter differs from the service's")
        families = re.findall(r"^RestrictAddressFamilies=(.*)$", service, re.M)
        if families != ["none"]:
            fail(f"RestrictAddressFamilies= is {families}, not none")
        # The filter's own sense, so that a mistake in reading it cannot
        # make every call look allowed.
        for call in ("read", "openat", "flock", "fsync", "rename", "clone3", "futex", "pread64"):
            if call not in allowed:
                fail(f"the filter as read here does not allow {call}")
        for call in ("setrlimit", "setpriority", "sched_setaffinity", "chown", "setuid"):
            if call in allowed:
                fail(f"the filter as read here allows {call}, which ~@privileged @resources denies")

        # The service runs as its own user, never as root; as root, SQLite
        # would also hand its journal to the database's owner (fchown).
        user = None
        if os.geteuid() == 0:
            try:
                user = pwd.getpwnam("nobody").pw_name
            except KeyError:
                skip("running as root, and there is no user nobody to run the job as")
        work = os.path.join(scratch, "work")
        os.mkdir(work)
        os.chmod(scratch, 0o755)

        def hand_over():
            if user:
                subprocess.run(["chown", "-R", user, work], check=True)
        database = os.path.join(work, "quimra.db")
        subprocess.run(["sqlite3", database], input=open(args.schema).read(), text=True, check=True)
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QUIMRA_DB_PATH": database,
                "METRICS_PATH": os.path.join(work, "segment_accounting.prom")}
        if args.sanitized == "ON":
            # LeakSanitizer cannot work under ptrace, and says so by failing.
            base["ASAN_OPTIONS"] = "detect_leaks=0"
        checkpoint_number = [0]

        def fresh_checkpoint():
            checkpoint_number[0] += 1
            return os.path.join(work, f"checkpoint-{checkpoint_number[0]}.json")

        # The example log in each format the job reads.
        sample = os.path.join(work, "access.log")
        shutil.copy(args.log, sample)
        for tool, suffix in (("gzip", ".gz"), ("xz", ".xz"), ("zstd", ".zst"), ("bzip2", ".bz2")):
            subprocess.run([tool, "-c", sample], stdout=open(sample + suffix, "wb"), check=True)
        json_log = os.path.join(work, "access.json.log")
        shutil.copy(os.path.join(os.path.dirname(args.log), "access.json.log"), json_log)
        # A plain log over twice the size of a part read on its own thread.
        big = os.path.join(work, "big.log")
        write_log(big, datetime.datetime(2026, 12, 15, 0, 0, 0), 400_000)
        # A live log, rotated between runs and then compressed.
        live_dir = os.path.join(work, "live")
        os.mkdir(live_dir)
        live = os.path.join(live_dir, "access.log")
        start = datetime.datetime(2026, 12, 16, 0, 0, 0)
        write_log(live, start, 100)

        def rotate():
            os.rename(live, live + ".1")
            write_log(live + ".1", start, 20, first=100)  # nginx writing on until it reopens
            write_log(live, start, 30, first=120)

        def compress_rotation():
            with open(live + ".1", "rb") as plain, gzip.open(live + ".1.gz", "wb") as packed:
                shutil.copyfileobj(plain, packed)
            os.remove(live + ".1")
            write_log(live, start, 10, first=150)

        def read_before(checkpoint):
            def run():
                environment = {**base, "LAST_RUN_TIME_PATH": checkpoint}
                subprocess.run([args.binary, sample], env=environment, capture_output=True, check=True)
            return run

        live_checkpoint, again_checkpoint = fresh_checkpoint(), fresh_checkpoint()
        missing_database = {"QUIMRA_DB_PATH": os.path.join(work, "none.db")}
        # name, arguments, settings, status, what happens before the run
        runs = [
            ("text, first run", [sample], {}, 0, None),
            ("text, read again", [sample], {"LAST_RUN_TIME_PATH": again_checkpoint}, 0,
             read_before(again_checkpoint)),
            ("JSON lines", [json_log], {"JSON_LOGS": "true"}, 0, None),
            ("gzip", [sample + ".gz"], {}, 0, None),
            ("xz", [sample + ".xz"], {}, 0, None),
            ("zstd", [sample + ".zst"], {}, 0, None),
            ("bzip2", [sample + ".bz2"], {}, 0, None),
            ("large log in parts", [big], {}, 0, None),
            ("live log", [live], {"LAST_RUN_TIME_PATH": live_checkpoint}, 0, None),
            ("live log after a rotation", [live], {"LAST_RUN_TIME_PATH": live_checkpoint}, 0, rotate),
            ("live log after the rotation was compressed", [live], {"LAST_RUN_TIME_PATH": live_checkpoint}, 0,
             compress_rotation),
            ("dry run", ["--dry-run", sample], {}, 0, None),
            ("no database", [sample], missing_database, 0, None),
            ("a log that cannot be read", [os.path.join(work, "missing.log")], {}, 1, None),
            ("--help", ["--help"], {}, 0, None),
        ]
        used, by_run = set(), {}
        for number, (name, arguments, extra, status, before) in enumerate(runs):
            if before:
                before()
            environment = {**base, "LAST_RUN_TIME_PATH": fresh_checkpoint(), **extra}
            hand_over()
            calls, console = traced_calls([args.binary, *arguments], environment,
                                          os.path.join(scratch, f"run-{number}.trace"), status, user)
            by_run[name] = calls
            used |= calls
            if name.startswith("live log") and "Data write  successfully." not in console:
                fail(f"{name}: the run did not write its rows:\n{console}")
        # The reading threads of the large log.
        if not by_run["large log in parts"] & {"clone", "clone3"}:
            print("note: the large log was read on one thread (one core allowed?)", file=sys.stderr)
        # The template's ExecStartPre, under the same filter.
        mkdir_calls, _ = traced_calls(["/bin/mkdir", "-p", os.path.join(work, "site", "x")], base,
                                      os.path.join(scratch, "mkdir.trace"), 0, user)
        used |= mkdir_calls

        outside = sorted(used - allowed)
        sockets = sorted(used & {"socket", "socketpair"})
        for name, calls in by_run.items():
            if calls - allowed:
                print(f"FAIL: {name}: {', '.join(sorted(calls - allowed))} outside the filter", file=sys.stderr)
        if outside:
            fail(f"system calls outside SystemCallFilter=: {', '.join(outside)}")
        if sockets:
            fail(f"a run opens a socket, which RestrictAddressFamilies=none refuses: {', '.join(sockets)}")
        print(f"{len(runs) + 1} traced runs made {len(used)} distinct system calls, all inside the filter "
              f"of {len(allowed)}: {' '.join(sorted(used))}")
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
