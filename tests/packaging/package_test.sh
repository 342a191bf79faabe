#!/usr/bin/env bash
# The Debian package built by CPack from this build tree: lintian's verdict,
# its files, its dependencies, install, upgrade and purge by dpkg (metrics
# files included), and the binary it installs running the README's example. dpkg installs into a
# scratch root, never into the machine running the tests.
set -euo pipefail

build_dir=$1
cpack_command=$2
upstream_version=$3
changelog=$4
hardened=$5  # ON when this build has Debian's hardening flags

fail() { echo "FAIL: $*" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! "$cpack_command" --config "$build_dir/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    fail "cpack -G DEB failed"
fi
# The package's version is the changelog's latest entry: the project's
# version and a Debian revision.
version=$(dpkg-parsechangelog -l "$changelog" -S Version)
case "$version" in
    "$upstream_version"-*) ;;
    *) fail "the changelog's latest version $version is not the project's $upstream_version with a revision" ;;
esac
deb="$scratch/out/segment-accounting_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $(basename "$deb") in: $(ls "$scratch/out")"

# No error and no warning; an override needs its reason beside it, which
# lintian then prints as a note.
if command -v lintian >/dev/null; then
    echo "== lintian"
    lintian_status=0
    lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || lintian_status=$?
    # Overridden tags shown too: an overridden warning would fail the run above.
    # The pedantic and info tags are shown as well; of those, the binary's
    # hardening (dpkg-buildflags) and its stripped sections must give none.
    lintian --pedantic -I --show-overrides "$deb" >"$scratch/lintian" 2>&1 || true
    grep -v '^running with root privileges' "$scratch/lintian" || true
    [ "$lintian_status" -eq 0 ] || fail "lintian reports errors or warnings (status $lintian_status)"
    grep -qE '^[EW]: ' "$scratch/lintian" && fail "lintian reports errors or warnings"
    grep -qE '^[IP]: [^ ]+ binary-has-unneeded-section' "$scratch/lintian" \
        && fail "lintian finds sections that stripping should have removed"
    if [ "$hardened" = ON ]; then
        grep -qE '^[IP]: [^ ]+ hardening-' "$scratch/lintian" \
            && fail "lintian finds the binary built without Debian's hardening flags"
    else
        echo "this build has no hardening flags (sanitizers, or SEGMENT_ACCOUNTING_HARDENING=OFF): not checked" >&2
    fi
    awk '/^O: / && previous !~ /^N: / { bad = 1 } { previous = $0 } END { exit bad }' "$scratch/lintian" \
        || fail "a lintian override has no reason written beside it"
else
    echo "lintian is not installed: the package is not checked by it" >&2
fi

echo "== dpkg-deb --contents"
dpkg-deb --contents "$deb" | tee "$scratch/contents"
# Documentation is compressed by its size (below), so its names are compared
# without ".gz".
files=$(awk '$1 !~ /^d/ { print $6 }' "$scratch/contents" \
        | sed -E '/changelog\.Debian\.gz$/! s#^(\./usr/share/doc/.*)\.gz$#\1#' | sort)
expected=$(sort <<'FILES'
./etc/default/segment-accounting
./usr/bin/segment-accounting
./usr/lib/systemd/system/segment-accounting.service
./usr/lib/systemd/system/segment-accounting.timer
./usr/lib/systemd/system/segment-accounting@.service
./usr/lib/systemd/system/segment-accounting@.timer
./usr/share/doc/segment-accounting/README.md
./usr/share/doc/segment-accounting/changelog.Debian.gz
./usr/share/doc/segment-accounting/copyright
./usr/share/doc/segment-accounting/examples/access.log
./usr/share/doc/segment-accounting/examples/logrotate-nginx
./usr/share/doc/segment-accounting/examples/schema.sql
./usr/share/doc/segment-accounting/examples/segment-accounting.alerts.yml
./usr/share/doc/segment-accounting/examples/segment-accounting.cron
./usr/share/doc/segment-accounting/examples/segment-accounting.default
./usr/share/lintian/overrides/segment-accounting
./usr/share/man/man8/segment-accounting.8.gz
FILES
)
[ "$files" = "$expected" ] || fail "the package's files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"
grep -q '^-rwxr-xr-x root/root .* \./usr/bin/segment-accounting$' "$scratch/contents" \
    || fail "the binary is not an executable owned by root"
# Debian's policy: documentation over 4 KB is compressed (the copyright file
# never is).
awk '$6 ~ /^\.\/usr\/share\/doc\// && $6 !~ /\.gz$/ && $6 !~ /\/copyright$/ && $3 > 4096 { print $6; bad = 1 }
     END { exit bad }' "$scratch/contents" || fail "documentation over 4 KB is not compressed"

