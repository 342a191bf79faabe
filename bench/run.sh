#!/usr/bin/env bash
# Measures the job against the alternatives on generated logs and prints the
# tables of bench/README.md.
#
#   bench/run.sh [--size 1G] [--runs 5] [--dir /tmp/segment-accounting-bench]
#                [--only throughput|memory|database|day|cores|compression] [--keep]
#                [--job OTHER_BUILD/segment-accounting] [--core N]
#
# throughput: a text and a JSON log of --size; per round, back to back: `cat`
#   (the floor), the job on one core (taskset), the job on every core, mawk
#   (text only) and a plain Python script doing the same sums. Medians over
#   the rounds; ratios are medians of per-round ratios to the one-core job.
#   Before timing, the job's sums, order and checkpoint are checked against
#   the generator's expectations and both reference scripts.
# memory: peak RSS for text logs of 10 MB, --size and 4 GB made from the same
#   pairs, against 16 MiB + 128 bytes per (user, feed) pair.
# database: the job's database stage and the sqlite3 shell's bulk additions,
#   round by round, for a production day's first run (100,000 pairs, all new
#   rows, into 10^6 rows of earlier days, with the index) and a later run
#   (the same pairs, all existing rows); then 100,000 pairs, half of them new,
#   into 10^6 rows with and without the index and into 10^7 rows without it,
#   and 130,000 pairs into an empty indexed table; with the job's peak memory
#   against 16 MiB + 128 bytes per pair.
# day: the database stage alone in the two runs of a production day (the
#   first two cases above), each with and without the index, beside the shell.
# cores: the read stage on one core (--core) and on three (from --core on),
#   paired round by round, with CPU seconds and peak RSS, and the peak RSS on
#   every core; text and JSON logs of --size with 10^5 pairs.
# compression: the read stage on a text log of --size, plain and compressed
#   as logrotate's compresscmd would (gzip, zstd and bzip2 at their default
#   levels, xz at -1), each on every core; MB/s of log text, medians over the
#   rounds.
#
# --job times another build of the job instead of this tree's.
# Logs go to --dir (outside the repository; several GB for the memory part),
# deleted at the end unless --keep. Needs mawk, python3, /usr/bin/time,
# sqlite3 and, for the compression part, gzip, xz, zstd and bzip2; installs
# the missing ones when run as root.
set -euo pipefail

size=1G
runs=5
dir=/tmp/segment-accounting-bench
only=
keep=
other_job=
core=0
while [ $# -gt 0 ]; do
    case "$1" in
        --size) size=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --dir) dir=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        --job) other_job=$2; shift 2 ;;
        --core) core=$2; shift 2 ;;
        *) echo "usage: $0 [--size 1G] [--runs 5] [--dir DIR] [--only throughput|memory|database|day|cores|compression] [--keep] [--job JOB] [--core N]" >&2; exit 2 ;;
    esac
done

repo=$(cd "$(dirname "$0")/.." && pwd)
bench=$repo/bench
build=$repo/build-bench
schema=$repo/example/schema.sql

