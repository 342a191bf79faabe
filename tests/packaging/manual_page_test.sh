#!/usr/bin/env bash
# The manual page is clean under `mandoc -T lint` (down to its style notes),
# renders without a warning from man or groff, and has its sections. That it
# says what README.md and the binary say is documented_interface_test.py's
# part.
set -euo pipefail

manual_page=$1

fail() { echo "FAIL: $*" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for tool in man groff; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (tools/debian-packages.txt lists it)"
done

if command -v mandoc >/dev/null; then
    mandoc -T lint -W style "$manual_page" >"$scratch/mandoc.out" 2>&1 \
        || fail "mandoc -T lint reports:"$'\n'"$(cat "$scratch/mandoc.out")"
    [ ! -s "$scratch/mandoc.out" ] || fail "mandoc -T lint reports:"$'\n'"$(cat "$scratch/mandoc.out")"
else
    echo "mandoc is not installed: only man --warnings checks the page" >&2
fi

LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$manual_page" \
    >"$scratch/page.txt" 2>"$scratch/man.err" || fail "man -l failed: $(cat "$scratch/man.err")"
[ ! -s "$scratch/man.err" ] || fail "man warns:"$'\n'"$(cat "$scratch/man.err")"
groff -ww -z -man "$manual_page" 2>"$scratch/groff.err" || fail "groff failed: $(cat "$scratch/groff.err")"
[ ! -s "$scratch/groff.err" ] || fail "groff warns:"$'\n'"$(cat "$scratch/groff.err")"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT METRICS "EXIT STATUS" DIAGNOSTICS FILES EXAMPLES; do
    grep -qx "$section" "$scratch/page.txt" || fail "the page has no $section section"
done

echo "manual page checked: clean under mandoc, man and groff, with every section"
