#!/usr/bin/env python3
"""The job every 1.5 s on the live logs of a real nginx, across the rotations
a real logrotate makes.

Starts Debian's nginx as real_nginx_test.py does, writing a text log
(access.log, `combined`) and a JSON-lines log (access.json.log) side by side;
each has its own database, checkpoint and positions. Clients send requests
from several threads all along, the job runs on both live logs (through
ACCESS_LOG_PATH, as a timer would start it) every 1.5 s, and Debian's
logrotate (`logrotate -f -s STATE CONF`, with a state file and a config of
this test's own) rotates both several times under one stanza. Each scenario
is one stanza and one plan of runs and rotations:

  debian            Debian's nginx stanza: create, compress, delaycompress,
                    postrotate signalling nginx with USR1
  no_delaycompress  the rotated file compressed right away
  copytruncate      the log copied, then truncated in place
  dateext           dated names (-YYYYmmddHHMMSS), compressed right away
  double_rotation   twice in a row, with no run between
  late_reopen       nginx told to reopen 3 s after the rename
  second_site       another site's access.log-site2.log in the same directory,
                    rotated by the same stanza (dated names); never read
  long_user         Debian's stanza, rotated once and twice between runs,
                    every client sending a Basic-auth user name of 5,000
                    bytes: the first 4,096 bytes of every text file are alike

and one per name logrotate can give, each rotated once and twice between
runs: dateformat -%Y-%m-%d-%H%M%S, dateformat -%Y%m%d-%s, extension .log
(numbered and dated), start 0 with compressext .gzip, olddir (the job told
of it by ACCESS_LOG_OLDDIR), and a log path that is a link into the
directory logrotate rotates (the job given the link).

With the clients stopped and one last run, the billed MiB of each (feed,
user) pair must equal, exactly, what the lines in nginx's own files for that
format count (rotated files decompressed), worked out here from the lines by
the billing rules. Lines that nginx wrote but that are in none of its files
(copytruncate's instant between the copy and the truncation) are nobody's
to bill, so the files are the measure, not the traffic sent. Then every
rotated file is run by argument, oldest first and then newest first: neither
pass may change a row or move the checkpoint. No run may print an ERROR or a
WARNING (no file is lost in these rotations), and every one ends with 0.

Standard library only. Usage:
    rotation_test.py --scenario NAME --binary PATH/segment-accounting --schema example/schema.sql
"""

import argparse
import grp
import gzip
import itertools
import json
import os
import pwd
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_nginx_test as e2e  # noqa: E402
import live_traffic as live  # noqa: E402

TICK = 1.5
ROTATION_DELAY = 0.5   # from the step before a rotation to the rotation
SENDERS = 3
LOG_NAMES = {e2e.TEXT: "access.log", e2e.JSON: "access.json.log"}
SECOND_SITE_LOG = "access.log-site2.log"
SECOND_SITE_USER = b"user_id=2002"   # billed by no database of this test

# Debian's /etc/logrotate.d/nginx, directive by directive. The created log
# belongs to whoever runs the test: Debian's www-data and adm need not exist,
# and a user who is not root cannot give a file to them. Debian's prerotate
# hook (run-parts of /etc/logrotate.d/httpd-prerotate) is left out: it would
# run whatever the host keeps there.
DEBIAN = ("daily", "missingok", "rotate 14", "compress", "delaycompress", "notifempty",
          "create 0640 {owner} {group}", "sharedscripts")
