#!/usr/bin/env bash
# Builds the job and runs it on a small example: a sample access log in each
# format and a database made from example/schema.sql. Installs missing Debian
# packages first when run as root.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/install-dependencies.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target segment-accounting >/dev/null

run=example/run
rm -rf "$run" && mkdir -p "$run"
sqlite3 "$run/quimra.db" < example/schema.sql
export QUIMRA_DB_PATH="$run/quimra.db" LAST_RUN_TIME_PATH="$run/last_bandwidth_check.json"

echo "== text log: example/access.log"
./build/segment-accounting example/access.log 2>&1 || echo "(exit status $?)"
echo "== JSON lines: example/access.json.log"
# Counted again from nothing: the checkpoint, the positions beside it and the
# commit record go together, or the record would put the other two back.
rm -f "$LAST_RUN_TIME_PATH" "$LAST_RUN_TIME_PATH.positions" "$LAST_RUN_TIME_PATH.commit"
JSON_LOGS=true ./build/segment-accounting example/access.json.log 2>&1 || echo "(exit status $?)"

echo "== checkpoint: $LAST_RUN_TIME_PATH"
cat "$LAST_RUN_TIME_PATH"; echo
echo "== rows of trafficConsumption"
sqlite3 -header -column "$QUIMRA_DB_PATH" 'SELECT * FROM trafficConsumption ORDER BY id'
