#!/usr/bin/env python3
"""A soak of the whole host: a real nginx under steady traffic, a real
logrotate rotating every second or two, and the job every one to three
seconds on both live logs, all three at once and never waiting for each
other.

Where rotation_test.py takes runs and rotations in turn, here they overlap:
a run may list the directory while logrotate renames, creates or compresses,
and nginx may still write into the renamed file. Each scenario is one
stanza, rotated ROTATIONS times:

  debian            Debian's nginx stanza: daily, create, compress, delaycompress
  no_delaycompress  the rotated file compressed right away
  copytruncate      the log copied, then truncated in place
  copytruncate_overlapping  copytruncate, runs back to back and free to come
                    between the copy and the truncation: each pair billed at
                    least what the files hold and at most what nginx wrote
  dateformat_epoch  dateext, dateformat -%Y%m%d-%s, compress right away
  extension         extension .log: access.1.log, access.json.1.log
  start0            start 0: access.log.0
  compressext       compressext .gzip: access.log.2.gzip
  olddir            olddir old (the job told of it by ACCESS_LOG_OLDDIR)
  long_user         Debian's stanza, every client sending a Basic-auth user
                    name of 5,000 bytes
  xz                compresscmd xz, compressext .xz, compressed right away
  by_hand           Debian's stanza, and after some live runs a run by hand
                    on a rotation or on the live log (by argument), as an
                    operator catching up
  clock             Debian's stanza with the host's clock an hour fast, for
                    nginx and the job alike (libfaketime, reading an offset
                    from a file), stepped back halfway through
  job_clock         the same with the job's clock alone an hour fast
  clock_no_delaycompress  the host's clock scene without delaycompress, and
                    runs by hand
  back_to_back      Debian's stanza with the runs back to back, so that many
                    list, open and read while logrotate renames, creates and
                    compresses; also without delaycompress, with olddir,
                    and with dateformat -%Y%m%d-%s

nginx writes every line twice: into the logs logrotate rotates, and into a
ledger of its own that nothing rotates. At the end, with the clients stopped
and one last run, the bytes billed to each (user, feed) must equal, to the
byte, what nginx's files hold (every rotation, decompressed, and the live
log), summed by bench/reference_sums.py; and those must equal the ledger,
every line nginx wrote (copytruncate loses the lines between its copy and
its truncation: there the files are the measure, and a run never overlaps
the rotation, so that no run reads lines that then are in no file). No run
may print an ERROR or a WARNING but, in the clock scenes, the clock's own,
and a run that came between logrotate's rename of the log and its creation
of the new one, which finds no log and ends with status 1, writing nothing.

Every size billed is a multiple of 32 KiB, so that each run's sums are exact
at five decimals and the rows convert back to bytes exactly. Nothing here is
timed: the soak ends after ROTATIONS rotations and two live runs after the
last one, and each wait is for a condition (nginx has reopened its logs).

Standard library only. Usage:
    soak_test.py --scenario NAME --binary PATH/segment-accounting --schema example/schema.sql
"""

import argparse
import dataclasses
import gzip
import lzma
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_nginx_test as e2e  # noqa: E402
import live_traffic as live  # noqa: E402
import rotation_test as rot  # noqa: E402

ROTATIONS = 10
ROTATION_PAUSE = (1.0, 2.0)   # seconds between rotations, drawn anew each time
RUN_PAUSE = (1.0, 3.0)        # seconds between live runs
SENDERS = 4
SEED = 20270103
REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "reference_sums.py")
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
CLOCK_AHEAD = 3600

FEEDS = live.FEEDS + [b"gate-north.stream", b"yard.stream", b"dock3.stream"]
USERS = [b"user_id=%d" % n for n in range(1, 25)] + [b"user_id=0042", b"session=9&user_id=1000001", b""]

# The postrotate hook sends USR1 as Debian's does, and then waits until no
# descriptor of nginx's leads to a rotated file: compression (without
# delaycompress) or the next rotation would otherwise race nginx's reopen,
# and lines written into a file already compressed are in no file at all.
# That loss is nginx's and logrotate's, not the job's; the ledger would show
# it, and this soak is about the job.
REOPEN_AND_WAIT = (
    'p="$(cat {pid})"; kill -USR1 "$p"; n=0; while [ $n -lt 1000 ]; do moved=0; '
    'for f in /proc/$p/fd/*; do t="$(readlink "$f")"; case "$t" in {var}/access.log|{var}/access.json.log) ;; '
    '{var}/*) moved=1 ;; esac; done; [ $moved = 0 ] && break; sleep 0.01; n=$((n+1)); done')


