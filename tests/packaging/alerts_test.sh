#!/usr/bin/env bash
# The Prometheus alerts shipped with the package are valid YAML (when
# python3's yaml module is there) and name only metrics that the binary
# writes, so that a renamed metric cannot leave an alert that never fires.
set -euo pipefail

alerts=$1
binary=$2

fail() { echo "FAIL: $*" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if python3 -c 'import yaml' 2>/dev/null; then
    python3 - "$alerts" <<'PY' || fail "$alerts is not a list of alerting rules"
import sys, yaml
document = yaml.safe_load(open(sys.argv[1]))
rules = [rule for group in document["groups"] for rule in group["rules"]]
assert rules and all(rule["alert"] and rule["expr"] and rule["annotations"]["summary"] for rule in rules)
PY
fi

# A run without a database ends at once, and still writes the metrics file.
env -i PATH="$PATH" QUIMRA_DB_PATH="$scratch/none.db" LAST_RUN_TIME_PATH="$scratch/c.json" \
    ACCESS_LOG_PATH="$scratch/access.log" METRICS_PATH="$scratch/job.prom" "$binary" 2>/dev/null \
    || fail "the run without a database failed"
[ -s "$scratch/job.prom" ] || fail "the run wrote no metrics file"

names=$(grep -oE 'segment_accounting_[a-z_]+' "$alerts" | sort -u)
[ -n "$names" ] || fail "no metric named in $alerts"
for name in $names; do
    grep -q "^$name[ {]" "$scratch/job.prom" || fail "$alerts names $name, which the binary does not write"
done