# The copyright file in the machine-readable format, with the licence's text.
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/segment-accounting/copyright)
head -n 1 <<<"$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "the copyright file is not in the machine-readable format"
grep -qx 'License: Expat' <<<"$copyright" || fail "the copyright file does not name the MIT (Expat) licence"
grep -q 'Permission is hereby granted, free of charge' <<<"$copyright" || fail "the copyright file lacks the licence's text"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/segment-accounting/changelog.Debian.gz | gzip -dc \
    | head -n 1 | grep -q "^segment-accounting ($version) " || fail "changelog.Debian.gz does not start with $version"

echo "== dpkg-deb --field"
dpkg-deb --field "$deb" Package Version Architecture Maintainer Depends | tee "$scratch/fields"
[ "$(dpkg-deb --field "$deb" Package)" = segment-accounting ] || fail "wrong package name"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "the version is not the project's $version"
depends=$(dpkg-deb --field "$deb" Depends)

# A real dpkg install into a scratch root. The maintainer scripts run outside
# it (there is no shell in there), so the commands that would change this
# machine are stand-ins that only write down how they were called; getent
# answers as if the user did (not) exist.
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$scratch/stand-ins"
: > "$root/var/lib/dpkg/status"
for command in adduser systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$command" "$scratch/calls" > "$scratch/stand-ins/$command"
done
chmod +x "$scratch/stand-ins"/*
run_dpkg() {  # run_dpkg USER_EXISTS ACTION...
    printf '#!/bin/sh\nexit %s\n' "$([ "$1" = yes ] && echo 0 || echo 2)" > "$scratch/stand-ins/getent"
    chmod +x "$scratch/stand-ins/getent"
    shift
    : > "$scratch/calls"
    PATH="$scratch/stand-ins:$PATH" dpkg --root="$root" --force-script-chrootless --force-depends \
        --log=/dev/null "$@" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg $* failed"; }
}
installed() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' segment-accounting 2>/dev/null; }

run_dpkg no --install "$deb"
[ "$(installed)" = "install ok installed" ] || fail "not installed: $(installed)"
grep -q '^adduser --system --group .*segment-accounting$' "$scratch/calls" \
    || fail "postinst made no system user: $(cat "$scratch/calls")"
grep -qx 'adduser --quiet segment-accounting adm' "$scratch/calls" || fail "postinst did not put the user in adm"
grep -qE '(enable|start|restart) ' "$scratch/calls" && fail "the package enables or starts a unit: $(cat "$scratch/calls")"
[ -f "$root/etc/default/segment-accounting" ] || fail "no /etc/default/segment-accounting"

# Installing again, as an upgrade does: the user exists, so it is left alone,
# and an edited settings file stays.
echo 'JSON_LOGS=true' >> "$root/etc/default/segment-accounting"
run_dpkg yes --install "$deb"
grep -q '^adduser' "$scratch/calls" && fail "postinst touched an existing user: $(cat "$scratch/calls")"
grep -qx 'JSON_LOGS=true' "$root/etc/default/segment-accounting" || fail "the upgrade lost an edit of the settings file"

binary="$root/usr/bin/segment-accounting"
for unit in segment-accounting.service segment-accounting@.service; do
    grep -qx 'ExecStart=/usr/bin/segment-accounting' "$root/usr/lib/systemd/system/$unit" \
        || fail "the packaged $unit does not run /usr/bin/segment-accounting"
done
# The binary says the package's version.
[ "$("$binary" --version)" = "segment-accounting $upstream_version" ] \
    || fail "--version prints '$("$binary" --version)', not the package's $upstream_version"

# Every library the packaged binary really links must come from a package it
# depends on, and the SQLite and JSON libraries always do.
depended=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }' | sort -u)
for package in adduser libsqlite3-0; do
    grep -qx "$package" <<<"$depended" || fail "Depends lacks $package: $depends"
done
grep -q '^libsimdjson' <<<"$depended" || fail "Depends lacks the simdjson library: $depends"
for soname in $(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }'); do
    owners=$(dpkg -S "*/$soname" 2>/dev/null \
             | awk -F': ' -v tail="/$soname" 'substr($2, length($2) - length(tail) + 1) == tail { print $1 }' \
             | tr ',' '\n' | sed 's/^ *//; s/:.*//' | sort -u)
    [ -n "$owners" ] || fail "no installed package provides $soname"
    grep -qxF -f <(echo "$owners") <<<"$depended" \
        || fail "$soname comes from $(echo $owners) but Depends is: $depends"
done