missing=()
command -v mawk >/dev/null || missing+=(mawk)
command -v python3 >/dev/null || missing+=(python3)
[ -x /usr/bin/time ] || missing+=(time)
command -v sqlite3 >/dev/null || missing+=(sqlite3)
command -v xz >/dev/null || missing+=(xz-utils)
command -v zstd >/dev/null || missing+=(zstd)
command -v bzip2 >/dev/null || missing+=(bzip2)
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then echo "missing: ${missing[*]}" >&2; exit 1; fi
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || {
        apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
fi

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSEGMENT_ACCOUNTING_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
job=${other_job:-$build/segment-accounting}
generate=$build/generate_log

mkdir -p "$dir"
[ -n "$keep" ] || trap 'rm -rf "$dir"' EXIT
results=$dir/results.tsv
: > "$results"

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo "CPU: $cpu, $(nproc) cores; $(grep -m1 MemTotal /proc/meminfo | awk '{printf "%.0f GiB", $2/1048576}') memory"

now_ns() { date +%s%N; }

# measure FORMAT NAME ROUND COMMAND...: wall time, peak RSS and, for the job,
# the read stage (from its console time stamps) into the results file.
measure() {
    local format=$1 name=$2 round=$3
    shift 3
    local start end
    start=$(now_ns)
    /usr/bin/time -v -o "$dir/time.txt" "$@" > "$dir/stdout.txt" 2> "$dir/stderr.txt"
    end=$(now_ns)
    local rss scan=-
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time.txt")
    if grep -q 'Reading Nginx Logs' "$dir/stderr.txt"; then
        scan=$(python3 "$bench/console_stages.py" read "$dir/stderr.txt")
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$format" "$name" "$round" \
        "$(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.4f", (e - s) / 1e9}')" "$rss" "$scan" >> "$results"
}

# A fresh database, no checkpoint and no positions: every run does the whole work.
fresh_state() {
    rm -f "$dir/run.db" "$dir/checkpoint.json" "$dir/checkpoint.json.positions" "$dir/checkpoint.json.lock"
    sqlite3 "$dir/run.db" < "$schema"
}

# The job's command with its settings: job_command LOG FORMAT [taskset args...]
job_command() {
    local log=$1 format=$2
    shift 2
    command=(env QUIMRA_DB_PATH="$dir/run.db" LAST_RUN_TIME_PATH="$dir/checkpoint.json"
             JSON_LOGS=$([ "$format" = json ] && echo true || echo false) "$@" "$job" "$log")
}

throughput() {
    for format in text json; do
        local log=$dir/access.$format.log
        echo "== $format: generating $size"
        "$generate" --format "$format" --size "$size" --seed 1 --expect "$dir/expect.$format" "$log"
        local lines bytes
        lines=$(wc -l < "$log")
        bytes=$(stat -c %s "$log")
        printf '%s\tlines\t%s\t%s\n' "$format" "$lines" "$bytes" >> "$dir/sizes.tsv"

        echo "== $format: cross-check of the sums"
        fresh_state
        job_command "$log" "$format"
        "${command[@]}" 2> "$dir/console.txt"
        local refs=("$dir/expect.$format")
        python3 "$bench/reference_sums.py" $([ "$format" = json ] && echo --json) "$log" > "$dir/python.$format"
        refs+=("$dir/python.$format")
        if [ "$format" = text ]; then
            LC_ALL=C mawk -F'"' -f "$bench/reference_sums.awk" "$log" > "$dir/mawk.$format"
            refs+=("$dir/mawk.$format")
        fi
        python3 "$bench/check_sums.py" "$dir/console.txt" "$dir/checkpoint.json" "${refs[@]}"

        cat "$log" > /dev/null  # warm the page cache
        for round in $(seq "$runs"); do
            echo "== $format: round $round of $runs"
            measure "$format" cat "$round" cat "$log"
            fresh_state
            job_command "$log" "$format" taskset -c 0
            measure "$format" "job, 1 core" "$round" "${command[@]}"
            fresh_state
            job_command "$log" "$format"
            measure "$format" "job, $(nproc) cores" "$round" "${command[@]}"
            if [ "$format" = text ]; then
                measure "$format" mawk "$round" env LC_ALL=C mawk -F'"' -f "$bench/reference_sums.awk" "$log"
            fi
            measure "$format" python "$round" python3 "$bench/reference_sums.py" \
                $([ "$format" = json ] && echo --json) "$log"
        done
        rm -f "$log"
    done
    python3 "$bench/summarize.py" throughput "$results" "$dir/sizes.tsv"
}

memory() {
    echo "== memory: text logs of 10 MB, $size and 4 GB from the same pairs"
    : > "$dir/memory.tsv"
    for log_size in 10m "$size" 4g; do
        local log=$dir/memory.log
        "$generate" --format text --size "$log_size" --seed 2 --expect "$dir/expect.memory" "$log"
        local pairs
        pairs=$(($(wc -l < "$dir/expect.memory") - 1))
        for cores in 1 "$(nproc)"; do
            fresh_state
            job_command "$log" text taskset -c "0-$((cores - 1))"
            /usr/bin/time -v -o "$dir/time.txt" "${command[@]}" 2> "$dir/console.txt"
            printf '%s\t%s\t%s\t%s\t%s\n' "$log_size" "$(stat -c %s "$log")" "$pairs" "$cores" \
                "$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time.txt")" >> "$dir/memory.tsv"
        done
        rm -f "$log"
    done
    python3 "$bench/summarize.py" memory "$dir/memory.tsv"
}

# make_table NAME ROWS INDEX(yes|no) [TODAY_ROWS]: a consumption table;
# TODAY_ROWS (default half) of a 100,000-pair log's pairs have a row of
# today, the other rows are of earlier days.
make_table() {
    local name=$1 rows=$2 index=$3 today_rows=${4:-50000}
    rm -f "$dir/$name.db"
    sqlite3 "$dir/$name.db" < "$schema"
    [ "$index" = yes ] || sqlite3 "$dir/$name.db" 'DROP INDEX trafficConsumption_feed_user_date'
    [ "$rows" -gt 0 ] || return 0
    "$generate" --table-csv "$dir/rows.csv" --rows "$rows" --today-rows "$today_rows" --today "$today" --seed 3 --pairs 100000
    sqlite3 "$dir/$name.db" > /dev/null <<EOF
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
CREATE TEMP TABLE staging (feed_name TEXT, user_id TEXT, date TEXT, hls REAL, ndvr REAL, ws REAL);
.mode csv
.import '$dir/rows.csv' staging
INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) SELECT * FROM staging;
EOF
    rm -f "$dir/rows.csv"
}

