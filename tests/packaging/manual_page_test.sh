#!/usr/bin/env bash
# The manual page is clean under `mandoc -T lint` (down to its style notes),
# renders without a warning from man or groff, and names every setting and
# exit status of README.md's tables and every option the binary's --help
# lists, so that the three do not drift.
set -euo pipefail

manual_page=$1
readme=$2
binary=$3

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

for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT "EXIT STATUS" DIAGNOSTICS FILES EXAMPLES; do
    grep -qx "$section" "$scratch/page.txt" || fail "the page has no $section section"
done

# README.md: "| `NAME` | `default` | meaning |" under Configuration, and
# "| 0 | meaning |" under Exit statuses.
settings=$(sed -n '/^| variable |/,/^$/p' "$readme" | grep -oE '^\| `[A-Z_]+` \|' | tr -d '|` ')
[ -n "$settings" ] || fail "found no settings table in $readme"
environment=$(sed -n '/^ENVIRONMENT$/,/^[A-Z]/p' "$scratch/page.txt")
for name in $settings; do
    default=$(grep -E "^\| \`$name\` \|" "$readme" | awk -F'|' '{ print $3 }' | tr -d '` ')
    grep -q "^       $name$" <<<"$environment" || fail "the page's ENVIRONMENT lacks $name"
    grep -qF "$default" <<<"$environment" || fail "the page's ENVIRONMENT lacks the default $default of $name"
done
statuses=$(sed -n '/^## Exit statuses/,/^## /p' "$readme" | grep -oE '^\| [0-9]+ \|' | tr -d '| ')
[ -n "$statuses" ] || fail "found no exit status table in $readme"
exit_section=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/p' "$scratch/page.txt")
for status in $statuses; do
    grep -qE "^       $status " <<<"$exit_section" || fail "the page's EXIT STATUS lacks $status"
done
# Every option of --help, in the page's OPTIONS and in README.md's table of
# options under Configuration.
options=$("$binary" --help | grep -oE '(^|[ [|,])--?[a-z][a-z-]*' | sed 's/^[ [|,]//' | sort -u)
[ -n "$options" ] || fail "found no option in the output of $binary --help"
options_section=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' "$scratch/page.txt")
readme_options=$(sed -n '/^## Configuration/,/^## /p' "$readme" | grep -E '^\| `-')
for option in $options; do
    grep -qE "^       (.*, )?$option( |,|$)" <<<"$options_section" || fail "the page's OPTIONS lacks $option"
    grep -qF -- "\`$option\`" <<<"$readme_options" || fail "README.md's table of options lacks $option"
done
echo "manual page checked: settings $(echo $settings), exit statuses $(echo $statuses), options $(echo $options)"
