# A mawk pass over JSON lines making the same sums as reference_sums.awk
# makes over text lines (run with mawk, LC_ALL=C, -F'"'), for timing beside
# the job. It reads the members of lines in nginx's own shape only
# ({"key":"value",...}, no escapes); a line written otherwise (spaces between
# the tokens, a number for body_bytes_sent) is skipped, where the job reads
# it, so its sums are not checked against the job's.
function valid_time(t) {
    return t ~ /^[0-9][0-9]\/[A-Za-z][A-Za-z][A-Za-z]\/[0-9][0-9][0-9][0-9]:[0-2][0-9]:[0-5][0-9]:[0-5][0-9] [+-][0-2][0-9][0-5][0-9]$/
}
function user_of(r,    q, n, i, parameters) {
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
{
    # {"key":"value","key":"value"}: keys at $2, $6, ..., their values two fields on.
    t = r = bytes = ""
    for (i = 2; i < NF; i += 4) {
        if ($i == "time_local") t = $(i + 2)
        else if ($i == "request") r = $(i + 2)
        else if ($i == "body_bytes_sent") bytes = $(i + 2)
    }
    if (t == "" || r == "" || bytes !~ /^[0-9]+$/) next
    if (t != last_t) { last_t = t; last_ok = valid_time(t) }
    if (!last_ok) next
    ++records
    checkpoint = t
    if (substr(r, 1, 19) != "GET /live/segments/" && substr(r, 1, 19) != "PUT /live/segments/") next
    rest = substr(r, 20)
    slash = index(rest, "/")
    if (slash == 0) next
    piece = substr(rest, 1, slash - 1)
    if (length(piece) <= 7 || substr(piece, length(piece) - 6) != ".stream") next
    if (substr(rest, slash, 16) != "/segments_index/") next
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
