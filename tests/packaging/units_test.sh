#!/usr/bin/env bash
# The systemd units as `cmake --install` writes them (the service and timer,
# and their templates of one instance per site) pass `systemd-analyze
# verify`, and the logrotate stanza parses.
#
# verify only warns about an unknown key or a value it cannot parse, and
# still exits 0, so any output at all fails the test. Where verify cannot work
# (no systemd, or a container that cannot even load a trivial unit), the test
# is skipped with the reason; a deliberately broken copy of the service must
# still be reported, so that a skip never hides a real mistake.
set -euo pipefail

build_dir=$1
cmake_command=$2

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"

# Does verify work here at all?
mkdir "$scratch/probe"
printf '[Unit]\nDescription=probe\n[Service]\nType=oneshot\nExecStart=/bin/true\n' > "$scratch/probe/probe.service"
if ! probe_output=$(cd "$scratch/probe" && systemd-analyze verify ./probe.service 2>&1) || [ -n "$probe_output" ]; then
    skip "systemd-analyze verify does not work on this machine: $probe_output"
fi

# The units name the binary by its installed path, so install for real.
"$cmake_command" --install "$build_dir" --prefix "$scratch/usr" >/dev/null
units="$scratch/usr/lib/systemd/system"
service="$units/segment-accounting.service"
timer="$units/segment-accounting.timer"
site_service="$units/segment-accounting@.service"
site_timer="$units/segment-accounting@.timer"
for unit in "$service" "$timer" "$site_service" "$site_timer"; do
    [ -f "$unit" ] || fail "$(basename "$unit") is not installed in $units"
done

for unit in "$service" "$site_service"; do
    grep -qx "ExecStart=$scratch/usr/bin/segment-accounting" "$unit" \
        || fail "ExecStart of $(basename "$unit") does not name the installed binary: $(grep ExecStart "$unit")"
done
[ -x "$scratch/usr/bin/segment-accounting" ] || fail "no installed binary"

# Documentation=man:segment-accounting(8) is checked too: verify asks man for
# the page, which must come from this install. A template is verified as an
# instance of it.
verify() {  # verify DIRECTORY: the four units found there
    (cd "$1" && MANPATH="$scratch/usr/share/man" \
        systemd-analyze verify ./segment-accounting.service ./segment-accounting.timer \
            ./segment-accounting@.service ./segment-accounting@.timer 2>&1)
}
if ! output=$(verify "$units") || [ -n "$output" ]; then
    fail "systemd-analyze verify reports:"$'\n'"$output"
fi

# The same check must notice mistakes of the kind verify only warns about.
case_number=0
while IFS='|' read -r unit edit complaint; do
    case_number=$((case_number + 1))
    case_dir="$scratch/broken-$case_number"
    mkdir "$case_dir"
    cp "$service" "$timer" "$site_service" "$site_timer" "$case_dir/"
    sed -i "$edit" "$case_dir/$unit"
    cmp -s "$units/$unit" "$case_dir/$unit" && fail "could not break $unit for the self-check"
    broken_output=$(verify "$case_dir") || true
    grep -q "$complaint" <<<"$broken_output" \
        || fail "systemd-analyze verify does not notice a broken $unit: '$broken_output'"
done <<'CASES'
segment-accounting.service|s/^ProtectSystem=strict$/ProtectSystem=strikt/|strikt
segment-accounting.service|s/^NoNewPrivileges=yes$/NoNewPrivilege=yes/|NoNewPrivilege
segment-accounting.timer|s/^OnCalendar=.*/OnCalendar=*-*-* 25:30:00/|calendar
segment-accounting@.service|s/^ProtectSystem=strict$/ProtectSystem=strikt/|strikt
segment-accounting@.service|s/^EnvironmentFile=/EnviromentFile=/|EnviromentFile
segment-accounting@.timer|s/^OnCalendar=.*/OnCalendar=*-*-* 25:30:00/|calendar
CASES