@dataclasses.dataclass(frozen=True)
class Soak:
    stanza: rot.Scenario
    by_hand: bool = False      # runs by argument on a rotation between live runs
    clock: str = ""            # "host": nginx and the job an hour fast; "job": the job alone
    run_pause: tuple = RUN_PAUSE
    # copytruncate with runs free to come between the copy and the
    # truncation: a run may then bill lines that end up in no file.
    overlapping_copy: bool = False
    auth_user: bytes = None    # every client's Basic-auth user name


def stanza(directives, postrotate=REOPEN_AND_WAIT, olddir=""):
    return rot.Scenario(directives, postrotate, plan="", olddir=olddir)


NO_DELAY = rot.without(rot.DEBIAN, "delaycompress")
SCENARIOS = {
    "debian": Soak(stanza(rot.DEBIAN)),
    "no_delaycompress": Soak(stanza(NO_DELAY)),
    "copytruncate": Soak(stanza(rot.without(rot.DEBIAN, "create") + ("copytruncate",), postrotate="")),
    "copytruncate_overlapping": Soak(stanza(rot.without(rot.DEBIAN, "create") + ("copytruncate",), postrotate=""),
                                     run_pause=(0.0, 0.05), overlapping_copy=True),
    "dateformat_epoch": Soak(stanza(NO_DELAY + ("dateext", "dateformat -%Y%m%d-%s"))),
    "extension": Soak(stanza(rot.DEBIAN + ("extension .log",))),
    "start0": Soak(stanza(rot.DEBIAN + ("start 0",))),
    "compressext": Soak(stanza(NO_DELAY + ("compressext .gzip",))),
    "olddir": Soak(stanza(rot.DEBIAN, olddir="old")),
    # nginx writes $remote_user before the time stamp: the first 4,096
    # bytes of every text file alike.
    "long_user": Soak(stanza(rot.DEBIAN), auth_user=b"u" * 5000),
    "xz": Soak(stanza(NO_DELAY + ("compresscmd /usr/bin/xz", "uncompresscmd /usr/bin/unxz", "compressext .xz"))),
    "by_hand": Soak(stanza(rot.DEBIAN), by_hand=True),
    "clock": Soak(stanza(rot.DEBIAN), clock="host"),
    "job_clock": Soak(stanza(rot.DEBIAN), clock="job"),
    "clock_no_delaycompress": Soak(stanza(NO_DELAY), clock="host", by_hand=True),
    # Runs back to back, so that many of them list, open and read while
    # logrotate renames, creates and compresses.
    "back_to_back": Soak(stanza(rot.DEBIAN), run_pause=(0.0, 0.05)),
    "back_to_back_no_delaycompress": Soak(stanza(NO_DELAY), run_pause=(0.0, 0.05)),
    "back_to_back_olddir": Soak(stanza(rot.DEBIAN, olddir="old"), run_pause=(0.0, 0.05)),
    "back_to_back_dateformat_epoch": Soak(stanza(NO_DELAY + ("dateext", "dateformat -%Y%m%d-%s")),
                                          run_pause=(0.0, 0.05)),
}

LEDGER_LOGS = ("        access_log {prefix}/ledger/access.log combined if=$first_site;\n"
               "        access_log {prefix}/ledger/access.json.log segments_json if=$first_site;\n")


def clock_env(soak, work):
    """libfaketime reading its offset from a file at every call: writing the
    file steps the clock of every process started with this environment."""
    path = os.path.join(work, "clock")
    env = {"LD_PRELOAD": LIBFAKETIME, "FAKETIME_TIMESTAMP_FILE": path, "FAKETIME_NO_CACHE": "1",
           # The files' times stay the kernel's: a host whose clock is set
           # back keeps the times it gave files before.
           "NO_FAKE_STAT": "1",
           # The sanitizer build wants its runtime first; libfaketime is.
           "ASAN_OPTIONS": ":".join(filter(None, (os.environ.get("ASAN_OPTIONS", ""),
                                                 "verify_asan_link_order=0")))}
    return path, env