# The README's example, run by the installed binary on the packaged examples.
examples="$scratch/root/usr/share/doc/segment-accounting/examples"
work="$scratch/work"
mkdir "$work"
sqlite3 "$work/quimra.db" < "$examples/schema.sql"
day_before=$(date -u +%F)
status=0
env -i PATH="$PATH" QUIMRA_DB_PATH="$work/quimra.db" LAST_RUN_TIME_PATH="$work/last_bandwidth_check.json" \
    "$binary" "$examples/access.log" 2>"$work/console" || status=$?
day_after=$(date -u +%F)
cat "$work/console"
[ "$status" -eq 0 ] || fail "the packaged binary ended with status $status"
grep -q ' - INFO - Data write  successfully.$' "$work/console" || fail "no success line"
rows=$(sqlite3 "$work/quimra.db" 'SELECT feed_name, user_id, hls, ndvr, ws FROM trafficConsumption ORDER BY feed_name, user_id')
expected_rows='cam7.stream|0042|0.0|0.00014|0.0
cam7.stream|42|0.0|1.5|0.0
lobby.stream|7|0.0|3.0|0.0'
[ "$rows" = "$expected_rows" ] || fail "rows:"$'\n'"$rows"$'\n'"expected:"$'\n'"$expected_rows"
dates=$(sqlite3 "$work/quimra.db" 'SELECT DISTINCT date FROM trafficConsumption')
[ "$dates" = "$day_before" ] || [ "$dates" = "$day_after" ] || fail "rows dated $dates, not today (UTC)"
[ "$(cat "$work/last_bandwidth_check.json")" = '{"last_bandwidth_check": "15/Dec/2026:07:40:04 +0000"}' ] \
    || fail "checkpoint: $(cat "$work/last_bandwidth_check.json")"

# Metrics files written by the packaged binary where the settings name them:
# the service's (in node_exporter's directory, with a killed run's temporary
# file beside it) and a site's (quoted, elsewhere). Another site's
# METRICS_PATH names a file the job did not write, which purge must leave.
write_metrics() {  # write_metrics PATH
    mkdir -p "$(dirname "$1")"
    rm -f "$work/again.json"
    env -i PATH="$PATH" QUIMRA_DB_PATH="$work/quimra.db" LAST_RUN_TIME_PATH="$work/again.json" \
        METRICS_PATH="$1" "$binary" "$examples/access.log" 2>/dev/null || fail "the run writing $1 failed"
    [ -f "$1" ] || fail "the run wrote no metrics file $1"
}
echo 'METRICS_PATH=/var/lib/prometheus/node-exporter/segment_accounting.prom' >> "$root/etc/default/segment-accounting"
write_metrics "$root/var/lib/prometheus/node-exporter/segment_accounting.prom"
cp "$root/var/lib/prometheus/node-exporter/segment_accounting.prom" \
    "$root/var/lib/prometheus/node-exporter/segment_accounting.prom.Xy12Z9"
echo 'METRICS_PATH="/srv/metrics/tv.prom"' > "$root/etc/default/segment-accounting-tv"
write_metrics "$root/srv/metrics/tv.prom"
echo 'METRICS_PATH=/srv/metrics/shop.prom' > "$root/etc/default/segment-accounting-shop"
echo '# HELP other_metric not written by the job' > "$root/srv/metrics/shop.prom"

# Purging removes every file, the settings and the link an enabled timer left,
# and the metrics files the job wrote.
mkdir -p "$root/etc/systemd/system/timers.target.wants"
ln -s /usr/lib/systemd/system/segment-accounting.timer "$root/etc/systemd/system/timers.target.wants/"
for site in site-a site-b; do
    ln -s /usr/lib/systemd/system/segment-accounting@.timer \
        "$root/etc/systemd/system/timers.target.wants/segment-accounting@$site.timer"
done
run_dpkg yes --purge segment-accounting
[ -z "$(installed)" ] || [ "$(installed)" = "unknown ok not-installed" ] || fail "still installed: $(installed)"
for file in /var/lib/prometheus/node-exporter/segment_accounting.prom \
            /var/lib/prometheus/node-exporter/segment_accounting.prom.Xy12Z9 /srv/metrics/tv.prom; do
    [ ! -e "$root$file" ] || fail "purge left the metrics file $file"
done
grep -q '^# HELP other_metric' "$root/srv/metrics/shop.prom" || fail "purge removed a file the job did not write"
# The sites' settings are the operator's: they stay, and go by hand.
for file in /etc/default/segment-accounting-tv /etc/default/segment-accounting-shop /srv/metrics/shop.prom; do
    [ -f "$root$file" ] || fail "purge removed $file"
    rm "$root$file"
done
left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -type f -print -o -type l -print)
[ -z "$left" ] || fail "purge left files behind: $left"
echo "package checked"