DATEEXT = ("dateext", "dateformat -%Y%m%d%H%M%S")   # seconds: several rotations per test
# Debian's postrotate is `invoke-rc.d nginx rotate`, which sends USR1 to the
# pid in nginx's pid file; here it is the test's own nginx and pid file.
# USR1 only asks: nginx reopens when its event loop next comes round, and
# logrotate compresses the renamed file as soon as postrotate returns (at
# once without delaycompress). On a loaded machine gzip then reads a file
# nginx still writes, and loses its last lines ("file size changed while
# zipping"): lines that are in none of nginx's files, a loss of the
# rotation's own. So the script returns only once nginx holds no file of the
# directory but the live logs, or fails after 30 s.
LIVE_LOGS = "|".join(f'"{{var}}"/{name}' for name in (*LOG_NAMES.values(), SECOND_SITE_LOG))
REOPEN = ('[ ! -f {pid} ] || {{ pid=$(cat {pid}); kill -USR1 "$pid"; tries=0; '
          'held() {{ for fd in /proc/$pid/fd/*; do case $(readlink "$fd") in ' + LIVE_LOGS + ') ;; '
          '"{var}"/*) return 0 ;; esac; done; return 1; }}; '
          'while held; do tries=$((tries + 1)); '
          'if [ $tries -gt 600 ]; then echo "nginx still writes a renamed log 30 s after USR1" >&2; exit 1; fi; '
          'sleep 0.05; done; }}')
LATE_REOPEN_SECONDS = 3
LATE_REOPEN = f"(sleep {LATE_REOPEN_SECONDS}; {REOPEN}) >/dev/null 2>&1 &"


def without(directives, *names):
    return tuple(d for d in directives if d.split()[0] not in names)


@dataclass(frozen=True)
class Scenario:
    directives: tuple
    postrotate: str      # empty: no postrotate script
    plan: str            # "run": the job on both live logs; "rot": logrotate -f
    second_site: bool = False
    reopen_delay: float = 0.0
    auth_user: bytes = None   # every client's Basic-auth user name
    olddir: str = ""          # logrotate's olddir, relative to the logs' directory
    linked: bool = False      # the job is given a link to each log, in another directory

    def directive(self, name):
        """The arguments of a directive of the stanza, or None."""
        for d in self.directives:
            if d.split()[0] == name:
                return d.split(None, 1)[1] if " " in d else ""
        return None

    @property
    def all_directives(self):
        return self.directives + ((f"olddir {self.olddir}",) if self.olddir else ())


PLAN = "run run rot run run rot run run rot run run"
TWICE = "run run rot rot run run rot run run rot rot run run"
SCENARIOS = {
    "debian": Scenario(DEBIAN, REOPEN, PLAN),
    "no_delaycompress": Scenario(without(DEBIAN, "delaycompress"), REOPEN, PLAN),
    # nginx keeps writing through the descriptor it has: nothing to reopen.
    "copytruncate": Scenario(without(DEBIAN, "create") + ("copytruncate",), "", PLAN),
    "dateext": Scenario(without(DEBIAN, "delaycompress") + DATEEXT, REOPEN, PLAN),
    # The second rename of a pair puts the file the last run read under .2.gz,
    # and a file no run has seen under .1.
    "double_rotation": Scenario(DEBIAN, REOPEN, "run run rot rot run run rot run run rot rot run run"),
    # Two runs while nginx still writes into the renamed file, one after.
    "late_reopen": Scenario(DEBIAN, LATE_REOPEN, "run run rot run run run rot run run run rot run run run",
                            reopen_delay=LATE_REOPEN_SECONDS),
    "second_site": Scenario(DEBIAN + DATEEXT, REOPEN, PLAN, second_site=True),
    # A client's user name is written before the time stamp.
    "long_user": Scenario(DEBIAN, REOPEN, TWICE, auth_user=b"u" * 5000),
    # The names logrotate can give, each under traffic, rotated once and
    # twice between runs.
    "dateformat_dashes": Scenario(without(DEBIAN, "delaycompress") + ("dateext", "dateformat -%Y-%m-%d-%H%M%S"),
                                  REOPEN, TWICE),
    "dateformat_epoch": Scenario(DEBIAN + ("dateext", "dateformat -%Y%m%d-%s"), REOPEN, TWICE),
    "extension": Scenario(DEBIAN + ("extension .log",), REOPEN, TWICE),
    "extension_dated": Scenario(without(DEBIAN, "delaycompress") + ("extension .log",) + DATEEXT, REOPEN, TWICE),
    "start0_compressext": Scenario(DEBIAN + ("start 0", "compressext .gzip"), REOPEN, TWICE),
    "olddir": Scenario(DEBIAN, REOPEN, TWICE, olddir="old"),
    "linked_log": Scenario(DEBIAN, REOPEN, TWICE, linked=True),
}