def set_clock(path, offset):
    with open(path + ".tmp", "w") as f:
        f.write(f"{offset:+d}\n")
    os.replace(path + ".tmp", path)


def request_maker(auth_user=None):
    def make(traffic):
        request = one_request(traffic)
        request.auth_user = auth_user
        return request

    def one_request(traffic):
        t = traffic
        r = t.rng.random()
        feed, query = t.pick(FEEDS), t.pick(USERS)
        if r < 0.72:
            name = t.pick([b"q32", b"q32", b"q64", b"q64", b"m1"])
            return t.get(feed, name, query, ua=t.ua(), expect_len=live.SIZES[name])
        if r < 0.84:
            return t.get(feed, b"s149", query, ua=t.ua(), expect_len=149)
        if r < 0.92:
            return e2e.Request("HEAD", b"HEAD", e2e.with_query(e2e.segment_path(feed, b"q32"), query),
                               ua=t.ua(), expect_len=0)
        return e2e.Request("GET other file", b"GET", e2e.with_query(b"/index.html", query), expect_len=612)
    return make


def add_files(root):
    live.add_exact_files(root, FEEDS)
    for feed in FEEDS:
        with open(os.path.join(root, "live/segments", feed.decode(), "segments_index", "s149"), "wb") as f:
            f.write(b"s" * 149)


# --------------------------------------------------------------------------
# What nginx wrote, by the project's reference.

def file_bytes(path):
    with open(path, "rb") as f:
        magic = f.read(6)
    opener = gzip.open if magic[:2] == b"\x1f\x8b" else lzma.open if magic == b"\xfd7zXZ\x00" else open
    with opener(path, "rb") as f:
        return f.read()


def reference_sums(paths, mode, scratch):
    """(feed, user) -> bytes that the lines of these files bill, by
    bench/reference_sums.py over their decompressed text, one after the other."""
    with open(scratch, "wb") as out:
        for path in paths:
            data = file_bytes(path)
            out.write(data if data.endswith(b"\n") or not data else data + b"\n")
    done = subprocess.run([sys.executable, REFERENCE] + (["--json"] if mode == e2e.JSON else []) + [scratch],
                          capture_output=True, check=True, timeout=120)
    out = {}
    for line in done.stdout.decode().splitlines()[1:]:
        user, feed, total, _ = line.split("\t")
        out[(feed, user)] = out.get((feed, user), 0) + int(total)
    return out


def billed_bytes(database):
    out = {}
    for key, mebibytes in live.rows_by_pair(database).items():
        assert (mebibytes * e2e.MIB).is_integer(), f"{key}: {mebibytes!r} MiB is no whole number of bytes"
        out[key] = int(mebibytes * e2e.MIB)
    return out


def difference(got, want):
    pairs = sorted(set(got) | set(want))
    differ = {k: (got.get(k, 0), want.get(k, 0)) for k in pairs if got.get(k, 0) != want.get(k, 0)}
    lost = sum(max(0, w - g) for g, w in differ.values())
    doubled = sum(max(0, g - w) for g, w in differ.values())
    return differ, lost, doubled


def pair_lines(differ, got_name, want_name, most=12):
    lines = [f"{feed} user {user}: {got} bytes {got_name}, {want} {want_name} ({got - want:+d})"
             for (feed, user), (got, want) in differ.items()]
    return "\n".join(lines[:most] + ([f"and {len(lines) - most} pairs more"] if len(lines) > most else []))


# --------------------------------------------------------------------------

