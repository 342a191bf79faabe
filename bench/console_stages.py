#!/usr/bin/env python3
"""Seconds a stage of the job took, from the time stamps of its console lines.

    console_stages.py read|database CONSOLE
"""
import datetime
import sys

STAGES = {
    'read': ('Reading Nginx Logs in chunks...', 'Nginx logs processed successfully.'),
    'database': ('Data writing in DB...', 'Data write  successfully.'),
}


def stamp(line):
    return datetime.datetime.strptime(line[:23], '%Y-%m-%d %H:%M:%S,%f')


def main():
    first, last = STAGES[sys.argv[1]]
    start = end = None
    with open(sys.argv[2], encoding='utf-8', errors='replace') as console:
        for line in console:
            if line.rstrip('\n').endswith(first):
                start = stamp(line)
            elif line.rstrip('\n').endswith(last):
                end = stamp(line)
    if start is None or end is None:
        sys.exit(f'{sys.argv[2]}: the {sys.argv[1]} stage did not finish')
    print(f'{(end - start).total_seconds():.3f}')


main()