# The sqlite3 shell's bulk additions: the pairs (seq,feed_name,user_id,amount
# in pair order, amounts already rounded) imported into a temporary table,
# one join for today's matching rows, one UPDATE in rowid order, one
# INSERT ... SELECT in pair order.
shell_bulk() {
    local db=$1 pairs=$2
    sqlite3 "$db" <<EOF
BEGIN IMMEDIATE;
CREATE TEMP TABLE pairs (seq INTEGER PRIMARY KEY, feed_name TEXT, user_id TEXT, amount REAL);
.mode csv
.import '$pairs' pairs
CREATE TEMP TABLE hits (row_id INTEGER PRIMARY KEY, seq INTEGER, total REAL);
INSERT INTO hits SELECT t.rowid, p.seq, t.ndvr + p.amount FROM pairs AS p
  JOIN trafficConsumption AS t ON t.feed_name = p.feed_name AND t.user_id = p.user_id AND t.date = '$today';
UPDATE trafficConsumption SET ndvr = (SELECT total FROM hits WHERE row_id = trafficConsumption.rowid)
  WHERE rowid IN (SELECT row_id FROM hits);
INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws)
  SELECT feed_name, user_id, '$today', 0.0, amount, 0.0 FROM pairs WHERE seq NOT IN (SELECT seq FROM hits) ORDER BY seq;
COMMIT;
EOF
}