# The site's own logs, and the second site's, picked by a query parameter, so
# that the second site's lines are in its log only.
NGINX_CONF = e2e.NGINX_HTTP_HEAD + """\
    keepalive_timeout 5s;
    map $arg_site $first_site {{ default 1; 2 0; }}
    map $arg_site $second_site {{ default 0; 2 1; }}

    server {{
        listen 127.0.0.1:{port};
{listen_ipv6}
        server_name localhost;
        root {prefix}/html;
        access_log {prefix}/var/access.log combined if=$first_site;
        access_log {prefix}/var/access.json.log segments_json if=$first_site;
%s        error_page 404 /404.html;
    }}
}}
"""
SECOND_SITE_ACCESS_LOG = "        access_log {prefix}/var/access.log-site2.log combined if=$second_site;\n"


def logrotate_config(scenario, directory, pid_file):
    user = pwd.getpwuid(os.getuid()).pw_name
    group = grp.getgrgid(os.getgid()).gr_name
    # With `extension .log`, a rotation (access.1.log) is itself a *.log:
    # such a stanza names its logs.
    logs = [f"{directory}/*.log"]
    if scenario.directive("extension") is not None:
        logs = [os.path.join(directory, name) for name in LOG_NAMES.values()]
    lines = [" ".join(logs) + " {"]
    lines += ["\t" + d.format(owner=user, group=group) for d in scenario.all_directives]
    if scenario.postrotate:
        lines += ["\tpostrotate", "\t\t" + scenario.postrotate.format(pid=pid_file, var=directory), "\tendscript"]
    return "\n".join(lines + ["}", ""])


def write_logrotate_config(path, text):
    # Run as root, logrotate ignores a config that group or others may write
    # or that root does not own; whoever runs it owns this one, mode 0644.
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)


