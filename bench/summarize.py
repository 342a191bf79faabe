#!/usr/bin/env python3
"""Markdown tables from bench/run.sh's measurements.

    summarize.py throughput RESULTS SIZES
    summarize.py memory MEMORY
    summarize.py database DATABASE
"""
import collections
import statistics
import sys

MIB = 1 << 20


def throughput(results_path, sizes_path):
    sizes = {}
    with open(sizes_path) as f:
        for line in f:
            fmt, _, lines, size = line.split('\t')
            sizes[fmt] = (int(lines), int(size))
    runs = collections.defaultdict(dict)  # (format, name) -> round -> (wall, rss, scan)
    order = []
    with open(results_path) as f:
        for line in f:
            fmt, name, rnd, wall, rss, scan = line.rstrip('\n').split('\t')
            if (fmt, name) not in runs:
                order.append((fmt, name))
            runs[(fmt, name)][rnd] = (float(wall), int(rss), None if scan == '-' else float(scan))
    for fmt in sizes:
        lines, size = sizes[fmt]
        base = runs[(fmt, 'job, 1 core')]
        print(f'\n{fmt} log: {size / MIB:.0f} MiB, {lines:,} lines; medians of {len(base)} rounds\n')
        print('| program | wall s | MB/s | lines/s | peak RSS MiB | wall ÷ job on 1 core | read stage s | read MB/s |')
        print('|---|---:|---:|---:|---:|---:|---:|---:|')
        for key in order:
            if key[0] != fmt:
                continue
            rounds = runs[key]
            wall = statistics.median(r[0] for r in rounds.values())
            rss = max(r[1] for r in rounds.values()) / 1024
            ratio = statistics.median(rounds[k][0] / base[k][0] for k in rounds if k in base)
            scans = [r[2] for r in rounds.values() if r[2] is not None]
            scan = f'{statistics.median(scans):.3f}' if scans else ''
            scan_rate = f'{size / 1e6 / statistics.median(scans):,.0f}' if scans else ''
            print(f'| {key[1]} | {wall:.3f} | {size / 1e6 / wall:,.0f} | {lines / wall:,.0f} | {rss:.1f} | '
                  f'{ratio:.2f} | {scan} | {scan_rate} |')


def memory(path):
    print('\n| log | pairs | cores | peak RSS MiB | bound MiB (16 MiB + 128 B/pair) | within |')
    print('|---|---:|---:|---:|---:|---|')
    with open(path) as f:
        for line in f:
            label, size, pairs, cores, rss = line.split()
            bound = 16 + 128 * int(pairs) / MIB
            peak = int(rss) / 1024
            print(f'| {int(size) / 1e6:,.0f} MB | {int(pairs):,} | {cores} | {peak:.1f} | {bound:.1f} | '
                  f'{"yes" if peak <= bound else "NO"} |')


def database(path):
    stages = collections.defaultdict(list)
    pairs = {}
    with open(path) as f:
        for line in f:
            kind, count, seconds = line.rstrip('\n').split('\t')
            stages[kind].append(float(seconds))
            pairs[kind] = int(count)
    print('\n| table of 1,000,000 rows | pairs | database stage s (median) | per pair ms | for 100,000 pairs s |')
    print('|---|---:|---:|---:|---:|')
    for kind in stages:
        median = statistics.median(stages[kind])
        per_pair = median / pairs[kind]
        print(f'| {"with" if kind == "index" else "without"} the index | {pairs[kind]:,} | {median:.3f} | '
              f'{per_pair * 1000:.3f} | {per_pair * 100000:,.1f}{"" if pairs[kind] == 100000 else " (extrapolated)"} |')


def main():
    part = sys.argv[1]
    if part == 'throughput':
        throughput(sys.argv[2], sys.argv[3])
    elif part == 'memory':
        memory(sys.argv[2])
    else:
        database(sys.argv[2])


main()
