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


TARGETS = {  # for the job's database stage: seconds, or no slower than the shell in the same rounds
    "a day's first run: 10^5 pairs, all new rows, into 10^6 rows of earlier days, with the index": 'shell',
    'a later run the same day: 10^5 pairs, all existing rows, into 1.1·10^6 rows, with the index': 'shell',
    '10^5 pairs into 10^6 rows, with the index': 0.8,
    '10^5 pairs into 10^6 rows, without the index': 1.0,
    '10^5 pairs into 10^7 rows, without the index': 10.0,
}


def database(path):
    seconds = collections.defaultdict(list)  # (case, program) -> seconds per round
    rss = collections.defaultdict(list)      # case -> the job's peak RSS per round, KiB
    pairs = {}
    with open(path) as f:
        for line in f:
            case, count, program, wall, peak = line.rstrip('\n').split('\t')
            pairs[case] = int(count)
            seconds[(case, program)].append(float(wall))
            if peak != '-':
                rss[case].append(int(peak))
    rounds = max(len(v) for v in seconds.values())
    print(f'\nmedians of {rounds} rounds; job ÷ shell is the median of the rounds\' ratios\n')
    print('| case | job: database stage s | target s | sqlite3 shell, bulk s | job ÷ shell | job peak RSS MiB '
          '| 16 MiB + 128 B a pair |')
    print('|---|---:|---:|---:|---:|---:|---:|')
    for case in pairs:
        job = statistics.median(seconds[(case, 'job')])
        shell = statistics.median(seconds[(case, 'shell')])
        ratio = statistics.median(j / s for j, s in zip(seconds[(case, 'job')], seconds[(case, 'shell')]))
        peak = max(rss[case]) / 1024
        bound = 16 + 128 * pairs[case] / MIB
        target = TARGETS.get(case)
        target = f'≤ {target}' if target else ''
        print(f'| {case} | {job:.3f} | {target} | {shell:.3f} | {ratio:.2f} | '
              f'{peak:.1f}{"" if peak <= bound else " (over)"} | {bound:.1f} |')


def main():
    part = sys.argv[1]
    if part == 'throughput':
        throughput(sys.argv[2], sys.argv[3])
    elif part == 'memory':
        memory(sys.argv[2])
    else:
        database(sys.argv[2])


main()
