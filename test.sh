#!/usr/bin/env bash
# Builds and runs every test: once in an optimised build, once under the
# address and undefined-behaviour sanitizers. Installs missing Debian
# packages first when run as root.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/install-dependencies.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSEGMENT_ACCOUNTING_TESTS=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DSEGMENT_ACCOUNTING_SANITIZE=ON -DSEGMENT_ACCOUNTING_TESTS=ON
cmake --build build-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

# Each libFuzzer target for a few seconds (about 20 s in all), from its seed corpus.
./fuzz.sh 4