# systemd's own rating of the sandbox (0 to 10, lower is safer): it must not
# get worse than the 0.9 that README.md gives, for the service and for a
# site's instance. --threshold counts in tenths.
for unit in segment-accounting.service segment-accounting@site.service; do
    [ "$unit" = segment-accounting.service ] && file="$service" || { cp "$site_service" "$scratch/$unit"; file="$scratch/$unit"; }
    if ! rating=$(cd "$(dirname "$file")" && systemd-analyze security --offline=true --threshold=9 --no-pager \
                  "./$(basename "$file")" 2>&1); then
        fail "systemd-analyze security rates $unit worse than 0.9:"$'\n'"$(tail -n 3 <<<"$rating")"
    fi
    grep -o 'Overall exposure level for .*' <<<"$rating"
done

# Settings the job and its sandbox depend on, which verify accepts either way.
expect_line() {
    grep -qx -- "$2" "$1" || fail "$(basename "$1") lacks the line '$2'"
}
for line in Type=oneshot TimeoutStartSec=2h User=segment-accounting SupplementaryGroups=adm \
            ProtectSystem=strict ReadWritePaths=-/etc/quimra ReadWritePaths=-/var/lib/prometheus/node-exporter \
            NoNewPrivileges=yes PrivateTmp=yes RestrictAddressFamilies=none \
            SystemCallFilter=@system-service "SystemCallFilter=~@privileged @resources" \
            EnvironmentFile=-/etc/default/segment-accounting; do
    expect_line "$service" "$line"
done
for line in Persistent=true RandomizedDelaySec=30min WantedBy=timers.target; do
    expect_line "$timer" "$line"
    expect_line "$site_timer" "$line"
done
for unit in "$service" "$site_service"; do
    grep -q '^WantedBy=' "$unit" && fail "$(basename "$unit") must only be started by its timer or by hand"
done

# A site's instance: its own settings file, which must exist, and its own
# checkpoint directory, made by the service's user; its own log by default,
# never the host's access.log.1, which another instance or the plain service
# would bill too; its metrics labelled with its name.
for line in EnvironmentFile=/etc/default/segment-accounting-%i \
            Environment=METRICS_SITE=%i \
            Environment=LAST_RUN_TIME_PATH=/etc/quimra/%i/last_bandwidth_check.json \
            Environment=ACCESS_LOG_PATH=/var/log/nginx/%i.access.log.1 \
            Environment=QUIMRA_DB_PATH=/etc/quimra/quimra.db \
            "ExecStartPre=-/bin/mkdir -p /etc/quimra/%i"; do
    expect_line "$site_service" "$line"
done
# Otherwise the template runs as the service does: same user, sandbox and
# limits, so that a change to one cannot miss the other.
settings() {  # the unit's settings but those that name the site or the binary
    grep -E '^[A-Za-z]+=' "$1" | grep -vE '^(Description|Environment|EnvironmentFile|ExecStartPre|ExecStart)='
}
settings_diff=$(diff <(settings "$service") <(settings "$site_service")) \
    || fail "segment-accounting@.service differs from segment-accounting.service:"$'\n'"$settings_diff"
timer_diff=$(diff <(settings "$timer") <(settings "$site_timer")) \
    || fail "segment-accounting@.timer differs from segment-accounting.timer:"$'\n'"$timer_diff"

# logrotate also only warns ("error: ... ignoring line") about unknown words.
# The installed copy is checked: logrotate ignores a group-writable file, as a
# checkout may well be.
stanza="$scratch/usr/share/doc/segment-accounting/examples/logrotate-nginx"
if command -v logrotate >/dev/null; then
    logrotate_output=$(logrotate -d -s "$scratch/logrotate.state" "$stanza" 2>&1) \
        || fail "logrotate rejects packaging/logrotate-nginx:"$'\n'"$logrotate_output"
    if grep -i '^error' <<<"$logrotate_output"; then
        fail "logrotate complains about packaging/logrotate-nginx"
    fi
    grep -q 'systemctl start --no-block segment-accounting.service' "$stanza" \
        || fail "the logrotate stanza does not start the service"
else
    echo "logrotate is not installed: the logrotate stanza is not checked" >&2
fi
echo "units verified"