# database_case LABEL TABLE LOG EXPECT: per round, the job and then the shell,
# each on a fresh copy of the table.
database_case() {
    local label=$1 table=$2 log=$3 expect=$4
    local pairs start end
    pairs=$(($(wc -l < "$expect") - 1))
    python3 "$bench/pairs_csv.py" "$expect" > "$dir/pairs.csv"
    # The logs and tables just made are still being written back; the
    # rounds' commits would wait behind them.
    sync
    for round in $(seq "$runs"); do
        echo "== database: $label, round $round of $runs"
        cp "$dir/$table.db" "$dir/run.db"
        rm -f "$dir/checkpoint.json" "$dir/checkpoint.json.positions"
        sync "$dir/run.db"
        job_command "$log" text
        /usr/bin/time -v -o "$dir/time.txt" "${command[@]}" 2> "$dir/console.txt"
        if grep -q ERROR "$dir/console.txt"; then cat "$dir/console.txt" >&2; exit 1; fi
        printf '%s\t%s\tjob\t%s\t%s\n' "$label" "$pairs" \
            "$(python3 "$bench/console_stages.py" database "$dir/console.txt")" \
            "$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time.txt")" >> "$dir/database.tsv"
        cp "$dir/$table.db" "$dir/run.db"
        sync "$dir/run.db"
        start=$(now_ns)
        shell_bulk "$dir/run.db" "$dir/pairs.csv"
        end=$(now_ns)
        printf '%s\t%s\tshell\t%s\t-\n' "$label" "$pairs" \
            "$(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f", (e - s) / 1e9}')" >> "$dir/database.tsv"
    done
    rm -f "$dir/run.db"
}

database() {
    today=$(date -u +%F)
    : > "$dir/database.tsv"
    # Every pair of a log is met: 2 * pairs segment-index requests at least.
    "$generate" --format text --size 80M --seed 3 --pairs 100000 --expect "$dir/expect.db100k" "$dir/db100k.log"
    "$generate" --format text --size 110M --seed 4 --pairs 130000 --expect "$dir/expect.db130k" "$dir/db130k.log"
    # The two runs of a production day: the first of the day finds rows of
    # earlier days only and inserts every pair; a later one finds every
    # pair's row of today, as the first run left them.
    echo "== database: a day's first run and a later run"
    make_table first_run 1000000 yes 0
    database_case "a day's first run: 10^5 pairs, all new rows, into 10^6 rows of earlier days, with the index" \
        first_run "$dir/db100k.log" "$dir/expect.db100k"
    cp "$dir/first_run.db" "$dir/later_run.db"
    shell_bulk "$dir/later_run.db" "$dir/pairs.csv"
    rm -f "$dir/first_run.db"
    database_case "a later run the same day: 10^5 pairs, all existing rows, into 1.1·10^6 rows, with the index" \
        later_run "$dir/db100k.log" "$dir/expect.db100k"
    rm -f "$dir/later_run.db"
    echo "== database: 10^6 rows with the index"
    make_table rows1m 1000000 yes
    database_case "10^5 pairs into 10^6 rows, with the index" rows1m "$dir/db100k.log" "$dir/expect.db100k"
    sqlite3 "$dir/rows1m.db" 'DROP INDEX trafficConsumption_feed_user_date; VACUUM'
    database_case "10^5 pairs into 10^6 rows, without the index" rows1m "$dir/db100k.log" "$dir/expect.db100k"
    rm -f "$dir/rows1m.db"
    make_table empty 0 yes
    database_case "1.3·10^5 pairs into an empty indexed table" empty "$dir/db130k.log" "$dir/expect.db130k"
    rm -f "$dir/empty.db"
    echo "== database: 10^7 rows without the index"
    make_table rows10m 10000000 no
    database_case "10^5 pairs into 10^7 rows, without the index" rows10m "$dir/db100k.log" "$dir/expect.db100k"
    rm -f "$dir/rows10m.db" "$dir"/db*.log
    python3 "$bench/summarize.py" database "$dir/database.tsv"
}

