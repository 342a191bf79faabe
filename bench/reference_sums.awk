# The job's per-(user, feed) sums for the text format, in awk (run with mawk,
# LC_ALL=C, -F'"'). Prints "checkpoint<TAB>time" and then
# "user<TAB>feed.stream<TAB>bytes<TAB>latest" for every pair, latest being the
# ordinal of the pair's latest record.
function valid_time(t,    d, m, y, days) {
    if (t !~ /^[0-9][0-9]\/[A-Za-z][A-Za-z][A-Za-z]\/[0-9][0-9][0-9][0-9]:[0-2][0-9]:[0-5][0-9]:[0-5][0-9] [+-][0-2][0-9][0-5][0-9]$/) return 0
    if (substr(t, 13, 2) > 23 || substr(t, 23, 2) > 23) return 0
    m = index("janfebmaraprmayjunjulaugsepoctnovdec", tolower(substr(t, 4, 3)))
    if (m == 0 || (m - 1) % 3 != 0) return 0
    m = (m - 1) / 3 + 1
    d = substr(t, 1, 2) + 0
    y = substr(t, 8, 4) + 0
    days = substr("312831303130313130313031", 2 * m - 1, 2) + 0
    if (m == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) days = 29
    return d >= 1 && d <= days
}
BEGIN {
    # A whole line of valid UTF-8; only lines with a byte above 0x7F need it.
    utf8 = "^([\001-\177]|[\302-\337][\200-\277]|\340[\240-\277][\200-\277]|[\341-\354\356\357][\200-\277][\200-\277]|\355[\200-\237][\200-\277]|\360[\220-\277][\200-\277][\200-\277]|[\361-\363][\200-\277][\200-\277][\200-\277]|\364[\200-\217][\200-\277][\200-\277])*$"
}
{
    # address " - - [" time "] " "request" " status bytes " "referer" " " "agent"
    if (NF < 7 || $2 == "" || $4 == "" || $5 != " " || $6 == "") next
    if ($1 !~ /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+ - - \[[^]]+\] $/) next
    if ($3 !~ /^ [0-9]+ [0-9]+ $/) next
    if ($0 ~ /[\200-\377]/ && $0 !~ utf8) next
    t = substr($1, index($1, "[") + 1)
    t = substr(t, 1, length(t) - 2)
    if (t != last_t) { last_t = t; last_ok = valid_time(t) }
    if (!last_ok) next
    ++records
    checkpoint = t
    r = $2
    if (substr(r, 1, 19) != "GET /live/segments/" && substr(r, 1, 19) != "PUT /live/segments/") next
    rest = substr(r, 20)
    slash = index(rest, "/")
    if (slash == 0) next
    piece = substr(rest, 1, slash - 1)
    if (length(piece) <= 7 || substr(piece, length(piece) - 6) != ".stream") next
    if (substr(rest, slash, 16) != "/segments_index/") next
    split($3, sb, " ")
    bytes = sb[2]
    if (length(bytes) > 19 || bytes + 0 < 150) next
    feed = substr(piece, 1, index(substr(piece, 2), ".stream")) ".stream"
    if (!match(r, /user_id=[0-9]+/)) next
    key = substr(r, RSTART + 8, RLENGTH - 8) "\t" feed
    sums[key] += bytes
    latest[key] = records
}
END {
    print "checkpoint\t" checkpoint
    for (key in sums) printf "%s\t%.0f\t%d\n", key, sums[key], latest[key]
}