class Soaker:
    """The job's runs and logrotate's rotations, each on a thread of its own."""

    def __init__(self, soak, place, logrotate, clock_file):
        self.soak, self.place, self.logrotate, self.clock_file = soak, place, logrotate, clock_file
        self.runs = {m: [] for m in e2e.MODES}
        self.runs_lock = threading.Lock()
        # Held around a rotation; some scenes' live runs and every run by
        # hand take it too (an operator catches up between rotations).
        self.rotating = threading.Lock()
        self.stopping = threading.Event()
        self.rotations_done = threading.Event()
        self.live_runs = 0
        self.live_runs_after_rotations = 0
        self.by_hand_runs = 0
        self.errors = []
        self.timeline = []   # what happened when, kept with the directory on a failure

    def note(self, what):
        with self.runs_lock:
            self.timeline.append(f"{time.time():.3f} {what}")

    def run(self, what, logs=None):
        runs = {m: [] for m in e2e.MODES}
        self.note(f"run {what} starts")
        rot.run_side_by_side(self.place.jobs, runs, what, logs)
        self.note(f"run {what} ends")
        with self.runs_lock:
            for m in e2e.MODES:
                self.runs[m] += runs[m]

    def run_loop(self):
        rng = random.Random(SEED + 1)
        # copytruncate's lines between the copy and the truncation are in no
        # file: a run must not read them meanwhile. In the clock scenes no
        # run may come between the two rotations around the step.
        exclusive = (self.soak.stanza.directive("copytruncate") is not None and not self.soak.overlapping_copy or
                     bool(self.soak.clock))
        try:
            while not self.stopping.wait(rng.uniform(*self.soak.run_pause)):
                if exclusive:
                    with self.rotating:
                        self.run("live")
                else:
                    self.run("live")
                self.live_runs += 1
                if self.rotations_done.is_set():
                    self.live_runs_after_rotations += 1
                if self.soak.by_hand and rng.random() < 0.6:
                    with self.rotating:
                        picked = {}
                        for m in e2e.MODES:
                            # The live log by its path now and then, as an
                            # operator who runs the job on it by hand.
                            files = rot.rotated_files(self.soak.stanza, self.place.rotated_into, rot.LOG_NAMES[m])
                            files.append(os.path.join(self.place.var, rot.LOG_NAMES[m]))
                            if files:
                                picked[m] = rng.choice(files)
                        if len(picked) == len(e2e.MODES):
                            self.run("by hand " + " ".join(os.path.basename(p) for p in picked.values()), picked)
                            self.by_hand_runs += 1
        except Exception as error:  # reported by the main thread
            self.errors.append(error)

    def rotate_loop(self):
        rng = random.Random(SEED + 2)
        dated = self.soak.stanza.directive("dateext") is not None
        last = 0.0
        try:
            for n in range(ROTATIONS):
                time.sleep(rng.uniform(*ROTATION_PAUSE))
                if dated:
                    # Names as fine as a second: two rotations in one would
                    # give one name twice, and logrotate would skip one.
                    while int(time.time()) <= int(last):
                        time.sleep(0.05)
                with self.rotating:
                    self.rotate(n)
                    if self.soak.clock and n == ROTATIONS // 2 - 1:
                        # The clock set back, and logrotate twice before
                        # the next run: the file between holds only lines
                        # stamped before the checkpoint from the future.
                        set_clock(self.clock_file, 0)
                        self.note("clock set back")
                        logs = [os.path.join(self.place.var, rot.LOG_NAMES[m]) for m in e2e.MODES]
                        wait_for("lines after the step", lambda: all(os.path.getsize(p) > 50000 for p in logs))
                        self.rotate(n, " again")
                last = time.time()
        except Exception as error:
            self.errors.append(error)
        finally:
            self.rotations_done.set()

    def rotate(self, n, again=""):
        self.note(f"rotation {n + 1}{again} starts")
        rot.rotate(self.logrotate, self.place.rotate_conf, self.place.rotate_state)
        self.note(f"rotation {n + 1}{again} ends")


def overlaps(timeline):
    """How many runs were under way while logrotate was."""
    spans = {"run": [], "rotation": []}
    opened = {}
    for entry in timeline:
        at, kind, rest = entry.split(" ", 2)
        if kind not in spans:
            continue
        key = (kind, rest.rsplit(" ", 1)[0])
        if rest.endswith("starts"):
            opened[key] = float(at)
        else:
            spans[kind].append((opened.pop(key), float(at)))
    return sum(any(a < d and c < b for c, d in spans["rotation"]) for a, b in spans["run"])


def wait_for(what, condition, seconds=120):
    deadline = time.time() + seconds
    while not condition():
        if time.time() > deadline:
            raise AssertionError(f"gave up waiting, after {seconds} s, for {what}")
        time.sleep(0.05)


def clock_warning(line):
    return "WARNING - The system clock (" in line


