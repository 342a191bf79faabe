#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under the address and
# undefined-behaviour sanitizers (in build-fuzz/), then runs each for the
# given number of seconds (default 60), starting from its seed corpus in
# fuzz/corpus/<target>/. Inputs found along the way go to
# fuzz/out/<target>/corpus/; a crash or a failed check leaves its input in
# fuzz/out/<target>/ and fails the script: keep it in fuzz/corpus/<target>/
# once fixed, so that every later run tries it again.
set -euo pipefail
cd "$(dirname "$0")"
seconds=${1:-60}
jobs=$(nproc)
targets=(text_line json_line line_reader log_time classifier checkpoint positions)

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DSEGMENT_ACCOUNTING_FUZZ=ON -DSEGMENT_ACCOUNTING_TESTS=OFF -DSEGMENT_ACCOUNTING_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets

failed=0
for target in "${targets[@]}"; do
    out=fuzz/out/$target
    mkdir -p "$out/corpus"
    log=$out/last-run.log
    if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "build-fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz $target: $runs executions in $seconds s, no finding"
    else
        echo "fuzz $target: FAILED, see $log" >&2
        tail -n 30 "$log" >&2
        failed=1
    fi
done
exit "$failed"
