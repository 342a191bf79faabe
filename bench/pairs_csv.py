#!/usr/bin/env python3
"""The pairs of a generated log as the job writes them, for the sqlite3 shell.

    pairs_csv.py EXPECT > pairs.csv

EXPECT is generate_log's --expect file (user, stored feed, bytes, line of the
pair's latest record). Prints seq,feed_name,user_id,amount in the job's pair
order (users by their latest record, newest first; each user's feeds
likewise), the amount in MiB rounded to five decimals, ties to even.
"""
import sys
from decimal import ROUND_HALF_EVEN, Decimal, getcontext


def main():
    pairs = []
    with open(sys.argv[1]) as f:
        next(f)  # the checkpoint
        for line in f:
            user, feed, size, latest = line.rstrip('\n').split('\t')
            pairs.append((user, feed, int(size), int(latest)))
    user_latest = {}
    for user, _, _, latest in pairs:
        user_latest[user] = max(user_latest.get(user, 0), latest)
    pairs.sort(key=lambda p: (-user_latest[p[0]], -p[3]))
    getcontext().prec = 60  # the quotient exactly, then one rounding
    mebibyte = Decimal(1 << 20)
    for seq, (user, feed, size, _) in enumerate(pairs, 1):
        amount = (Decimal(size) / mebibyte).quantize(Decimal('0.00001'), rounding=ROUND_HALF_EVEN)
        sys.stdout.write(f'{seq},{feed},{user},{amount}\n')


main()
