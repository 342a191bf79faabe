// Makes a seeded access log that looks like a busy streaming host's, in the
// text or the JSON-lines format, fast enough to write a GiB in seconds. It
// also writes what the job must find in it (per-pair sums, the order of the
// pairs and the checkpoint), and can write rows for a large consumption
// table, so that the benchmark script can check every implementation against
// the same expectations.
//
//   generate_log --format text|json --size BYTES [--seed N] [--pairs N]
//                [--expect FILE] OUTPUT
//   generate_log --table-csv FILE --rows N --today-rows N --today YYYY-MM-DD
//                [--seed N] [--pairs N]
//
// The (user, feed) pairs come from a fixed universe of 2,000 users and 200
// feeds; --pairs picks how many of those pairs the traffic uses. Half of the
// segment-index requests walk through every pair in a scrambled order, so a
// log of 2 * pairs such requests has met every pair; the other half pick a
// pair at random.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t USERS = 2000;
constexpr std::uint32_t FEEDS = 200;

// splitmix64: tiny, fast and good enough to shape traffic.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // In [0, bound).
    std::uint64_t below(std::uint64_t bound) {
        __extension__ typedef unsigned __int128 Wide;
        return static_cast<std::uint64_t>((static_cast<Wide>(next()) * bound) >> 64);
    }
    std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + below(high - low + 1); }
};

std::string user_id(std::uint32_t user) { return std::to_string(100 + user * 37); }

std::string feed_name(std::uint32_t feed) {
    static constexpr const char* WORDS[] = {"cam", "studio", "lobby", "stage", "arena", "news", "match", "class"};
    return WORDS[feed % 8] + std::to_string(feed);
}

// Pair p belongs to user p % USERS; a user's feeds are spread over the feed
// list with a step coprime to its length, so no pair repeats.
struct PairUniverse {
    std::uint32_t pairs;
    std::uint32_t walk_step;  // coprime to `pairs`: walking by it meets every pair once per round
    std::uint32_t user(std::uint32_t pair) const { return pair % USERS; }
    std::uint32_t feed(std::uint32_t pair) const {
        const std::uint32_t u = user(pair);
        return (u * 13 + (pair / USERS) * 7) % FEEDS;  // 7 is coprime to 200
    }
};

PairUniverse make_universe(std::uint32_t pairs) {
    std::uint32_t step = 1000003 % pairs;
    while (step == 0 || std::gcd(step, pairs) != 1) ++step;
    return {pairs, step};
}

// Output through one large buffer; formatting by hand keeps the generator
// far faster than the programs it feeds.
struct Output {
    std::FILE* file;
    std::vector<char> buffer = std::vector<char>(8u << 20);
    std::size_t used = 0;
    std::uint64_t written = 0;

