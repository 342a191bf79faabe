#!/usr/bin/env bash
# The read stage on one pinned core, beside the floor (read() + memchr) and
# a mawk pass making the same sums, round by round on the same files.
#
#   bench/read_stage.sh [--size 256M] [--runs 7] [--pairs 100000] [--core 1]
#                       [--dir /tmp/segment-accounting-read] [--against JOB]
#                       [--only text|json] [--keep]
#
# A text and a JSON log of --size are generated with --pairs pairs. Before
# timing, the job's sums, order and checkpoint are checked against the
# generator's expectations. Each round then runs, pinned to --core with
# taskset: memchr_lines (read() into 1 MiB and memchr for each line feed),
# the job (its read stage, from its console time stamps, on a fresh database
# and checkpoint), `--against JOB` the same way when given (another build of
# the job, to pair two builds round by round), and mawk
# (reference_sums.awk, or reference_sums_json.awk for JSON lines). Printed:
# medians of GB/s (10^9 bytes a second of log) and the medians of the
# rounds' ratios, so that a machine whose speed drifts compares like with
# like.
set -euo pipefail

size=256M
runs=7
pairs=100000
core=1
dir=/tmp/segment-accounting-read
against=
only=
keep=
while [ $# -gt 0 ]; do
    case "$1" in
        --size) size=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --pairs) pairs=$2; shift 2 ;;
        --core) core=$2; shift 2 ;;
        --dir) dir=$2; shift 2 ;;
        --against) against=$(realpath "$2"); shift 2 ;;
        --only) only=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        *) echo "usage: $0 [--size 256M] [--runs 7] [--pairs 100000] [--core 1] [--dir DIR] [--against JOB] [--only text|json] [--keep]" >&2
           exit 2 ;;
    esac
done

repo=$(cd "$(dirname "$0")/.." && pwd)
bench=$repo/bench
build=$repo/build-bench
schema=$repo/example/schema.sql
for tool in mawk sqlite3 taskset python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSEGMENT_ACCOUNTING_TESTS=OFF >/dev/null
cmake --build "$build" -j6 --target segment-accounting generate_log memchr_lines >/dev/null
job=$build/segment-accounting

mkdir -p "$dir"
[ -n "$keep" ] || trap 'rm -rf "$dir"' EXIT
results=$dir/read.tsv
: > "$results"
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores; core $core;" \
     "size $size, $pairs pairs, $runs rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"

now_ns() { date +%s%N; }

# run_job BINARY LOG FORMAT: the read stage's seconds of one run on a fresh state.
run_job() {
    local binary=$1 log=$2 format=$3
    rm -f "$dir/run.db" "$dir/checkpoint.json" "$dir/checkpoint.json.positions" "$dir/checkpoint.json.lock"
    sqlite3 "$dir/run.db" < "$schema"
    env QUIMRA_DB_PATH="$dir/run.db" LAST_RUN_TIME_PATH="$dir/checkpoint.json" \
        JSON_LOGS=$([ "$format" = json ] && echo true || echo false) \
        taskset -c "$core" "$binary" "$log" 2> "$dir/console.txt" > /dev/null
    python3 "$bench/console_stages.py" read "$dir/console.txt"
}

# wall NAME COMMAND...: the seconds the command takes, pinned.
wall() {
    local start end
    start=$(now_ns)
    taskset -c "$core" "$@" > /dev/null
    end=$(now_ns)
    awk -v s="$start" -v e="$end" 'BEGIN {printf "%.4f", (e - s) / 1e9}'
}

for format in text json; do
    [ -z "$only" ] || [ "$only" = "$format" ] || continue
    log=$dir/access.$format.log
    "$build/generate_log" --format "$format" --size "$size" --seed 1 --pairs "$pairs" --expect "$dir/expect.$format" "$log"
    bytes=$(stat -c %s "$log")
    lines=$(wc -l < "$log")
    run_job "$job" "$log" "$format" > /dev/null
    python3 "$bench/check_sums.py" "$dir/console.txt" "$dir/checkpoint.json" "$dir/expect.$format" > /dev/null
    awk_script=$bench/reference_sums.awk
    [ "$format" = text ] || awk_script=$bench/reference_sums_json.awk
    cat "$log" > /dev/null  # into the page cache
    for round in $(seq "$runs"); do
        printf '%s\t%s\t%s\tmemchr\t%s\n' "$format" "$bytes" "$lines" "$(wall "$build/memchr_lines" "$log")" >> "$results"
        printf '%s\t%s\t%s\tjob\t%s\n' "$format" "$bytes" "$lines" "$(run_job "$job" "$log" "$format")" >> "$results"
        if [ -n "$against" ]; then
            printf '%s\t%s\t%s\tagainst\t%s\n' "$format" "$bytes" "$lines" "$(run_job "$against" "$log" "$format")" >> "$results"
        fi
        printf '%s\t%s\t%s\tmawk\t%s\n' "$format" "$bytes" "$lines" \
            "$(wall env LC_ALL=C mawk -F'"' -f "$awk_script" "$log")" >> "$results"
    done
    rm -f "$log"
done

python3 - "$results" <<'PYTHON'
import collections, statistics, sys
rounds = collections.defaultdict(lambda: collections.defaultdict(list))
sizes = {}
for row in open(sys.argv[1]):
    fmt, size, lines, name, seconds = row.rstrip('\n').split('\t')
    rounds[fmt][name].append(float(seconds))
    sizes[fmt] = (int(size), int(lines))
for fmt, by_name in rounds.items():
    size, lines = sizes[fmt]
    job = by_name['job']
    print(f'\n{fmt}: {size / 1e6:,.0f} MB, {lines:,} lines, {len(job)} rounds')
    print("| program | median s | GB/s | ns a line | its time ÷ the job's read stage, median of rounds |")
    print('|---|---:|---:|---:|---:|')
    for name, seconds in by_name.items():
        median = statistics.median(seconds)
        ratio = statistics.median(s / j for s, j in zip(seconds, job))
        label = {'memchr': 'read() + memchr', 'job': 'job, read stage', 'against': '--against, read stage',
                 'mawk': 'mawk'}[name]
        print(f'| {label} | {median:.3f} | {size / 1e9 / median:.2f} | {median * 1e9 / lines:.0f} | {ratio:.2f} |')
PYTHON
