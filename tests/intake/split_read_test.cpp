// A log read in parts on several threads must give exactly what one pass
// gives: the same records, sums, order, checkpoint, and the same first error.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "accounting/accounting.hpp"
#include "intake/file_read.hpp"
#include "intake/intake.hpp"
#include "intake/line_parser.hpp"
#include "intake/log_time.hpp"
#include "support/test_support.hpp"

namespace {

using intake::LineFormat;
using test_support::TempDir;
using test_support::write_file;

// Everything a run takes from the read; mirrors how the job puts parts together.
struct Result {
    // The first error's text, empty when the read met none; it holds a line number, so comparing
    // it also compares how lines were counted.
    std::string error;
    bool stopped = false;
    std::uint64_t records = 0;
    std::string bandwidth;
    std::string checkpoint;
    // Defaulted, so a field added above is compared without further work; operator<< below has to
    // be extended by hand.
    bool operator==(const Result&) const = default;
};

// GoogleTest prints a failed comparison through this. The bandwidth is cut to 200 characters for
// reading only, so two results can print alike and still differ further on.
std::ostream& operator<<(std::ostream& out, const Result& r) {
    return out << "error '" << r.error << "' stopped " << r.stopped << " records " << r.records << " checkpoint '"
               << r.checkpoint << "' bandwidth " << r.bandwidth.substr(0, 200);
}

// Each part fills a state of its own, so sinks that run on different threads share nothing that
// they write to.
struct PartState {
    accounting::OrgStreamBandwidth sums;
    accounting::RequestScratch scratch;
    std::string latest;
};

// The sink stops the read at a request of "STOP", as the job's does on a
// malformed checkpoint.
intake::RecordSink sink_into(PartState& part, LineFormat format) {
    // The sink keeps a reference to `part`, so the state must stay in place until the read has
    // ended; `format` is copied.
    return [&part, format](const intake::AccessRecord& record, intake::LogInstant) {
        // Taken before the STOP check, so the record that stops the read still sets the
        // checkpoint, while its bytes are not added to the sums.
        part.latest.assign(record.time);
        if (record.request == "STOP") return false;
        accounting::add_request(part.sums, accounting::get_attributes_per_request(record, format, part.scratch));
        return true;
    };
}

// Zero parts picks the overload that takes one sink and no split, which is the result the others
// are measured against. One part still goes through the split overload, so that path is compared
// too.
Result read(const std::string& path, LineFormat format, unsigned parts) {
    // Sized before any sink is made and not resized while one is in use, since a reallocation
    // would leave the sinks' references dangling.
    std::vector<PartState> states(parts);
    intake::ReadOutcome outcome;
    if (parts == 0) {
        states.resize(1);
        outcome = intake::load_nginx_logs(path, format, sink_into(states[0], format));
    } else {
        // at() throws if the reader asks for a part beyond the number requested, where operator[]
        // would write outside the vector.
        outcome = intake::load_nginx_logs(path, format, intake::ReadSplit{parts, 1},
                                          [&](std::size_t i) { return sink_into(states.at(i), format); });
    }
    Result result{outcome.error, outcome.stopped, outcome.records, {}, {}};
    accounting::OrgStreamBandwidth sums;
    // Goes in file order, so the last part that saw a record decides the checkpoint. A part of
    // nothing but odd lines has an empty `latest` and must not wipe the earlier one: "07:20:00"
    // followed by "" stays "07:20:00".
    for (std::size_t i = 0; i < outcome.parts; ++i) {
        accounting::merge_sums(sums, states[i].sums);
        if (!states[i].latest.empty()) result.checkpoint = states[i].latest;
    }
    result.bandwidth = accounting::render_bandwidth(accounting::ordered_pairs(sums));
    return result;
}

// A seeded log with many users and feeds and every kind of line that does
// not fit, with all three line ends; `extra` lines go in at given positions.
std::string make_log(LineFormat format, unsigned seed, std::size_t lines,
                     const std::vector<std::pair<std::size_t, std::string>>& extra = {}) {
    // The same seed gives the same numbers, so a failure can be repeated. All picks draw on this
    // one sequence: adding or removing one changes the rest of the log.
    std::mt19937 random(seed);
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    std::string log;
    // A single cursor walks `extra`, so positions must be ascending and below `lines`; an entry
    // out of order blocks itself and those after it. An extra goes in before the generated line of
    // that index.
    std::size_t next_extra = 0;
    for (std::size_t i = 0; i < lines; ++i) {
        while (next_extra < extra.size() && extra[next_extra].first == i) log += extra[next_extra++].second + "\n";
        const std::string time = "15/Dec/2026:07:" + std::to_string(10 + i / 600 % 50) + ":" +
                                 std::to_string(10 + i / 10 % 50) + " +0000";
        const std::string request = std::string(pick(8) == 0 ? "PUT" : "GET") + " /live/segments/feed" +
                                    std::to_string(pick(40)) + ".stream/segments_index/i.m3u8?user_id=" +
                                    std::to_string(pick(300)) + " HTTP/1.1";
        const std::string bytes = std::to_string(100 + pick(3000));
        std::string line;
        // Five of the fourteen values give odd lines, the other nine a regular one. The odd lines
        // with an address keep the text layout in JSON logs as well.
        switch (pick(14)) {
            case 0: line = ""; break;
            case 1: line = "garbage that fits no format"; break;
            case 2: line = "10.0.0.1 - - [15/Xyz/2026:07:40:02 +0000] \"" + request + "\" 200 500 \"-\" \"ua\""; break;
            case 3: line = "10.0.0.1 - - [" + time + "] \"" + request + "&bad=\xff\" 200 " + bytes + " \"-\" \"ua\""; break;
            case 4: line = "  \t"; break;
            default:
                if (format == LineFormat::text) {
                    line = "10.0.0." + std::to_string(pick(255)) + " - - [" + time + "] \"" + request + "\" 200 " + bytes +
                           " \"-\" \"Mozilla/5.0 " + std::string(pick(300), 'x') + "\"";
                } else {
                    line = "{\"time_local\":\"" + time + "\",\"request\":\"" + request + "\",\"body_bytes_sent\":\"" +
                           bytes + "\",\"http_user_agent\":\"" + std::string(pick(300), 'x') + "\"}";
                }
        }
        // About one line in ten ends in CRLF, one in ten in a lone CR, the rest in LF. An empty
        // line ended by LF right after a lone CR forms a CRLF with it, so the log can hold fewer
        // lines than the loop made.
        const unsigned end = pick(10);
        log += line + (end == 0 ? "\r\n" : end == 1 ? "\r" : "\n");
    }
    return log;
}

// The request goes in unescaped, so it must hold no quote or backslash. The 08:00:00 time is later
// than any that make_log writes, which makes a checkpoint set by a STOP record easy to tell.
std::string json_record(const std::string& request) {
    return "{\"time_local\":\"15/Dec/2026:08:00:00 +0000\",\"request\":\"" + request + "\",\"body_bytes_sent\":\"1\"}";
}

TEST(SplitRead, SameResultsAsOnePass) {
    TempDir dir;
    // This is a JSON object with a time and a size but without a "request" key.
    const std::string not_an_object = R"({"time_local":"15/Dec/2026:08:00:00 +0000","body_bytes_sent":"1"})";
    const struct {
        const char* name;
        LineFormat format;
        std::string content;
    } cases[] = {
        {"text with odd lines and mixed line ends", LineFormat::text, make_log(LineFormat::text, 1, 4000)},
        {"JSON with odd lines and mixed line ends", LineFormat::json, make_log(LineFormat::json, 2, 4000)},
        {"CRLF only", LineFormat::text, [] {
             std::string log = make_log(LineFormat::text, 3, 2000);
             std::string crlf;
             // Dropping each CR and widening each LF turns CRLF and LF alike into CRLF. A lone CR
             // disappears, which joins its line to the next.
             for (char c : log) crlf += c == '\n' ? std::string("\r\n") : c == '\r' ? std::string() : std::string(1, c);
             return crlf;
         }()},
        {"lone CR only: one part", LineFormat::json, [] {
             std::string log = make_log(LineFormat::json, 4, 500);
             // A CRLF becomes two CRs, so no LF is left anywhere in the log.
             for (char& c : log) c = c == '\n' ? '\r' : c;
             return log;
         }()},
        {"no final line end", LineFormat::text, make_log(LineFormat::text, 5, 1000) + "10.0.0.1 - - [15/Dec/2026:09:00:00 +0000] \"GET /live/segments/last.stream/segments_index/i?user_id=9 HTTP/1.1\" 200 999 \"-\" \"ua\""},
        {"invalid JSON object in the middle", LineFormat::json,
         make_log(LineFormat::json, 6, 3000, {{1700, not_an_object}})},
        {"the first of two invalid objects wins", LineFormat::json,
         make_log(LineFormat::json, 7, 3000, {{400, not_an_object}, {2600, "[1, 2]"}})},
        {"a stop before an invalid object", LineFormat::json,
         make_log(LineFormat::json, 8, 3000, {{1200, json_record("STOP")}, {2500, not_an_object}})},
        {"an invalid object before a stop", LineFormat::json,
         make_log(LineFormat::json, 9, 3000, {{1200, not_an_object}, {2500, json_record("STOP")}})},
        {"a few lines, more parts than lines", LineFormat::text, make_log(LineFormat::text, 10, 3)},
        {"empty", LineFormat::text, ""},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("access.log");
        write_file(path, c.content);
        const Result serial = read(path, c.format, 0);
        for (const unsigned parts : {1u, 2u, 3u, 8u}) {
            EXPECT_EQ(read(path, c.format, parts), serial) << c.name << ", " << parts << " parts";
        }
    }
}

// The cases above must really have been split, and an error's line number
// must count the lines of the parts before it.
TEST(SplitRead, ErrorLineCountsEarlierParts) {
    TempDir dir;
    const std::string path = dir.file("access.log");
    std::string log;
    for (int i = 0; i < 999; ++i) log += json_record("GET /x") + (i % 2 ? "\r\n" : "\n");
    log += "[]\n" + json_record("GET /y") + "\n";
    write_file(path, log);
    std::vector<std::size_t> parts_called;
    const intake::ReadOutcome outcome =
        intake::load_nginx_logs(path, LineFormat::json, intake::ReadSplit{4, 1}, [&](std::size_t i) {
            // Appends without a lock, so the test needs the sinks to be requested one at a time,
            // whatever threads later run them.
            parts_called.push_back(i);
            return intake::RecordSink([](const intake::AccessRecord&, intake::LogInstant) { return true; });
        });
    EXPECT_EQ(parts_called.size(), 4u);
    EXPECT_EQ(outcome.parts, 4u);
    EXPECT_EQ(outcome.records, 999u);
    // Counted from the start of its own part, the bad line would have a lower number; 1000 comes
    // out only when the lines of the earlier parts are added.
    EXPECT_NE(outcome.error.find("line 1000 of '" + path + "'"), std::string::npos) << outcome.error;
}

}  // namespace