    void flush() {
        if (used > 0 && std::fwrite(buffer.data(), 1, used, file) != used) {
            std::perror("write");
            std::exit(1);
        }
        written += used;
        used = 0;
    }
    void put(std::string_view text) {
        if (used + text.size() > buffer.size()) flush();
        std::memcpy(buffer.data() + used, text.data(), text.size());
        used += text.size();
    }
    void put(char c) {
        if (used == buffer.size()) flush();
        buffer[used++] = c;
    }
    void number(std::uint64_t value) {
        char digits[24];
        char* end = digits + sizeof digits;
        char* p = end;
        do {
            *--p = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        put(std::string_view(p, static_cast<std::size_t>(end - p)));
    }
    std::uint64_t size() const { return written + used; }
};

// "dd/Mon/yyyy:HH:MM:SS +0000" for a Unix time, in UTC.
std::string time_text(std::int64_t unix_seconds, bool lower_month = false, bool bad_month = false) {
    using namespace std::chrono;
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_seconds instant{seconds{unix_seconds}};
    const sys_days day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss clock{instant - day};
    std::string month = MONTHS[static_cast<unsigned>(date.month()) - 1];
    if (lower_month) month[0] = static_cast<char>(month[0] - 'A' + 'a');
    if (bad_month) month = "Foo";
    char text[40];
    std::snprintf(text, sizeof text, "%02u/%s/%04d:%02d:%02d:%02d +0000", static_cast<unsigned>(date.day()),
                  month.c_str(), static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return text;
}

constexpr const char* USER_AGENTS[] = {
    "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36",
    "ExoPlayerLib/2.19.1",
    "AppleCoreMedia/1.0.0.21F90 (iPhone; U; CPU OS 17_5 like Mac OS X; en_us)",
    "uploader/2.1",
    "curl/8.5.0",
};

// One line's parts before they are written in either format.
struct Line {
    std::string_view time;
    std::string address;
    std::string request;
    unsigned status = 200;
    std::uint64_t bytes = 0;
    std::string_view referer = "-";
    std::string_view user_agent;
};

void write_text(Output& out, const Line& line) {
    out.put(line.address);
    out.put(" - - [");
    out.put(line.time);
    out.put("] \"");
    out.put(line.request);
    out.put("\" ");
    out.number(line.status);
    out.put(' ');
    out.number(line.bytes);
    out.put(" \"");
    out.put(line.referer);
    out.put("\" \"");
    out.put(line.user_agent);
    out.put("\"\n");
}

// As nginx writes it with escape=json: every value a string.
void write_json(Output& out, const Line& line) {
    out.put("{\"time_local\":\"");
    out.put(line.time);
    out.put("\",\"remote_addr\":\"");
    out.put(line.address);
    out.put("\",\"request\":\"");
    out.put(line.request);
    out.put("\",\"status\":\"");
    out.number(line.status);
    out.put("\",\"body_bytes_sent\":\"");
    out.number(line.bytes);
    out.put("\",\"http_referer\":\"");
    out.put(line.referer);
    out.put("\",\"http_user_agent\":\"");
    out.put(line.user_agent);
    out.put("\"}\n");
}

struct PairState {
    std::uint64_t bytes = 0;
    std::uint64_t latest = 0;  // line ordinal + 1 of the pair's latest accounted line; 0: none
};

struct Options {
    bool json = false;
    std::uint64_t size = 0;
    std::uint64_t seed = 1;
    std::uint32_t pairs = 270000;
    std::string output, expect;
    std::string table_csv, today;
    std::uint64_t rows = 0, today_rows = 0;
};

[[noreturn]] void usage() {
    std::fputs("usage: generate_log --format text|json --size BYTES [--seed N] [--pairs N] [--expect FILE] OUTPUT\n"
               "       generate_log --table-csv FILE --rows N --today-rows N --today YYYY-MM-DD [--seed N] [--pairs N]\n",
               stderr);
    std::exit(2);
}

std::uint64_t parse_size(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    std::uint64_t unit = 1;
    if (*end == 'k' || *end == 'K') unit = 1ull << 10;
    if (*end == 'M') unit = 1ull << 20;
    if (*end == 'G') unit = 1ull << 30;
    if (*end == 'm') unit = 1000ull * 1000;
    if (*end == 'g') unit = 1000ull * 1000 * 1000;
    return static_cast<std::uint64_t>(value * static_cast<double>(unit));
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (arg == "--format") {
            const std::string_view format = value();
            if (format != "text" && format != "json") usage();
            options.json = format == "json";
        } else if (arg == "--size") {
            options.size = parse_size(value());
        } else if (arg == "--seed") {
            options.seed = std::strtoull(value(), nullptr, 10);
        } else if (arg == "--pairs") {
            options.pairs = static_cast<std::uint32_t>(std::strtoul(value(), nullptr, 10));
        } else if (arg == "--expect") {
            options.expect = value();
        } else if (arg == "--table-csv") {
            options.table_csv = value();
        } else if (arg == "--rows") {
            options.rows = std::strtoull(value(), nullptr, 10);
        } else if (arg == "--today-rows") {
            options.today_rows = std::strtoull(value(), nullptr, 10);
        } else if (arg == "--today") {
            options.today = value();
        } else if (!arg.starts_with("--") && options.output.empty()) {
            options.output = arg;
        } else {
            usage();
        }
    }
    if (options.pairs == 0 || options.pairs > USERS * FEEDS) usage();
    return options;
}

// Rows for a consumption table: `today_rows` rows dated today for the first
// pairs of the traffic's walk (so that a run updates those and inserts the
// rest), the others for earlier days and any pair of the whole universe.
int write_table(const Options& options) {
    std::FILE* file = std::fopen(options.table_csv.c_str(), "w");
    if (!file || options.today.empty()) usage();
    Output out{file};
    Random random{options.seed ^ 0x5EEDull};
    const PairUniverse universe = make_universe(options.pairs);
    for (std::uint64_t row = 0; row < options.rows; ++row) {
        std::uint32_t user, feed;
        std::string date;
        if (row < options.today_rows) {
            const auto pair = static_cast<std::uint32_t>((row * universe.walk_step) % universe.pairs);
            user = universe.user(pair);
            feed = universe.feed(pair);
            date = options.today;
        } else {
            user = static_cast<std::uint32_t>(random.below(USERS));
            feed = static_cast<std::uint32_t>(random.below(FEEDS));
            // Days of an earlier year: never today.
            date = "2025-" + std::to_string(101 + random.below(12)).substr(1) + "-" +
                   std::to_string(101 + random.below(28)).substr(1);
        }
        out.put(feed_name(feed));
        out.put(".stream,");
        out.put(user_id(user));
        out.put(',');
        out.put(date);
        out.put(",0.0,");
        out.number(random.below(100000));
        out.put(".5,0.0\n");
    }
    out.flush();
    std::fclose(file);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (!options.table_csv.empty()) return write_table(options);
    if (options.output.empty() || options.size == 0) usage();

    std::FILE* file = std::fopen(options.output.c_str(), "w");
    if (!file) {
        std::perror(options.output.c_str());
        return 1;
    }
    Output out{file};
    Random random{options.seed};
    const PairUniverse universe = make_universe(options.pairs);
    std::vector<std::string> user_ids(USERS), feeds(FEEDS);
    for (std::uint32_t u = 0; u < USERS; ++u) user_ids[u] = user_id(u);
    for (std::uint32_t f = 0; f < FEEDS; ++f) feeds[f] = feed_name(f);
    std::vector<PairState> expected(universe.pairs);

    // 14 Dec 2026 00:00:00 UTC; about 150 lines share each second.
    std::int64_t now = 1797206400;
    std::string now_text = time_text(now);
    std::string last_record_time;
    std::uint64_t walk = 0;
    Line line;
    std::string lower_time, bad_time;  // odd lines' stamps; the line's time may point here
    std::string referer;

    for (std::uint64_t ordinal = 1; out.size() < options.size; ++ordinal) {
        if (random.below(150) == 0) now_text = time_text(++now);
        line.time = now_text;
        line.address = "10." + std::to_string(random.below(256)) + "." + std::to_string(random.below(256)) + "." +
                       std::to_string(1 + random.below(254));
        line.referer = "-";
        line.user_agent = USER_AGENTS[random.below(5)];
        const std::uint64_t kind = random.below(1000);
        const std::uint64_t what = random.below(100);
        // Half of the counted segment-index requests walk through the pairs.
        const bool walking = kind < 998 && what < 60 && random.below(2) == 0;
        const auto pair = static_cast<std::uint32_t>(
            walking ? (walk++ * universe.walk_step) % universe.pairs : random.below(universe.pairs));
        const std::string& user = user_ids[universe.user(pair)];
        const std::string& feed = feeds[universe.feed(pair)];
        bool accounted = false;  // the line adds to its pair's sum
        bool record = true;      // the line fits the format and has a valid time stamp

        if (kind < 998) {
            // Ordinary traffic.
            if (what < 60) {
                // The player's segment index, fetched every few seconds.
                const bool put = random.below(100) < 8;
                line.request = std::string(put ? "PUT" : "GET") + " /live/segments/" + feed +
                               ".stream/segments_index/index.m3u8?";
                if (random.below(5) == 0) {
                    line.request += "token=" + std::to_string(random.next() % 1000000007) + "&user_id=" + user;
                } else {
                    line.request += "user_id=" + user;
                }
                line.request += " HTTP/1.1";
                line.status = put ? 201 : 200;
                if (!walking && random.below(12) == 0) {
                    line.bytes = random.below(150);  // too small to account
                } else {
                    line.bytes = put ? random.between(400, 6000) : random.between(150, 2600);
                    accounted = true;
                }
                if (put) line.user_agent = "uploader/2.1";
            } else if (what < 80) {
                line.request = "GET /live/segments/" + feed + ".stream/" + std::to_string(random.below(100000)) +
                               ".ts?user_id=" + user + " HTTP/1.1";
                line.bytes = random.between(200000, 2000000);
                referer = "https://player.example/watch/" + feed;
                line.referer = referer;
            } else if (what < 85) {
                line.request = "HEAD /live/segments/" + feed + ".stream/segments_index/index.m3u8?user_id=" + user +
                               " HTTP/1.1";
                line.bytes = 0;
            } else if (what < 90) {
                line.request = "POST /api/v1/heartbeat?user_id=" + user + " HTTP/1.1";
                line.status = 204;
                line.bytes = 0;
            } else if (what < 95) {
                line.request = "GET /watch/" + feed + " HTTP/2.0";
                line.bytes = random.between(2000, 40000);
            } else if (what < 98) {
                line.request = "GET /favicon.ico HTTP/1.1";
                line.status = 404;
                line.bytes = 153;
            } else {
                line.request = "OPTIONS /live/segments/" + feed + ".stream/segments_index/index.m3u8 HTTP/1.1";
                line.bytes = 0;
            }
            if (options.json) {
                write_json(out, line);
            } else {
                write_text(out, line);
            }
        } else {
            // A few odd lines, each of a kind a real log shows now and then.
            const std::string segment = "GET /live/segments/" + feed + ".stream/segments_index/index.m3u8?user_id=" + user;
            const std::uint64_t bytes = random.between(150, 2600);
            lower_time = time_text(now, true);
            bad_time = time_text(now, false, true);
            const std::uint64_t odd = random.below(10);
            line.request = segment + " HTTP/1.1";
            line.bytes = bytes;
            line.status = 200;
            record = false;
            if (!options.json) {
                switch (odd) {
                    case 0: out.put("\n"); break;
                    case 1: out.put("-- MARK --\n"); break;
                    case 2:  // an IPv6 client: counted
                        out.put("::1 - - [" + now_text + "] \"" + line.request + "\" 200 500 \"-\" \"curl/8.5.0\"\n");
                        line.bytes = 500;
                        record = accounted = true;
                        break;
                    case 3:  // a user of Basic authentication: counted
                        out.put(line.address + " - alice [" + now_text + "] \"" + line.request + "\" 200 500 \"-\" \"ua\"\n");
                        line.bytes = 500;
                        record = accounted = true;
                        break;
                    case 4: line.time = bad_time; write_text(out, line); break;
                    case 5:  // a byte that is not UTF-8, repaired: counted
                        line.request = segment + "&x=\xff HTTP/1.1";
                        write_text(out, line);
                        record = accounted = true;
                        break;
                    case 6: out.put(line.address + " - - [" + now_text + "] \"" + line.request + "\" 200 "); out.put('\n'); break;
                    case 7:  // a user name holding " [": counted
                        out.put(line.address + " - - [X [" + now_text + "] \"" + line.request + "\" 200 500 \"-\" \"ua\"\n");
                        line.bytes = 500;
                        record = accounted = true;
                        break;
                    case 8:  // a valid stamp in lower case: counted, and the checkpoint keeps its spelling
                        line.time = lower_time;
                        write_text(out, line);
                        record = accounted = true;
                        break;
                    default:  // valid UTF-8 beyond ASCII: counted
                        line.user_agent = "Lecteur vid\xc3\xa9o/1.0 (\xe2\x9c\x93)";
                        write_text(out, line);
                        record = accounted = true;
                        break;
                }
            } else {
                const std::string time_member = "{\"time_local\":\"" + now_text + "\",";
                switch (odd) {
                    case 0: out.put("\n"); break;
                    case 1: out.put(line.address + " - - [" + now_text + "] \"" + line.request + "\" 200 500 \"-\" \"ua\"\n"); break;
                    case 2: out.put(time_member + "\"request\":\"" + line.request + "\",\"body_by\n"); break;
                    case 3:  // a byte that is not UTF-8, repaired: counted
                        out.put(time_member + "\"request\":\"" + segment + "&x=\xc3 HTTP/1.1\",\"body_bytes_sent\":\"500\"}\n");
                        line.bytes = 500;
                        record = accounted = true;
                        break;
                    case 4:  // a request with escapes: counted
                        out.put(time_member + "\"request\":\"" + segment + "&q=\\\"caf\\u00e9\\\" HTTP/1.1\",\"body_bytes_sent\":\"");
                        out.number(bytes);
                        out.put("\"}\n");
                        record = accounted = true;
                        break;
                    case 5:  // an integer byte count, members reordered, spaces: counted
                        out.put("  { \"body_bytes_sent\" : ");
                        out.number(bytes);
                        out.put(" , \"request\" : \"" + line.request + "\" , \"time_local\" : \"" + now_text + "\" }  \n");
                        record = accounted = true;
                        break;
                    case 6: line.time = bad_time; write_json(out, line); break;
                    case 7:  // a byte count that is no number: a record, but not counted
                        out.put(time_member + "\"request\":\"" + line.request + "\",\"body_bytes_sent\":\"-\"}\n");
                        record = true;
                        break;
                    case 8:
                        line.time = lower_time;
                        write_json(out, line);
                        record = accounted = true;
                        break;
                    default:
                        line.user_agent = "Lecteur vid\\u00e9o/1.0 (\xe2\x9c\x93)";
                        write_json(out, line);
                        record = accounted = true;
                        break;
                }
            }
        }
        if (record) last_record_time = line.time;
        if (accounted) {
            expected[pair].bytes += line.bytes;
            expected[pair].latest = ordinal;
        }
        line.time = {};
    }
    out.flush();
    if (std::fclose(file) != 0) {
        std::perror(options.output.c_str());
        return 1;
    }

    if (!options.expect.empty()) {
        std::FILE* expect = std::fopen(options.expect.c_str(), "w");
        if (!expect) {
            std::perror(options.expect.c_str());
            return 1;
        }
        Output e{expect};
        e.put("checkpoint\t");
        e.put(last_record_time);
        e.put('\n');
        for (std::uint32_t p = 0; p < universe.pairs; ++p) {
            if (expected[p].latest == 0) continue;
            e.put(user_ids[universe.user(p)]);
            e.put('\t');
            e.put(feeds[universe.feed(p)]);
            e.put(".stream\t");
            e.number(expected[p].bytes);
            e.put('\t');
            e.number(expected[p].latest);
            e.put('\n');
        }
        e.flush();
        std::fclose(expect);
    }
    return 0;
}
