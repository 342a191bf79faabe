#!/usr/bin/env python3
"""Checks the job's results against reference sums.

    check_sums.py CONSOLE CHECKPOINT REFERENCE...

CONSOLE is the job's standard error, CHECKPOINT its checkpoint file; each
REFERENCE holds "checkpoint<TAB>time" then "user<TAB>feed<TAB>bytes<TAB>latest"
lines (the generator's expectations, reference_sums.py, reference_sums.awk).
The job's pairs must have the same sums, in the order its rule gives: users
by their latest record, newest first, and each user's feeds likewise.
"""
import ast
import json
import sys


def job_result(console_path, checkpoint_path):
    pairs = None
    with open(console_path, encoding='utf-8') as console:
        for line in console:
            marker = ' - INFO - OrgStreamBandwidth : '
            if marker in line:
                pairs = ast.literal_eval(line.split(marker, 1)[1])
    if pairs is None:
        sys.exit(f'{console_path}: no OrgStreamBandwidth line')
    ordered = []
    for user, feeds in pairs.items():
        for feed, mebibytes in feeds.items():
            total = mebibytes * 2**20
            if total != int(total):
                sys.exit(f'{user}/{feed}: {mebibytes} MiB is not a whole number of bytes')
            ordered.append((user, feed, int(total)))
    with open(checkpoint_path, encoding='utf-8') as f:
        checkpoint = json.load(f)['last_bandwidth_check']
    return checkpoint, ordered


def reference_result(path):
    with open(path, encoding='utf-8') as f:
        first, *rest = f.read().splitlines()
    checkpoint = first.split('\t', 1)[1]
    rows = [line.split('\t') for line in rest if line]
    user_latest = {}
    for user, _, _, latest in rows:
        user_latest[user] = max(user_latest.get(user, 0), int(latest))
    rows.sort(key=lambda r: (-user_latest[r[0]], -int(r[3])))
    return checkpoint, [(user, feed, int(total)) for user, feed, total, _ in rows]


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    checkpoint, pairs = job_result(sys.argv[1], sys.argv[2])
    failed = False
    for path in sys.argv[3:]:
        ref_checkpoint, ref_pairs = reference_result(path)
        problems = []
        if ref_checkpoint != checkpoint:
            problems.append(f'checkpoint {checkpoint!r} but {ref_checkpoint!r} expected')
        if sorted(ref_pairs) != sorted(pairs):
            diff = set(pairs) ^ set(ref_pairs)
            problems.append(f'{len(diff)} pairs differ, e.g. {sorted(diff)[:3]}')
        elif ref_pairs != pairs:
            problems.append('same sums, different order')
        if problems:
            failed = True
            print(f'MISMATCH with {path}: ' + '; '.join(problems))
        else:
            print(f'agree with {path}: {len(pairs)} pairs, checkpoint {checkpoint}')
    sys.exit(1 if failed else 0)


main()
