#!/usr/bin/env bash
# One alert's behaviour over time: promtool (Debian's prometheus package)
# feeds the test file's series to the shipped rules and checks which alerts
# fire when, with their labels and texts.
set -euo pipefail

test_file=$1

command -v promtool >/dev/null || { echo "FAIL: promtool is not installed (tools/debian-packages.txt lists prometheus)" >&2; exit 1; }
# The test file names the rules by a path relative to itself.
cd "$(dirname "$test_file")"
promtool test rules "$(basename "$test_file")"
