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
# The leading digits of the first query parameter named exactly user_id
# whose value starts with one; empty when there is none.
function user_of(r,    q, n, i, parameters, digits) {
    q = index(r, "?")
    if (q == 0) return ""
    r = substr(r, q + 1)
    if (index(r, " ")) r = substr(r, 1, index(r, " ") - 1)
    n = split(r, parameters, "&")
    for (i = 1; i <= n; i++) {
        if (substr(parameters[i], 1, 8) != "user_id=") continue
        if (match(substr(parameters[i], 9), /^[0-9]+/)) return substr(parameters[i], 9, RLENGTH)
    }
    return ""
}
# Bytes that are not UTF-8 are kept as they are, where the job shows U+FFFD:
# a feed or user holding them would differ. Generated logs are ASCII.
{
    # address " - " user " [" time "] " "request" " status bytes " "referer" " " "agent"
    if (NF < 7 || $5 != " ") next
    if ($1 !~ /^[^ ]+ - .+ \[.+\] $/) next
    if ($3 !~ /^ [0-9]+ [0-9]+ $/) next
    # The time follows the last " [" before the request's quote.
    last = 0
    while ((i = index(substr($1, last + 1), " [")) > 0) last += i
    if (last <= index($1, " - ") + 3) next
    t = substr($1, last + 2, length($1) - last - 3)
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
    user = user_of(r)
    if (user == "") next
    key = user "\t" feed
    sums[key] += bytes
    latest[key] = records
}
END {
    print "checkpoint\t" checkpoint
    for (key in sums) printf "%s\t%.0f\t%d\n", key, sums[key], latest[key]
}
