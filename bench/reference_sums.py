#!/usr/bin/env python3
"""The job's per-(user, feed) sums done the straightforward way, for comparison:
one regular-expression match (text) or one json.loads (JSON lines) per line.

    reference_sums.py [--json] LOG

Prints "checkpoint<TAB>time" and then "user<TAB>feed.stream<TAB>bytes<TAB>latest"
for every pair, latest being the ordinal of the pair's latest record.
"""
import calendar
import json
import re
import sys

# address, remote user (anything but a quote), the time after the last " ["
# before the request's quote, request, status, bytes, referer, agent.
TEXT_LINE = re.compile(r'[^ ]+ - [^"]+ \[([^"]*)\] "([^"]*)" (\d+) (\d+) "[^"]*" "[^"]*"')
TIME = re.compile(r'(\d\d)/([A-Za-z]{3})/(\d{4}):(\d\d):(\d\d):(\d\d) [+-](\d\d)(\d\d)\Z')
MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec']
SEGMENT = re.compile(r'(?:GET|PUT) /live/segments/([^/]*)/segments_index/')


def user_of(request):
    """Leading digits of the first query parameter named exactly user_id whose value starts with one."""
    if '?' not in request:
        return None
    for parameter in request.split('?', 1)[1].split(' ', 1)[0].split('&'):
        name, sep, value = parameter.partition('=')
        digits = re.match(r'[0-9]+', value) if sep and name == 'user_id' else None
        if digits:
            return digits.group(0)
    return None


def valid_time(text):
    m = TIME.match(text)
    if not m:
        return False
    day, month, year, hour, minute, second, off_h, off_m = m.groups()
    month = month.lower()
    if month not in MONTHS:
        return False
    if int(hour) > 23 or int(minute) > 59 or int(second) > 59 or int(off_h) > 23 or int(off_m) > 59:
        return False
    return 1 <= int(day) <= calendar.monthrange(int(year), MONTHS.index(month) + 1)[1]


def main():
    args = sys.argv[1:]
    as_json = args[:1] == ['--json']
    path = args[-1]
    sums = {}
    latest = {}
    checkpoint = ''
    last_time, last_valid = None, False
    ordinal = 0
    with open(path, 'rb') as log:
        for number, raw in enumerate(log, 1):
            # Bytes that are not UTF-8 become U+FFFD, one per maximal invalid subsequence.
            line = raw.strip().decode('utf-8', 'replace')
            if as_json:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(record, dict):
                    sys.exit(f'line {number} is not a JSON object')
                time, request, body = record.get('time_local'), record.get('request'), record.get('body_bytes_sent')
                body_ok = isinstance(body, str) or (isinstance(body, int) and not isinstance(body, bool) and body >= 0)
                if not isinstance(time, str) or not isinstance(request, str) or not body_ok:
                    sys.exit(f'line {number} is not a JSON object with the three members')
                body = str(body)
            else:
                m = TEXT_LINE.match(line)
                if not m:
                    continue
                time, request, body = m.group(1), m.group(2), m.group(4)
            if time != last_time:
                last_time, last_valid = time, valid_time(time)
            if not last_valid:
                continue
            ordinal += 1
            checkpoint = time
            s = SEGMENT.match(request)
            if not s or not body.isascii() or not body.isdigit() or len(body) > 19:
                continue
            piece = s.group(1)
            bytes_sent = int(body)
            if bytes_sent < 150 or bytes_sent > 2**63 - 1 or len(piece) <= 7 or not piece.endswith('.stream'):
                continue
            user = user_of(request)
            if not user:
                continue
            key = (user, piece[:piece.find('.stream', 1)] + '.stream')
            sums[key] = sums.get(key, 0) + bytes_sent
            latest[key] = ordinal
    out = [f'checkpoint\t{checkpoint}']
    out += [f'{user}\t{feed}\t{total}\t{latest[(user, feed)]}' for (user, feed), total in sums.items()]
    print('\n'.join(out))


main()