# The two runs of a production day, each with and without the index: the
# day's first run finds rows of earlier days only and inserts every pair; a
# later one finds every pair's row of today, as the first run left them.
day() {
    today=$(date -u +%F)
    : > "$dir/database.tsv"
    "$generate" --format text --size 80M --seed 3 --pairs 100000 --expect "$dir/expect.db100k" "$dir/db100k.log"
    make_table first_run 1000000 yes 0
    python3 "$bench/pairs_csv.py" "$dir/expect.db100k" > "$dir/pairs.csv"
    cp "$dir/first_run.db" "$dir/later_run.db"
    shell_bulk "$dir/later_run.db" "$dir/pairs.csv"
    for table in first_run later_run; do
        cp "$dir/$table.db" "$dir/${table}_unindexed.db"
        sqlite3 "$dir/${table}_unindexed.db" 'DROP INDEX trafficConsumption_feed_user_date; VACUUM'
    done
    database_case "a day's first run: 10^5 pairs, all new rows, into 10^6 rows of earlier days, with the index" \
        first_run "$dir/db100k.log" "$dir/expect.db100k"
    database_case "a day's first run: 10^5 pairs, all new rows, into 10^6 rows of earlier days, without the index" \
        first_run_unindexed "$dir/db100k.log" "$dir/expect.db100k"
    database_case "a later run the same day: 10^5 pairs, all existing rows, into 1.1·10^6 rows, with the index" \
        later_run "$dir/db100k.log" "$dir/expect.db100k"
    database_case "a later run the same day: 10^5 pairs, all existing rows, into 1.1·10^6 rows, without the index" \
        later_run_unindexed "$dir/db100k.log" "$dir/expect.db100k"
    rm -f "$dir"/first_run*.db "$dir"/later_run*.db "$dir/db100k.log"
    python3 "$bench/summarize.py" database "$dir/database.tsv"
}

# The read stage on one core and on three, paired round by round, with the
# whole run's CPU seconds (a dry run, so no database) and peak RSS, then the
# peak RSS of a whole run on every core: text and JSON logs of --size with
# 10^5 pairs, cores from --core on. Then parts_read on one core and on
# three, the records dropped, classified, or counted as the job does: how
# far the reading alone goes on three cores, and what the sums add.
cores() {
    local all
    all=$(nproc)
    : > "$dir/cores.tsv"
    : > "$dir/parts.tsv"
    for format in text json; do
        local log=$dir/cores.$format.log
        "$generate" --format "$format" --size "$size" --seed 1 --pairs 100000 "$log"
        cat "$log" > /dev/null
        for round in $(seq "$runs"); do
            echo "== cores: $format, round $round of $runs"
            for set in "$core" "$core-$((core + 2))" "0-$((all - 1))"; do
                fresh_state
                job_command --dry-run "$format" taskset -c "$set"
                /usr/bin/time -f '%U %S %M' -o "$dir/time.txt" "${command[@]}" "$log" 2> "$dir/console.txt"
                local user system peak
                read -r user system peak < "$dir/time.txt"
                fresh_state
                job_command "$log" "$format" taskset -c "$set"
                /usr/bin/time -f '%M' -o "$dir/whole.txt" "${command[@]}" 2> /dev/null
                printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$format" "$set" "$round" \
                    "$(python3 "$bench/console_stages.py" read "$dir/console.txt")" \
                    "$(awk -v u="$user" -v s="$system" 'BEGIN {printf "%.3f", u + s}')" "$peak" \
                    "$(cat "$dir/whole.txt")" >> "$dir/cores.tsv"
            done
            for records in drop classify count; do
                for set in "$core" "$core-$((core + 2))"; do
                    printf '%s\t%s\t%s\t%s\n' "$format" "$records" "$set" \
                        "$(taskset -c "$set" "$build/parts_read" --format "$format" --records "$records" "$log" |
                           cut -d' ' -f1)" >> "$dir/parts.tsv"
                done
            done
        done
        rm -f "$log"
    done
    python3 - "$dir/cores.tsv" "$core" <<'PYTHON'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    fmt, cores, round_, read, cpu, dry_peak, peak = line.rstrip('\n').split('\t')
    rows[(fmt, cores)].append((float(read), float(cpu), int(peak)))
