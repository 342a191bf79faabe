/*
 * Checks the reading of nginx access logs on two levels. On the lower one, parse sends a single
 * line through parse_log_line on each vector path, with and without the quotes found beforehand,
 * so a line in a table is tested for agreement between these ways as well as for its fields. On
 * the upper one, read_all sends a file through load_nginx_logs, which splits it into lines, drops
 * those that do not fit and hands the records to a sink. A verdict of no_fit means a skipped line,
 * while invalid makes the whole read fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/file_read.hpp"
#include "intake/intake.hpp"
#include "intake/line_parser.hpp"
#include "intake/line_reader.hpp"
#include "intake/log_time.hpp"
#include "support/test_support.hpp"
#include "support/vector_paths.hpp"

namespace {

using intake::LineFormat;
using intake::LineVerdict;
using test_support::TempDir;
using test_support::write_file;

// Some cases below are built to the length of this stamp, 26 bytes, so a stamp of another length
// would take away their point.
constexpr const char* TIME = "15/Dec/2026:07:40:02 +0000";
const std::string GOOD_TEXT = std::string("127.0.0.1 - - [") + TIME +
                              "] \"GET /live/segments/cam7.stream/segments_index/i.m3u8?user_id=42 HTTP/1.1\" "
                              "200 1048576 \"-\" \"Mozilla/5.0\"";

// Holds copies of the record's fields, which stay good after the parser and the padded line in
// parse_with are gone. The strings are empty unless the verdict is record.
struct Parsed {
    LineVerdict verdict;
    std::string time, request, bytes;
};

Parsed parse_with(LineFormat format, const std::string& line, bool with_quotes,
                  intake::VectorPath path = intake::VectorPath::scalar) {
    auto parser = intake::make_line_parser(format, path);
    // Zero bytes stand behind the line but outside the view: code that loads whole blocks reads
    // past the end of a line and needs memory there. The view keeps the line's own size, so the
    // padding is not taken for text.
    std::string padded = line + std::string(intake::LINE_PADDING, '\0');
    const std::string_view text(padded.data(), line.size());
    // Worked out in both modes but handed over only with with_quotes; a null pointer leaves the
    // parser to look for the quotes itself.
    const intake::LineQuotes quotes = intake::line_quotes_of(text);
    intake::AccessRecord record;
    const LineVerdict verdict = intake::parse_log_line(*parser, text, record, false, with_quotes ? &quotes : nullptr);
    // Only a record's fields are copied, so two runs that turn a line down compare equal whatever
    // they left in `record`.
    if (verdict != LineVerdict::record) return {verdict, {}, {}, {}};
    return {verdict, std::string(record.time), std::string(record.request), std::string(record.body_bytes_sent)};
}

// A text line is parsed from the quotes the reader found in it, or by
// looking for them itself, on every vector path: all must give what the
// plain path gives without the quotes.
Parsed parse(LineFormat format, const std::string& line) {
    // The reference for the other runs: the scalar path, which is the default of parse_with,
    // without quotes.
    const Parsed parsed = parse_with(format, line, false);
    for (const intake::VectorPath path : available_vector_paths()) {
        for (const bool with_quotes : {false, true}) {
            const Parsed other = parse_with(format, line, with_quotes, path);
            const std::string how = std::string(intake::vector_path_name(path)) + (with_quotes ? ", quotes" : "");
            // These have to be EXPECT: gtest's ASSERT macros return without a value, which does
            // not compile in a function that returns Parsed.
            EXPECT_EQ(other.verdict, parsed.verdict) << line << ", " << how;
            EXPECT_EQ(other.time, parsed.time) << line << ", " << how;
            EXPECT_EQ(other.request, parsed.request) << line << ", " << how;
            EXPECT_EQ(other.bytes, parsed.bytes) << line << ", " << how;
        }
    }
    return parsed;
}

TEST(TextLine, Cases) {
    // The time opens at the last " [" before the "] " in front of the request, since a user name
    // may hold brackets of its own: "a [01/Jan/2030:00:00:00 +0000] b [t]" gives the time "t". A
    // '[' without a space before it opens nothing and stays in the time.
    const struct {
        const char* name;
        std::string line;
        // False stands for the verdict no_fit, not for invalid.
        bool fits;
        // This and the next two stay null in the rows that do not fit, which the loop leaves
        // before it compares fields.
        const char* time = nullptr;
        const char* request = nullptr;
        const char* bytes = nullptr;
    } cases[] = {
        {"combined line", GOOD_TEXT, true, TIME,
         "GET /live/segments/cam7.stream/segments_index/i.m3u8?user_id=42 HTTP/1.1", "1048576"},
        {"extra fields after the user agent",
         "1.2.3.4 - - [t x] \"r\" 200 5 \"ref\" \"ua\" \"extra\" 0.003", true, "t x", "r", "5"},
        {"no range test on the address", "999.0.0.01 - - [t] \"r\" 1 2 \"a\" \"b\"", true, "t", "r", "2"},
        {"user agent closes the match", "1.2.3.4 - - [t] \"r\" 1 2 \"a\" \"b\"garbage", true, "t", "r", "2"},
        {"IPv6 client", "2001:db8::1 - - [t] \"r\" 1 2 \"a\" \"b\"", true, "t", "r", "2"},
        {"an address of 16 bytes", "2001:db8:0:0:0:1 - - [t] \"r\" 1 2 \"a\" \"b\"", true, "t", "r", "2"},
        {"an address longer than a block of 16",
         "2001:0db8:0000:0000:0000:ff00:0042:8329 - - [t] \"r\" 1 2 \"a\" \"b\"", true, "t", "r", "2"},
        {"no space before the first quote, within 16 bytes", "1.2.3.4\"r\" 1 2 \"a\" \"b\"", false},
        {"no space before the first quote, past 16 bytes", "1.2.3.4.5.6.7.8.9.0\"r\" 1 2 \"a\" \"b\"", false},
        {"unix socket client", "unix: - - [t] \"r\" 1 2 \"a\" \"b\"", true, "t", "r", "2"},
        {"Basic-auth user", "1.2.3.4 - bob [t] \"r\" 1 2 \"a\" \"b\"", true, "t", "r", "2"},
        {"user name holding \" [\" and \"] \"",
         "1.2.3.4 - a [01/Jan/2030:00:00:00 +0000] b [t] \"r\" 1 2 \"a\" \"b\"", true, "t", "r", "2"},
        {"user name that is a bracket", "1.2.3.4 - [ [t] \"r\" 1 2 \"a\" \"b\"", true, "t", "r", "2"},
        {"user name holding \" [\" before a usual stamp",
         std::string("1.2.3.4 - a [b [") + TIME + "] \"r\" 1 2 \"a\" \"b\"", true, TIME, "r", "2"},
        {"a stamp's length holding \" [\": the last one opens the time",
         "1.2.3.4 - - [aaaaaaaaaa [bbbbbbbbbbbbbb] \"r\" 1 2 \"a\" \"b\"", true, "bbbbbbbbbbbbbb", "r", "2"},
        {"a stamp's length holding a '[' alone",
         "1.2.3.4 - - [aaaaaaaaaaa[bbbbbbbbbbbbbb] \"r\" 1 2 \"a\" \"b\"", true, "aaaaaaaaaaa[bbbbbbbbbbbbbb", "r", "2"},
        {"empty request", "1.2.3.4 - - [t] \"\" 400 2 \"a\" \"b\"", true, "t", "", "2"},
        {"empty referer", "1.2.3.4 - - [t] \"r\" 1 2 \"\" \"b\"", true, "t", "r", "2"},
        {"empty user agent", "1.2.3.4 - - [t] \"r\" 1 2 \"a\" \"\"", true, "t", "r", "2"},
        {"escaped bytes in the user agent", "1.2.3.4 - - [t] \"r\" 1 2 \"a\" \"x\\x22y\\xFF\"", true, "t", "r", "2"},
        {"empty user", "1.2.3.4 -  [t] \"r\" 1 2 \"a\" \"b\"", false},
        {"identity set", "1.2.3.4 x - [t] \"r\" 1 2 \"a\" \"b\"", false},
        {"no address", " - - [t] \"r\" 1 2 \"a\" \"b\"", false},
        {"empty time", "1.2.3.4 - - [] \"r\" 1 2 \"a\" \"b\"", false},
        {"no space before the time", "1.2.3.4 - -[t] \"r\" 1 2 \"a\" \"b\"", false},
        {"no space after the time", "1.2.3.4 - - [t]\"r\" 1 2 \"a\" \"b\"", false},
        {"quote in the user name", "1.2.3.4 - a\"b [t] \"r\" 1 2 \"a\" \"b\"", false},
        {"bytes not digits", "1.2.3.4 - - [t] \"r\" 1 - \"a\" \"b\"", false},
        {"status not digits", "1.2.3.4 - - [t] \"r\" x 2 \"a\" \"b\"", false},
        {"non-ASCII digit in bytes", "1.2.3.4 - - [t] \"r\" 1 \xd9\xa3 \"a\" \"b\"", false},
        {"user agent never closed", "1.2.3.4 - - [t] \"r\" 1 2 \"a\" \"b", false},
        {"user agent only opened, at the line's end", "1.2.3.4 - - [t] \"r\" 1 2 \"a\" \"", false},
        {"user agent closed before the line's end", "1.2.3.4 - - [t] \"r\" 1 2 \"a\" \"b\" x", true, "t", "r", "2"},
        {"two spaces before status", "1.2.3.4 - - [t] \"r\"  1 2 \"a\" \"b\"", false},
        {"leading space not stripped here", " " + GOOD_TEXT, false},
        {"JSON line", std::string("{\"time_local\":\"") + TIME + "\",\"request\":\"r\",\"body_bytes_sent\":\"5\"}", false},
        {"empty line", "", false},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(LineFormat::text, c.line);
        if (!c.fits) {
            EXPECT_EQ(parsed.verdict, LineVerdict::no_fit) << c.name;
            continue;
        }
        ASSERT_EQ(parsed.verdict, LineVerdict::record) << c.name;
        EXPECT_EQ(parsed.time, c.time) << c.name;
        EXPECT_EQ(parsed.request, c.request) << c.name;
        EXPECT_EQ(parsed.bytes, c.bytes) << c.name;
    }
}

// Each byte of a good line changed or removed, wherever it is: the parse
// from the line's quotes gives what the other parse gives.
TEST(TextLine, FromItsQuotesAtEveryPlace) {
    for (std::size_t at = 0; at < GOOD_TEXT.size(); ++at) {
        // The empty string removes the byte and the last change puts two quotes in its place, so
        // the quotes behind it move by one to the left or to the right.
        for (const char* change : {"\"", " ", "x", "0", "[", "]", "", "\"\""}) {
            std::string line = GOOD_TEXT;
            line.replace(at, 1, change);
            // The result is dropped on purpose, since the checks are the comparisons inside parse.
            // Whether the changed line still fits does not matter here.
            parse(LineFormat::text, line);
        }
    }
}

// A " [" inside a usual stamp's 26 bytes, wherever it is, is the one that
// opens the time: the look at where a usual stamp puts its '[' must not
// take the stamp whole.
TEST(TextLine, BracketInsideTheStampAtEveryPlace) {
    const std::string stamp = TIME;
    ASSERT_EQ(stamp.size(), 26u);
    // Begins at 1 because the space needs a byte of the stamp before the '['.
    for (std::size_t at = 1; at < stamp.size(); ++at) {
        std::string time = stamp;
        // Two bytes replace two, so the time keeps its 26 bytes and its ']' stays where a usual
        // stamp has it. With `at` 11 the time reads "15/Dec/202 [07:40:02 +0000", and the parser
        // has to give "07:40:02 +0000".
        time.replace(at - 1, 2, " [");
        const std::string line = "127.0.0.1 - - [" + time + "] \"GET / HTTP/1.1\" 200 5 \"-\" \"-\"";
        const Parsed parsed = parse(LineFormat::text, line);
        // With the '[' on the last byte nothing is left before the ']'. The parser must not fall
        // back to the first '[' then, so the line does not fit.
        if (at + 1 == stamp.size()) {
            EXPECT_EQ(parsed.verdict, LineVerdict::no_fit) << line;  // an empty time
        } else {
            EXPECT_EQ(parsed.time, time.substr(at + 1)) << line;
        }
    }
}

// no_fit is for a line that does not parse as JSON, invalid for one that parses but is not an
// object with the three members in a usable type. The difference matters to the loader, which
// skips the first kind and fails on the second.
TEST(JsonLine, Cases) {
    // body_bytes_sent may be a string, kept as it is even if it is "-", or a non-negative integer,
    // given back as its digits. 18446744073709551615 is 2^64 - 1, the largest value of an unsigned
    // 64-bit integer, and must not lose digits on the way through a floating-point number.
    const struct {
        const char* name;
        // In the raw literals \x22 is four characters, an escape as nginx writes it; in the
        // ordinary ones \xff is a single byte.
        std::string line;
        LineVerdict verdict;
        // The request after decoding. In \\x41\x22 the doubled backslash is a JSON escape of its
        // own, so x41 stays as text and only \x22 becomes a quote. Replacing each \x without
        // looking at the backslash before it would get this wrong.
        const char* request = nullptr;
        const char* bytes = nullptr;
    } cases[] = {
        {"strings", R"({"time_local":"t","request":"GET / HTTP/1.1","body_bytes_sent":"150","status":"200"})",
         LineVerdict::record, "GET / HTTP/1.1", "150"},
        {"integer bytes", R"({"time_local":"t","request":"r","body_bytes_sent":150})", LineVerdict::record, "r", "150"},
        {"huge integer bytes", R"({"time_local":"t","request":"r","body_bytes_sent":18446744073709551615})",
         LineVerdict::record, "r", "18446744073709551615"},
        {"escapes decoded", R"({"time_local":"t","request":"a\"b\\c\u00e9","body_bytes_sent":"1"})",
         LineVerdict::record, "a\"b\\c\xc3\xa9", "1"},
        {"non-numeric byte string kept as text", R"({"time_local":"t","request":"r","body_bytes_sent":"-"})",
         LineVerdict::record, "r", "-"},
        {"not JSON", GOOD_TEXT, LineVerdict::no_fit},
        {"empty", "", LineVerdict::no_fit},
        {"truncated object", R"({"time_local":"t","request":"r")", LineVerdict::no_fit},
        {"invalid UTF-8 repaired", "{\"time_local\":\"t\",\"request\":\"a\xff\",\"body_bytes_sent\":\"1\"}",
         LineVerdict::record, "a\xef\xbf\xbd", "1"},
        // A log_format without escape=json: nginx's \xHH escapes stand for
        // the bytes the client sent, in either hex case.
        {"nginx escapes", R"({"time_local":"t","request":"GET /a\x22b\x5Cc\x09d\x7F HTTP/1.1","body_bytes_sent":"1"})",
         LineVerdict::record, "GET /a\"b\\c\td\x7f HTTP/1.1", "1"},
        {"nginx escapes of UTF-8", R"({"time_local":"t","request":"caf\xC3\xA9","body_bytes_sent":"1"})",
         LineVerdict::record, "caf\xc3\xa9", "1"},
        {"nginx escape of no UTF-8, repaired", R"({"time_local":"t","request":"a\xff\xFEb","body_bytes_sent":"1"})",
         LineVerdict::record, "a\xef\xbf\xbd\xef\xbf\xbd" "b", "1"},
        {"nginx escape in a member not read", R"({"time_local":"t","request":"r","ua":"\x22","body_bytes_sent":150})",
         LineVerdict::record, "r", "150"},
        {"nginx escape beside JSON ones", R"({"time_local":"t","request":"\u00e9\\x41\x22\\","body_bytes_sent":"1"})",
         LineVerdict::record, "\xc3\xa9\\x41\"\\", "1"},
        {"nginx escape with one digit", R"({"time_local":"t","request":"a\x2","body_bytes_sent":"1"})", LineVerdict::no_fit},
        {"nginx escape outside a string", R"({"time_local":"t","request":"a\x22",\x20"body_bytes_sent":"1"})",
         LineVerdict::no_fit},
        {"nginx escape into a line that is no record", R"({"time_local":"t","body_bytes_sent":"\x22"})",
         LineVerdict::invalid},
        {"missing request", R"({"time_local":"t","body_bytes_sent":"1"})", LineVerdict::invalid},
        {"missing time", R"({"request":"r","body_bytes_sent":"1"})", LineVerdict::invalid},
        {"missing bytes", R"({"time_local":"t","request":"r"})", LineVerdict::invalid},
        {"array", R"(["time_local","request","body_bytes_sent"])", LineVerdict::invalid},
        {"number", "42", LineVerdict::invalid},
        {"string", R"("text")", LineVerdict::invalid},
        {"request not a string", R"({"time_local":"t","request":1,"body_bytes_sent":"1"})", LineVerdict::invalid},
        {"time null", R"({"time_local":null,"request":"r","body_bytes_sent":"1"})", LineVerdict::invalid},
        {"negative bytes", R"({"time_local":"t","request":"r","body_bytes_sent":-1})", LineVerdict::invalid},
        {"fractional bytes", R"({"time_local":"t","request":"r","body_bytes_sent":1.5})", LineVerdict::invalid},
        {"boolean bytes", R"({"time_local":"t","request":"r","body_bytes_sent":true})", LineVerdict::invalid},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(LineFormat::json, c.line);
        EXPECT_EQ(parsed.verdict, c.verdict) << c.name;
        // Both verdicts are tested because the table's strings are null for the other verdicts,
        // and because a line wrongly turned down has no fields worth a second failure.
        if (c.verdict == LineVerdict::record && parsed.verdict == LineVerdict::record) {
            // Each row that gives a record has the time "t", so the table needs no column for it.
            EXPECT_EQ(parsed.time, "t") << c.name;
            EXPECT_EQ(parsed.request, c.request) << c.name;
            EXPECT_EQ(parsed.bytes, c.bytes) << c.name;
        }
    }
}

// Each maximal invalid subsequence becomes one U+FFFD, the same in both formats.
TEST(Utf8Repair, MaximalSubparts) {
    const std::string R = "\xef\xbf\xbd";
    // The number of marks depends on how far a sequence could still have become a character.
    // "\xf0\x9f\x98" is a proper beginning of four bytes and gives one mark, while "\xe0\x80"
    // begins no character, so "\xe0\x80\x80" gives three, one for each byte.
    const struct {
        const char* name;
        // Some literals are split in two where a letter from a to f or a digit follows an escape:
        // a \x escape in C++ takes in all the hex digits behind it, so "\xffb" would be one value
        // too large for a char.
        std::string raw;
        std::string repaired;
    } cases[] = {
        {"valid text untouched", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"the standard's example", "a\xf1\x80\x80\xe1\x80\xc2" "b\x80" "c\x80\xbf" "d", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"lone byte 0xFF", "a\xff" "b", "a" + R + "b"},
        {"overlong form", "\xc0\xaf", R + R},
        {"overlong three-byte form", "\xe0\x80\x80", R + R + R},
        {"surrogate", "\xed\xa0\x80", R + R + R},
        {"past U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
        {"truncated at the end", "a\xe2\x82", "a" + R},
        {"truncated before ASCII", "\xf0\x9f\x98" "a", R + "a"},
    };
    for (const auto& c : cases) {
        const std::string text = "1.2.3.4 - - [t] \"" + c.raw + "\" 200 5 \"-\" \"ua\"";
        const Parsed parsed = parse(LineFormat::text, text);
        ASSERT_EQ(parsed.verdict, LineVerdict::record) << c.name;
        EXPECT_EQ(parsed.request, c.repaired) << c.name;
        // None of the raw values holds a quote or a backslash, so they can stand in a JSON string
        // as they are.
        const std::string json = "{\"time_local\":\"t\",\"request\":\"" + c.raw + "\",\"body_bytes_sent\":\"5\"}";
        const Parsed from_json = parse(LineFormat::json, json);
        ASSERT_EQ(from_json.verdict, LineVerdict::record) << c.name;
        EXPECT_EQ(from_json.request, c.repaired) << c.name;
    }
}

struct Collected {
    intake::ReadOutcome outcome;
    std::vector<std::string> requests;
};

// Keeps only the requests, in the order in which the sink gets them. The tests on files therefore
// give each line a request of its own to show which lines came through. The sink returns true to
// have the read go on.
Collected read_all(const std::string& path, LineFormat format) {
    Collected collected;
    collected.outcome = intake::load_nginx_logs(path, format, [&](const intake::AccessRecord& record, intake::LogInstant) {
        collected.requests.emplace_back(record.request);
        return true;
    });
    return collected;
}

// The byte count is fixed because the tests on files tell their lines apart by the request alone.
std::string text_line(const std::string& request, const char* time = TIME) {
    return test_support::text_line(time, request, 300);
}

std::string json_line(const std::string& request, const char* time = TIME) {
    return test_support::json_line(time, request, 300);
}

TEST(LoadNginxLogs, LineEndsAndWhiteSpace) {
    TempDir dir;
    // LF, CRLF and a lone CR each end a line, white space around a line is stripped, \v and \f
    // included, and blank lines are passed over. A line that fits is still dropped if its time is
    // not a stamp: C lacks the offset and the time of E has "] x" behind it. The month's case does
    // not matter, so D is kept.
    const struct {
        const char* name;
        std::string content;
        std::vector<std::string> expected;
    } cases[] = {
        {"LF", text_line("A") + "\n" + text_line("B") + "\n" + text_line("C") + "\n", {"A", "B", "C"}},
        {"no final line end", text_line("A") + "\n" + text_line("B"), {"A", "B"}},
        {"CRLF", text_line("A") + "\r\n" + text_line("B") + "\r\n", {"A", "B"}},
        {"lone CR", text_line("A") + "\r" + text_line("B") + "\r" + text_line("C"), {"A", "B", "C"}},
        {"mixed", text_line("A") + "\r\n" + text_line("B") + "\r" + text_line("C") + "\n", {"A", "B", "C"}},
        {"spaces and tabs around", " \t" + text_line("A") + " \t\v\f\n\n\n  \n" + text_line("B"), {"A", "B"}},
        {"empty file", "", {}},
        {"only blank lines", "\n\r\n \n", {}},
        {"bytes that are not UTF-8 repaired, every line read",
         text_line("A") + "\n" + text_line("B\xff") + "\n" + text_line("C\xc3\xa9") + "\n" + text_line("D\xed\xa0\x80"),
         {"A", "B\xef\xbf\xbd", "C\xc3\xa9", "D\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
        {"time after the user's own \" [\"; a time that is not a stamp", text_line("A") + "\n" +
             "10.0.0.1 - - [X [15/Dec/2026:07:40:02 +0000] \"B\" 200 300 \"-\" \"ua\"\n" + text_line("C", "15/Dec/2026:07:40:02") +
             "\n" + text_line("D", "15/dec/2026:07:40:02 +0000") + "\n" +
             "10.0.0.1 - - [15/Dec/2026:07:40:02 +0000] x] \"E\" 200 300 \"-\" \"ua\"",
         {"A", "B", "D"}},
        {"JSON lines read as text", json_line("A") + "\n", {}},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("access.log");
        write_file(path, c.content);
        const Collected got = read_all(path, LineFormat::text);
        // Dropped lines are not errors, not even when a file yields no record at all, as with JSON
        // lines read as text.
        EXPECT_EQ(got.outcome.error, "") << c.name;
        EXPECT_EQ(got.requests, c.expected) << c.name;
    }
}

TEST(LoadNginxLogs, JsonMode) {
    TempDir dir;
    const std::string path = dir.file("access.json");
    // B is a text line, E has a time that is not a stamp, and the last line is not JSON; all three
    // are skipped without an error. In JSON the whole member is the time, so the text format's
    // rule of the last " [" does not rescue E.
    write_file(path, json_line("A") + "\r\n" + text_line("B") + "\n" + json_line("C\xff") + "\n" + "  " + json_line("D") +
                         "  \n" + json_line("E", "X [15/Dec/2026:07:40:02 +0000") + "\n" + "not json\n");
    const Collected got = read_all(path, LineFormat::json);
    EXPECT_EQ(got.outcome.error, "");
    EXPECT_EQ(got.requests, (std::vector<std::string>{"A", "C\xef\xbf\xbd", "D"}));
}

TEST(LoadNginxLogs, JsonObjectWithoutRequestFailsTheRead) {
    TempDir dir;
    const std::string path = dir.file("access.json");
    write_file(path, json_line("A") + "\n\n" + R"({"time_local":"15/Dec/2026:07:40:02 +0000","body_bytes_sent":"1"})" +
                         "\n" + json_line("B") + "\n");
    const Collected got = read_all(path, LineFormat::json);
    EXPECT_EQ(got.outcome.error,
              "line 3 of '" + path + "' (at byte " + std::to_string(json_line("A").size() + 2) +
                  ") is not a JSON object with the members \"time_local\" and \"request\" as strings and "
                  "\"body_bytes_sent\" as a string or a non-negative integer");
}

TEST(LoadNginxLogs, FilesThatCannotBeRead) {
    TempDir dir;
    EXPECT_EQ(read_all(dir.file("missing.log"), LineFormat::text).outcome.error,
              "No such file or directory: '" + dir.file("missing.log") + "'");
    // Linux lets a program open a directory for reading, so a successful open alone does not show
    // that there is a file to read.
    EXPECT_EQ(read_all(dir.path().string(), LineFormat::text).outcome.error,
              "Is a directory: '" + dir.path().string() + "'");
}

// Lines cross the reader's block boundaries and CRLF pairs are split by them.
TEST(LoadNginxLogs, LinesAcrossReadBlocks) {
    TempDir dir;
    const std::string path = dir.file("big.log");
    std::string content;
    std::vector<std::string> expected;
    // Sized from the chunk constant, so the content covers at least three chunks even if that
    // constant changes.
    for (int i = 0; content.size() < 3 * intake::NGINX_LOG_CHUNK_SIZE; ++i) {
        // The number makes each request different, so a line lost, doubled or out of order shows.
        // The padding repeats every 97 lines and the line ends every 3; as these share no factor,
        // each length meets each kind of line end within 291 lines.
        const std::string request = "R" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x');
        expected.push_back(request);
        content += text_line(request) + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r");
    }
    write_file(path, content);
    const Collected got = read_all(path, LineFormat::text);
    EXPECT_EQ(got.outcome.error, "");
    EXPECT_EQ(got.requests, expected);
}

// A line longer than any access log writes is dropped, and memory stays bounded.
TEST(LoadNginxLogs, OverlongLineIsDropped) {
    TempDir dir;
    const std::string path = dir.file("long.log");
    // The request alone is over the limit by ten bytes, so the line is too long whatever the other
    // fields add.
    const std::string huge = text_line(std::string(intake::MAX_LOG_LINE_BYTES + 10, 'y'));
    // The limit is for the whole line: the 200 bytes leave room for the address, the time and the
    // other fields around the request.
    const std::string longest_kept = text_line(std::string(intake::MAX_LOG_LINE_BYTES - 200, 'z'));
    // The overlong line stands once between others, where the reader has to find its end and go on
    // with the next line, and once at the end of the file without a line end.
    write_file(path, text_line("A") + "\n" + huge + "\r\n" + longest_kept + "\n" + text_line("B") + "\n" + huge);
    Collected got = read_all(path, LineFormat::text);
    EXPECT_EQ(got.outcome.error, "");
    // Cut to 20 bytes so that a failure prints a readable list. The letter still tells the kept
    // line from the dropped one.
    for (auto& request : got.requests) request.resize(std::min<std::size_t>(request.size(), 20));
    EXPECT_EQ(got.requests, (std::vector<std::string>{"A", std::string(20, 'z'), "B"}));
}

TEST(LoadNginxLogs, SinkCanStopTheRead) {
    TempDir dir;
    const std::string path = dir.file("access.log");
    write_file(path, text_line("A") + "\n" + text_line("B") + "\n");
    int seen = 0;
    const auto outcome = intake::load_nginx_logs(path, LineFormat::text, [&](const intake::AccessRecord&, intake::LogInstant) {
        ++seen;
        // False ends the read at once: the second line is never handed over, and the outcome says
        // so in `stopped`.
        return false;
    });
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(seen, 1);
}

}  // namespace