def find_logrotate():
    found = shutil.which("logrotate", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if not found:
        raise SystemExit("logrotate not found: run tools/install-dependencies.sh as root (Debian package 'logrotate')")
    return found


def rotate(logrotate, config, state):
    done = subprocess.run([logrotate, "-f", "-s", state, config], capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    said = (done.stdout + done.stderr).decode("utf-8", "replace").strip()
    if done.returncode != 0 or "error" in said:
        raise AssertionError(f"logrotate ended with status {done.returncode}:\n{said}")


# --------------------------------------------------------------------------
# nginx's own files, and what their lines bill.

DATE_SPECIFIERS = {"%Y": "[0-9]{4}", "%m": "[0-9]{2}", "%d": "[0-9]{2}", "%H": "[0-9]{2}", "%M": "[0-9]{2}",
                   "%S": "[0-9]{2}", "%V": "[0-9]{2}", "%s": "[0-9]+"}


def rotation_name(scenario, name):
    """The names logrotate gives the log `name` under the scenario's stanza,
    written out from its directives: the job's own rules are not the measure."""
    if scenario.directive("dateext") is not None:
        dateformat = scenario.directive("dateformat") or "-%Y%m%d"
        mark = "".join(DATE_SPECIFIERS.get(piece, re.escape(piece))
                       for piece in re.findall(r"%.|[^%]", dateformat))
    else:
        mark = r"\.[0-9]+"
    extension = scenario.directive("extension") or ""
    stem = name[:-len(extension)] if extension and name.endswith(extension) else name
    if stem == name:
        extension = ""
    compression = re.escape(scenario.directive("compressext") or ".gz")
    return re.compile(re.escape(stem) + mark + re.escape(extension) + f"(?:{compression})?\\Z")


def rotated_files(scenario, directories, name):
    """The files logrotate made of the log `name`, oldest first."""
    pattern = rotation_name(scenario, name)
    found = []
    for directory in directories:
        for entry in os.listdir(directory):
            path = os.path.join(directory, entry)
            if pattern.match(entry) and os.path.isfile(path):
                found.append((os.stat(path).st_mtime_ns, entry, path))
    return [path for _, _, path in sorted(found)]


def file_lines(path):
    with open(path, "rb") as f:
        compressed = f.read(2) == b"\x1f\x8b"
    with (gzip.open if compressed else open)(path, "rb") as f:
        return [line for line in f.read().split(b"\n") if line]


TEXT_LINE = re.compile(r'\S+ - .*? \[([^\]]+)\] "([^"]*)" ([0-9]+) ([0-9]+) "')
REQUEST_ID = re.compile(r"[?&]r=([0-9]+)")


def request_and_bytes(line, mode):
    """(request line, body bytes) of a line nginx wrote, or None."""
    text = line.decode("utf-8", "replace")
    if mode == e2e.TEXT:
        m = TEXT_LINE.match(text)
        return m and (m.group(2), int(m.group(4)))
    try:
        record = json.loads(text)
        return record["request"], int(record["body_bytes_sent"])
    except (ValueError, KeyError):
        return None


@dataclass
class FileMeasure:
    mebibytes: dict       # (feed, user) -> MiB the lines bill
    request_ids: set      # the r= of every line
    lines: int
    unfit: int


def measure(paths, mode):
    out = FileMeasure({}, set(), 0, 0)
    for path in paths:
        for line in file_lines(path):
            out.lines += 1
            parsed = request_and_bytes(line, mode)
            if not parsed:
                out.unfit += 1
                continue
            request, size = parsed
            rid = REQUEST_ID.search(request)
            if rid:
                out.request_ids.add(int(rid.group(1)))
            key = e2e.classify(request, size, mode)
            if key:
                out.mebibytes[key] = out.mebibytes.get(key, 0.0) + size / e2e.MIB
    return out


def billing_difference(billed, in_files):
    """Pairs billed otherwise than the files say, and the MiB lost and doubled."""
    pairs = sorted(set(billed) | set(in_files))
    differ = {k: (billed.get(k, 0.0), in_files.get(k, 0.0)) for k in pairs
              if billed.get(k, 0.0) != in_files.get(k, 0.0)}
    lost = sum(max(0.0, want - got) for got, want in differ.values())
    doubled = sum(max(0.0, got - want) for got, want in differ.values())
    return differ, lost, doubled


def pair_lines(differ, got_name, want_name):
    return "\n".join(f"{feed} user {user}: {got:.5f} MiB {got_name}, {want:.5f} {want_name} ({got - want:+.5f})"
                     for (feed, user), (got, want) in differ.items())


# --------------------------------------------------------------------------
# The job, one process per format, started side by side.

CONSOLE_LINE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} - (INFO|WARNING|ERROR) - ")


@dataclass
class Run:
    what: str
    status: int
    console: str


@dataclass
class Job:
    binary: str
    mode: str
    live_log: str
    database: str
    checkpoint: str
    olddir: str = ""     # ACCESS_LOG_OLDDIR
    extra_env: tuple = ()   # (name, value) pairs, such as a clock of the test's own

    def start(self, log=None):
        """The job on the live log through ACCESS_LOG_PATH, or on `log` by argument."""
        env = {k: v for k, v in os.environ.items() if k != "ACCESS_LOG_PATH"}
        env.update(QUIMRA_DB_PATH=self.database, LAST_RUN_TIME_PATH=self.checkpoint,
                   JSON_LOGS="true" if self.mode == e2e.JSON else "false")
        env.pop("ACCESS_LOG_OLDDIR", None)
        if self.olddir:
            env["ACCESS_LOG_OLDDIR"] = self.olddir
        env.update(self.extra_env)
        if log is None:
            env["ACCESS_LOG_PATH"] = self.live_log
        return subprocess.Popen([self.binary] + ([log] if log else []), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def run_side_by_side(jobs, runs, what, logs=None):
    started = {m: job.start(logs and logs[m]) for m, job in jobs.items()}
    for m, process in started.items():
        try:
            _, stderr = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()  # our own child only
            _, stderr = process.communicate()
            stderr += b"\n(killed after 60 s)"
        runs[m].append(Run(what, process.returncode, stderr.decode("utf-8", "replace")))


def console_faults(run):
    """What a run said that it should not have: a status, ERROR and WARNING
    lines, and anything that is no console line (a sanitizer's report)."""
    faults = [f"status {run.status}"] if run.status != 0 else []
    for line in run.console.splitlines():
        m = CONSOLE_LINE.match(line)
        if not m or m.group(1) != "INFO":
            faults.append(line)
    return faults


def checkpoint_text(path):
    try:
        with open(path) as f:
            return json.load(f).get("last_bandwidth_check")
    except FileNotFoundError:
        return None


# --------------------------------------------------------------------------

def nginx_for(scenario, work):
    conf = NGINX_CONF % (SECOND_SITE_ACCESS_LOG if scenario.second_site else "")
    return e2e.Nginx(e2e.find_nginx(), work, ipv6=False, conf_template=conf)


@dataclass
class Place:
    """Where one scenario keeps everything, under its temporary directory."""
    work: str
    var: str              # the logs nginx writes and logrotate rotates
    rotate_conf: str
    rotate_state: str
    jobs: dict            # mode -> Job
    rotated_into: list    # the directories logrotate puts rotations in


def prepare(scenario, binary, schema, work):
    var = os.path.join(work, "var")
    for sub in ("html", "logs", "tmp", "run", "var"):
        os.makedirs(os.path.join(work, sub))
    # Run as root, logrotate skips a log whose directory a group other than
    # root may write to (umask 002 would make it so).
    os.chmod(var, 0o755)
    e2e.make_tree(os.path.join(work, "html"))
    live.add_exact_files(os.path.join(work, "html"))
    place = Place(work, var, os.path.join(work, "logrotate.conf"), os.path.join(work, "logrotate.state"), {}, [var])
    if scenario.olddir:
        # Mode 0755 for the same reason as var; logrotate does not make it.
        place.rotated_into.append(os.path.join(var, scenario.olddir))
        os.makedirs(place.rotated_into[-1], mode=0o755)
    write_logrotate_config(place.rotate_conf, logrotate_config(scenario, var, os.path.join(work, "nginx.pid")))
    for m in e2e.MODES:
        os.makedirs(os.path.join(work, "run", m))
        database = os.path.join(work, "run", m, "quimra.db")
        with open(schema) as f, sqlite3.connect(database) as db:
            db.executescript(f.read())
        live_log = os.path.join(var, LOG_NAMES[m])
        if scenario.linked:
            # A per-site link elsewhere, as a link into a data disk: the job
            # is given the link, logrotate rotates the file it leads to.
            links = os.path.join(work, "links", m)
            os.makedirs(links)
            os.symlink(live_log, os.path.join(links, "site.log"))
            live_log = os.path.join(links, "site.log")
        place.jobs[m] = Job(binary, m, live_log, database, os.path.join(work, "run", m, "last_bandwidth_check.json"),
                            scenario.olddir)
    return place


def request_maker(scenario):
    """The steady mix, each request numbered (r=N) so that its line can be
    found; with a second site, some requests go to its log alone."""
    request_ids = itertools.count(1)

    def make(traffic):
        tag = b"r=%d" % next(request_ids)
        if scenario.second_site and traffic.rng.random() < 0.3:
            size = traffic.pick(list(live.SIZES))
            return traffic.get(traffic.pick(live.FEEDS), size, b"&".join((SECOND_SITE_USER, b"site=2", tag)),
                               ua=traffic.ua(), expect_len=live.SIZES[size])
        request = live.exact_request(traffic, tag)
        request.auth_user = scenario.auth_user
        return request
    return make


class InodeWatch:
    """Notes the files that a rotation made on an inode an earlier file of the
    same log had: a file system that reuses inodes (ext4 does) hands the new
    access.log, or a new .gz, the inode of a file just compressed away."""

    def __init__(self, scenario, place):
        self.scenario, self.place = scenario, place
        self.seen = {m: set() for m in e2e.MODES}
        self.reused = {m: [] for m in e2e.MODES}

    def inodes(self, m):
        paths = rotated_files(self.scenario, self.place.rotated_into, LOG_NAMES[m]) + [self.place.jobs[m].live_log]
        return {os.stat(p).st_ino: os.path.basename(p) for p in paths if os.path.exists(p)}

    def before_rotation(self):
        self.present = {m: self.inodes(m) for m in e2e.MODES}
        for m in e2e.MODES:
            self.seen[m] |= set(self.present[m])

    def after_rotation(self):
        for m in e2e.MODES:
            self.reused[m] += [name for inode, name in self.inodes(m).items()
                               if inode in self.seen[m] and inode not in self.present[m]]


def drive(scenario, place, nginx, logrotate, runs, inodes):
    """Traffic from SENDERS threads while the plan's runs and rotations go
    by; then the traffic stops and one last run reads what is left. Gives
    the requests sent."""
    make_request = request_maker(scenario)
    sent, senders = [], []
    try:
        for i in range(SENDERS):
            traffic = e2e.Traffic(seed=20261220 + i, ipv6=False, root=os.path.join(place.work, "html"))
            senders.append(live.Sender(e2e.Client(nginx.port, traffic.uploaded), traffic, sent,
                                       make_request=make_request, pause=0.01))
            senders[-1].start()
        last_run = last_rotation = time.time()
        for step in scenario.plan.split():
            if step == "run":
                time.sleep(max(0.0, last_run + TICK - time.time()))
                last_run = time.time()
                run_side_by_side(place.jobs, runs, "live")
            else:
                time.sleep(ROTATION_DELAY)
                if scenario.directive("dateext") is not None:
                    # Dated names are as fine as a second: two rotations in
                    # one would name one file twice, and logrotate skips one.
                    time.sleep(max(0.0, int(last_rotation) + 1.05 - time.time()))
                inodes.before_rotation()
                rotate(logrotate, place.rotate_conf, place.rotate_state)
                inodes.after_rotation()
                last_rotation = time.time()
        for s in senders:
            s.stop()
    finally:
        for s in senders:
            s.stopping.set()
    # nginx's last lines, and a late reopen, before the last run.
    time.sleep(max(0.5, last_rotation + scenario.reopen_delay + 0.5 - time.time()))
    run_side_by_side(place.jobs, runs, "last, traffic stopped")
    return sent


def check_format(m, scenario, place, answered, runs, checks, rotations):
    job = place.jobs[m]
    rotated = rotated_files(scenario, place.rotated_into, LOG_NAMES[m])
    checks.equal(f"{m} log: logrotate made one file a rotation", len(rotated), rotations,
                 detail=" ".join(os.path.basename(p) for p in rotated))
    in_files = measure(rotated + [job.live_log], m)
    billed = live.rows_by_pair(job.database)
    differ, lost, doubled = billing_difference(billed, in_files.mebibytes)
    total = sum(in_files.mebibytes.values())
    figures = (f"{sum(billed.values()):.5f} MiB billed, {total:.5f} MiB in nginx's files: "
               f"{lost:.5f} MiB ({100 * lost / total:.2f} %) lost, "
               f"{doubled:.5f} MiB ({100 * doubled / total:.2f} %) doubled")
    print(f"  {m}: {len(rotated)} rotated files, {in_files.lines} lines; {figures}")
    checks.equal(f"{m} log: every pair billed exactly what nginx's files hold ({figures})", len(differ), 0,
                 detail=pair_lines(differ, "billed", "in the files"))
    checks.equal(f"{m} log: every line of nginx's files fits the format", in_files.unfit, 0)
    gone = answered - in_files.request_ids
    if gone:
        print(f"  {m}: {len(gone)} of {len(answered)} answered requests are in none of nginx's files")

    for order, paths in (("oldest first", rotated), ("newest first", rotated[::-1])):
        rows, pairs = e2e.database_rows(job.database), live.rows_by_pair(job.database)
        checkpoint = checkpoint_text(job.checkpoint)
        moves = []   # the files whose run moved the checkpoint
        for path in paths:
            was = checkpoint_text(job.checkpoint)
            run_side_by_side({m: job}, runs, f"catch-up {os.path.basename(path)}", {m: path})
            if checkpoint_text(job.checkpoint) != was:
                moves.append(f"{os.path.basename(path)}: {was} -> {checkpoint_text(job.checkpoint)}")
        added, _, again = billing_difference(live.rows_by_pair(job.database), pairs)
        checks.equal(f"{m} log: the rotated files run {order} add nothing "
                     f"({again:.5f} MiB added, {100 * again / total:.2f} % of the files)",
                     (len(added), e2e.database_rows(job.database) == rows), (0, True),
                     detail=pair_lines(added, "after", "before"))
        checks.equal(f"{m} log: the rotated files run {order} leave the checkpoint",
                     checkpoint_text(job.checkpoint), checkpoint, detail="\n".join(moves))

    faults = {f"{r.what} #{i}": console_faults(r) for i, r in enumerate(runs[m]) if console_faults(r)}
    checks.equal(f"{m} log: {len(runs[m])} runs ended with 0 and printed no ERROR or WARNING", faults, {})
    truncations = sum("truncated" in r.console for r in runs[m])
    if truncations:
        print(f"  {m}: {truncations} runs said the log was truncated")


def run_scenario(name, scenario, nginx, binary, schema, work, checks):
    started = time.time()
    place = prepare(scenario, binary, schema, work)
    logrotate = find_logrotate()
    runs = {m: [] for m in e2e.MODES}
    nginx.start()
    try:
        print(f"scenario {name}: nginx pid {nginx.process.pid} on 127.0.0.1:{nginx.port}, prefix {work}")
        with open(place.rotate_conf) as f:
            print("logrotate config:\n" + f.read())
        inodes = InodeWatch(scenario, place)
        sent = drive(scenario, place, nginx, logrotate, runs, inodes)
    finally:
        nginx.stop()
    traffic_seconds = time.time() - started

    rotations = scenario.plan.split().count("rot")
    if scenario.second_site:
        checks.equal("the second site's log was rotated with the others",
                     len(rotated_files(scenario, place.rotated_into, SECOND_SITE_LOG)), rotations)
    answered = {int(REQUEST_ID.search(r.target.decode()).group(1)) for r in sent if b"site=2" not in r.target}
    for m in e2e.MODES:
        if inodes.reused[m]:
            print(f"  {m}: new files on the inode of an earlier file of this log: {' '.join(inodes.reused[m])}")
        check_format(m, scenario, place, answered, runs, checks, rotations)
    live_runs = sum(r.what == "live" for r in runs[e2e.TEXT])
    print(f"\n{len(sent)} requests, {rotations} rotations, {live_runs} runs on each live log and a last one; "
          f"traffic and live runs {traffic_seconds:.1f} s, all {time.time() - started:.1f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--binary", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory (logs, databases)")
    args = parser.parse_args()
    binary, schema = os.path.abspath(args.binary), os.path.abspath(args.schema)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # so that finally stops nginx
    work = tempfile.mkdtemp(prefix=f"segment-accounting-rotation-{args.scenario}-")
    scenario = SCENARIOS[args.scenario]
    nginx = nginx_for(scenario, work)
    checks = e2e.Checks()
    try:
        run_scenario(args.scenario, scenario, nginx, binary, schema, work, checks)
    except Exception as e:
        checks.step_failed(e)
    ok = checks.failed == 0
    return checks.conclude(ok, nginx, work, args.keep)


if __name__ == "__main__":
    sys.exit(main())