one = sys.argv[2]
print('\n| log | cores | read stage s | one core ÷ this, paired | CPU s (dry run) | peak RSS MiB (whole run) | 16 MiB + 128 B a pair |')
print('|---|---|---:|---:|---:|---:|---:|')
for (fmt, cores), values in rows.items():
    base = rows[(fmt, one)]
    speedup = statistics.median(b[0] / v[0] for b, v in zip(base, values))
    print(f'| {fmt} | {cores} | {statistics.median(v[0] for v in values):.3f} | {speedup:.2f} | '
          f'{statistics.median(v[1] for v in values):.3f} | {max(v[2] for v in values) / 1024:.1f} | '
          f'{16 + 128 * 100000 / 2**20:.1f} |')
PYTHON
    python3 - "$dir/parts.tsv" "$core" <<'PYTHON'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    fmt, records, cores, seconds = line.rstrip('\n').split('\t')
    rows[(fmt, records, cores == sys.argv[2])].append(float(seconds))
print('\n| log | records | one core s | three cores s | one core ÷ three, paired |')
print('|---|---|---:|---:|---:|')
for fmt, records, one in rows:
    if not one:
        continue
    ones, threes = rows[(fmt, records, True)], rows[(fmt, records, False)]
    print(f'| {fmt} | {records} | {statistics.median(ones):.4f} | {statistics.median(threes):.4f} | '
          f'{statistics.median(a / b for a, b in zip(ones, threes)):.2f} |')
PYTHON
}

compression() {
    local log=$dir/compression.log
    echo "== compression: a text log of $size, plain and in each format"
    "$generate" --format text --size "$size" --seed 1 "$log"
    local formats=(plain gzip xz zstd bzip2)
    gzip -c "$log" > "$log.gz"
    xz -1 -T0 -c "$log" > "$log.xz"  # the default -6 takes some 20 minutes a GiB here
    zstd -q -c "$log" > "$log.zst"
    bzip2 -c "$log" > "$log.bz2"
    local files=("$log" "$log.gz" "$log.xz" "$log.zst" "$log.bz2")
    : > "$dir/compression.tsv"
    for round in $(seq "$runs"); do
        for i in "${!formats[@]}"; do
            cat "${files[$i]}" > /dev/null  # from the page cache, as the plain file
            fresh_state
            job_command "${files[$i]}" text
            "${command[@]}" 2> "$dir/console.txt"
            printf '%s\t%s\t%s\t%s\n' "${formats[$i]}" "$(stat -c %s "${files[$i]}")" "$(stat -c %s "$log")" \
                "$(python3 "$bench/console_stages.py" read "$dir/console.txt")" >> "$dir/compression.tsv"
        done
        echo "round $round of $runs done"
    done
    rm -f "${files[@]}"
    python3 - "$dir/compression.tsv" <<'PYTHON'
import collections, statistics, sys
rounds = collections.defaultdict(list)
sizes = {}
for line in open(sys.argv[1]):
    name, size, text, seconds = line.split('\t')
    rounds[name].append(float(seconds))
    sizes[name] = (int(size), int(text))
print(f'\nText log of {sizes["plain"][1] / 1e6:,.0f} MB; medians of {len(rounds["plain"])} rounds\n')
print('| format | file MB | ratio | read stage s | read MB/s of log text |')
print('|---|---:|---:|---:|---:|')
for name, seconds in rounds.items():
    size, text = sizes[name]
    median = statistics.median(seconds)
    print(f'| {name} | {size / 1e6:,.0f} | {text / size:.1f} | {median:.3f} | {text / 1e6 / median:,.0f} |')
PYTHON
}

echo "size $size, $runs rounds, data in $dir"
case "$only" in
    throughput) throughput ;;
    memory) memory ;;
    database) database ;;
    day) day ;;
    cores) cores ;;
    compression) compression ;;
    '') throughput; memory; database; compression ;;
    *) echo "unknown part: $only" >&2; exit 2 ;;
esac