def run_soak(name, soak, binary, schema, work, checks):
    started = time.time()
    clock_file, fake = clock_env(soak, work)
    if soak.clock:
        if not os.path.exists(LIBFAKETIME):
            raise SystemExit(f"{LIBFAKETIME} not found: run tools/install-dependencies.sh as root "
                             "(Debian package 'faketime')")
        set_clock(clock_file, CLOCK_AHEAD)
    conf = rot.NGINX_CONF % LEDGER_LOGS
    if soak.clock == "host":
        # nginx clears its environment but for what `env` names, and
        # libfaketime reads its variables at every call.
        conf = "".join(f"env {name};\n" for name in fake) + conf
    nginx = e2e.Nginx(e2e.find_nginx(), work, ipv6=False, conf_template=conf,
                      extra_env=fake if soak.clock == "host" else None)
    soak = dataclasses.replace(soak, stanza=dataclasses.replace(
        soak.stanza, postrotate=soak.stanza.postrotate.replace("{var}", os.path.join(work, "var"))))
    place = rot.prepare(soak.stanza, binary, schema, work)
    os.makedirs(os.path.join(work, "ledger"))
    add_files(os.path.join(work, "html"))
    if soak.clock:
        place.jobs = {m: dataclasses.replace(job, extra_env=tuple(fake.items())) for m, job in place.jobs.items()}
    soaker = Soaker(soak, place, rot.find_logrotate(), clock_file)
    senders = []
    nginx.start()
    try:
        print(f"scenario {name}: nginx pid {nginx.process.pid} on 127.0.0.1:{nginx.port}, prefix {work}")
        with open(place.rotate_conf) as f:
            print("logrotate config:\n" + f.read())
        sent = []
        make_request = request_maker(soak.auth_user)
        for i in range(SENDERS):
            traffic = e2e.Traffic(seed=SEED + 10 + i, ipv6=False, root=os.path.join(work, "html"))
            senders.append(live.Sender(e2e.Client(nginx.port, traffic.uploaded), traffic, sent,
                                       make_request=make_request, pause=0.005))
            senders[-1].start()
        # The job is set up before logrotate first comes by: a first run
        # reads the live log alone, and rotations made before it are no
        # run's to bill.
        wait_for("nginx's first lines", lambda: all(os.path.getsize(os.path.join(place.var, rot.LOG_NAMES[m]))
                                                     for m in e2e.MODES if os.path.exists(os.path.join(
                                                         place.var, rot.LOG_NAMES[m]))))
        soaker.run("first")
        threads = [threading.Thread(target=soaker.run_loop, daemon=True),
                   threading.Thread(target=soaker.rotate_loop, daemon=True)]
        for t in threads:
            t.start()
        wait_for("the rotations", lambda: soaker.rotations_done.is_set() or soaker.errors, 600)
        wait_for("two live runs after the last rotation",
                 lambda: soaker.live_runs_after_rotations >= 2 or soaker.errors, 600)
        soaker.stopping.set()
        for t in threads:
            t.join(timeout=120)
        for s in senders:
            s.stop()   # every line is written: nginx logs a request before it closes the connection
        if soaker.errors:
            raise soaker.errors[0]
        soaker.run("last, traffic stopped")
        settled = {m: billed_bytes(place.jobs[m].database) for m in e2e.MODES}
        soaker.run("once more, nothing new")
    finally:
        for s in senders:
            s.stopping.set()
        soaker.stopping.set()
        nginx.stop()

    print(f"\n{len(sent)} requests, {sum(e.endswith(' ends') and ' rotation ' in e for e in soaker.timeline)} rotations, {soaker.live_runs} live runs on each log"
          f"{f', {soaker.by_hand_runs} by hand' if soak.by_hand else ''}, {overlaps(soaker.timeline)} of them "
          f"under way during a rotation; {time.time() - started:.1f} s")
    for m in e2e.MODES:
        with open(os.path.join(work, f"runs.{m}.txt"), "w") as f:   # kept with the directory on a failure
            f.write("".join(f"== {r.what}: status {r.status}\n{r.console}" for r in soaker.runs[m]))
    with open(os.path.join(work, "timeline.txt"), "w") as f:
        f.write("\n".join(soaker.timeline) + "\n")
    for m in e2e.MODES:
        job = place.jobs[m]
        rotated = rot.rotated_files(soak.stanza, place.rotated_into, rot.LOG_NAMES[m])
        scratch = os.path.join(work, f"measure.{m}")
        in_files = reference_sums(rotated + [job.live_log], m, scratch)
        ledger = reference_sums([os.path.join(work, "ledger", rot.LOG_NAMES[m])], m, scratch)
        billed = billed_bytes(job.database)
        written, billed_total = sum(in_files.values()), sum(billed.values())
        differ, lost, doubled = difference(billed, in_files)
        figures = (f"{billed_total} bytes billed, {written} in nginx's {len(rotated) + 1} files: "
                   f"{lost} lost, {doubled} doubled")
        print(f"  {m}: {figures}; the ledger holds {sum(ledger.values())}")
        if soak.overlapping_copy:
            # What a run read between a copy and its truncation is billed and
            # in no file: each pair at least what the files hold, at most
            # what nginx wrote.
            under = {k: v for k, v in differ.items() if v[0] < v[1]}
            over, _, twice = difference(billed, ledger)
            over = {k: v for k, v in over.items() if v[0] > v[1]}
            print(f"  {m}: {doubled} bytes billed that are in no file; {twice} more than nginx wrote")
            checks.equal(f"{m} log: no pair billed less than nginx's files hold ({figures})", len(under), 0,
                         detail=pair_lines(under, "billed", "in the files"))
            checks.equal(f"{m} log: no pair billed more than nginx wrote ({twice} bytes over)", len(over), 0,
                         detail=pair_lines(over, "billed", "in the ledger"))
        else:
            checks.equal(f"{m} log: every pair billed, to the byte, what nginx's files hold ({figures})",
                         len(differ), 0, detail=pair_lines(differ, "billed", "in the files"))
        gone, less, more = difference(in_files, ledger)
        if soak.stanza.directive("copytruncate") is not None:
            print(f"  {m}: {less} bytes nginx wrote between a copy and its truncation are in no file")
            checks.equal(f"{m} log: the files hold no line nginx did not write", more, 0)
        else:
            checks.equal(f"{m} log: nginx's files hold every line it wrote", len(gone), 0,
                         detail=pair_lines(gone, "in the files", "in the ledger"))
        checks.equal(f"{m} log: a run with nothing new changes no row", billed, settled[m])
        # A run that comes in the instant between logrotate's rename of the
        # log and its creation of the new one finds no log: it fails as a
        # run on a missing log does, writes nothing, and the next run bills
        # it all (the rows above show it). Any other fault counts.
        no_log = f"ERROR - An error occurred: No such file or directory: '{job.live_log}'"
        faults, without_log = {}, 0
        for i, r in enumerate(soaker.runs[m]):
            said = [f for f in rot.console_faults(r) if not (soak.clock and clock_warning(f))]
            if r.what == "live" and len(said) == 2 and said[0] == "status 1" and said[1].endswith(no_log):
                without_log += 1
            elif said:
                faults[f"{r.what} #{i}"] = said
        if without_log:
            print(f"  {m}: {without_log} runs came while logrotate had renamed the log and not yet made the new one")
        checks.equal(f"{m} log: {len(soaker.runs[m])} runs ended with 0 and printed no ERROR or WARNING"
                     f"{' but the clock' if soak.clock else ''}", faults, {})
        if soak.clock:
            said = sum(any(clock_warning(line) for line in r.console.splitlines()) for r in soaker.runs[m])
            checks.equal(f"{m} log: a run after the clock was set back said so", said > 0, True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    parser.add_argument("--binary", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory (logs, databases)")
    args = parser.parse_args()
    binary, schema = os.path.abspath(args.binary), os.path.abspath(args.schema)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # so that finally stops nginx
    work = tempfile.mkdtemp(prefix=f"segment-accounting-soak-{args.scenario}-")
    checks = e2e.Checks()
    nginx_stub = e2e.Nginx(e2e.find_nginx(), work, ipv6=False)  # for its error log in the report
    try:
        run_soak(args.scenario, SCENARIOS[args.scenario], binary, schema, work, checks)
    except Exception as e:
        checks.step_failed(e)
    return checks.conclude(checks.failed == 0, nginx_stub, work, args.keep)


if __name__ == "__main__":
    sys.exit(main())
