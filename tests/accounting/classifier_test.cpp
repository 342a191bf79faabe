/*
 * Pins down which logged request lines count as segment traffic, and what feed name and user id
 * come out of those that do. Each test builds access records from a fixed time, a request line and
 * a byte count, then runs them through get_attributes_per_request with a log format and one
 * scratch object reused from call to call. A refused request shows as empty attributes. Two tests
 * hold their cases in tables here; the third reads request lines and nginx's verdict on them from
 * a JSON file, and escapes each line itself to get its text log form.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdio>
#include <string>

#include "accounting/accounting.hpp"

namespace {

// The feed ends at the first ".stream" that leaves it at least one character: "cam.stream2.stream"
// gives "cam", ".stream.stream" gives ".stream", and a bare ".stream" is refused. The user id is
// the run of digits that opens the first user_id value having one, so "abc" is passed over for 7
// and "12ab" gives 12. Escapes count as their decoded bytes, yet do not split the query: "1%32"
// gives 12, while "%26user_id%3D5" inside p starts no new parameter.
TEST(GetAttributesPerRequest, Cases) {
    const struct {
        const char* request;
        // The count is text, as logged. The cases fix its range from both ends: 149 is refused and
        // 150 taken, 9223372036854775807 is taken and one more refused. Leading zeros are allowed
        // in "000150", but twenty digits are refused even where they spell 150.
        const char* bytes;
        const char* feed;  // nullptr: not accounted
        // An empty string is a request that is accounted although it names no usable user, unlike
        // the nullptr of a refused one.
        const char* user;
    } cases[] = {
        {"GET /live/segments/cam1.stream/segments_index/i.m3u8?user_id=42 HTTP/1.1", "150", "cam1", "42"},
        {"PUT /live/segments/cam1.stream/segments_index/ HTTP/1.1?user_id=42", "151", nullptr, nullptr},
        {"GET /live/segments/cam1.stream/segments_index/i.m3u8?user_id=42 HTTP/1.1", "149", nullptr, nullptr},
        {"GET /live/segments/cam1.stream/segments_index/i.m3u8?user_id=42 HTTP/1.1", "0", nullptr, nullptr},
        {"GET /live/segments/cam1.stream/segments_index/i?user_id=42", "000150", "cam1", "42"},
        {"HEAD /live/segments/cam1.stream/segments_index/i?user_id=42", "300", nullptr, nullptr},
        {"POST /live/segments/cam1.stream/segments_index/i?user_id=42", "300", nullptr, nullptr},
        {"get /live/segments/cam1.stream/segments_index/i?user_id=42", "300", nullptr, nullptr},
        {"GET /live/segments/cam1.stream/other/i?user_id=42", "300", nullptr, nullptr},
        {"GET /live/segments/a/b.stream/segments_index/i?user_id=42", "300", nullptr, nullptr},
        {"GET /live/segments/.stream/segments_index/i?user_id=42", "300", nullptr, nullptr},
        {"GET /live/segments/cam1.stream/segments_index?user_id=42", "300", nullptr, nullptr},
        {"GET /x/live/segments/cam1.stream/segments_index/?user_id=42", "300", nullptr, nullptr},
        {"GET /live/segments/cam.stream2.stream/segments_index/?user_id=1", "300", "cam", "1"},
        {"GET /live/segments/.stream.stream/segments_index/?user_id=1", "300", ".stream", "1"},
        {"GET /live/segments/a b.stream/segments_index/?user_id=1", "300", nullptr, nullptr},
        {"GET /live/segments/a%20b.stream/segments_index/?user_id=1", "300", "a b", "1"},
        {"GET /live/segments/cam1.stream/segments_index/i.m3u8 HTTP/1.1", "300", "cam1", ""},
        {"GET /live/segments/cam1.stream/segments_index/?user_id=0042", "300", "cam1", "0042"},
        {"GET /live/segments/cam1.stream/segments_index/?user_id=abc&user_id=7", "300", "cam1", "7"},
        {"GET /live/segments/cam1.stream/segments_index/?xuser_id=5&user_id=6", "300", "cam1", "6"},
        {"GET /live/segments/cam1.stream/segments_index/?viewer_user_id=5&user_id=42 HTTP/1.1", "300", "cam1", "42"},
        {"GET /live/segments/cam1.stream/segments_index/?xuser_id=1 HTTP/1.1", "300", "cam1", ""},
        {"GET /live/segments/cam1.stream/segments_index/?a=1&user_id=&user_id=x1&user_id=9 HTTP/1.1", "300", "cam1", "9"},
        {"GET /live/segments/cam1.stream/segments_index/?a=user_id=5&user_id=6", "300", "cam1", "6"},
        {"GET /live/segments/cam1.stream/segments_index/?user_id=7?user_id=8", "300", "cam1", "7"},
        {"GET /live/segments/cam1.stream/segments_index/i?x=1 HTTP/1.1?user_id=8", "300", nullptr, nullptr},
        {"GET /live/segments/cam1.stream/segments_index/user_id=5/i HTTP/1.1", "300", "cam1", ""},
        {"GET /live/segments/cam1.stream/segments_index/i?p=%26user_id%3D5&user_id=3", "300", "cam1", "3"},
        {"GET /live/segments/cam1.stream/segments_index/?user_id=12ab", "300", "cam1", "12"},
        {"GET /live/segments/cam1.stream/segments_index/?user_id=\xd9\xa3", "300", "cam1", ""},
        {"GET /live/segments/cam1.stream/segments_index/?user_id=", "300", "cam1", ""},
        {"GET /live/segments/cam1.stream/segments_index/ HTTP/1.1", "9223372036854775807", "cam1", ""},
        {"GET /live/segments/cam1.stream/segments_index/?user_id=1", "9223372036854775808", nullptr, nullptr},
        {"GET /live/segments/cam1.stream/segments_index/?user_id=1", "00000000000000000150", nullptr, nullptr},
        {"GET /live/segments/cam1.stream/segments_index/?user_id=1", "-", nullptr, nullptr},
        {"GET /live/segments/cam1.stream/segments_index/?user_id=1", "", nullptr, nullptr},
        {"GET /live/segments/cam1.stream/segments_index/?user_id=1", " 300", nullptr, nullptr},
        {"GET /live/segments/cam1.stream/segments_index/?user_id=1", "3e5", nullptr, nullptr},
        // However the client spells what nginx serves from the location.
        {"GET http://h:80/live/segments/hall.stream/segments_index/a?user_id=1 HTTP/1.1", "300", "hall", "1"},
        {"PUT //live/segments/hall.stream//segments_index/a?user_id=1 HTTP/1.1", "300", "hall", "1"},
        {"GET /live/x/../segments/./hall.stream/segments_index/a?user_id=1", "300", "hall", "1"},
        {"GET /live%2Fsegments/%68all.stream/segments%5findex/a?user%5Fid=1", "300", "hall", "1"},
        {"GET /live/segments/hall.stream/segments_index/a?user%5fid=21&user_id=99x", "300", "hall", "21"},
        {"GET /live/segments/h%C3%A9.stream/segments_index/a?user_id=%32", "300", "h\xC3\xA9", "2"},
        {"GET /live/segments/hall.stream/segments_index/a?user_id=1%32&user_id=3", "300", "hall", "12"},
        {"GET /live/segments/hall.stream/segments_index/a?user_id=4%41&user_id=5", "300", "hall", "4"},
        {"GET /live/segments/hall.stream/segments_index/a?user_id=7&p=%zz//./x HTTP/1.1", "300", "hall", "7"},
        {"GET /live/segments/h%FFx.stream/segments_index/a?user_id=2", "300", "h\xEF\xBF\xBD" "x", "2"},
        {"GET /live/segments/hall.stream/segments_index/a#?user_id=1", "300", "hall", ""},
        // and what it does not serve from there.
        {"GET /live/segments/hall.stream/segments_index%3F/a?user_id=1", "300", nullptr, nullptr},
        {"GET /../live/segments/hall.stream/segments_index/a?user_id=1", "300", nullptr, nullptr},
        {"GET /live/segments/hall.stream/segments_index/a%00?user_id=1", "300", nullptr, nullptr},
        {"GET /live/segments/hall.stream/segments_index/a\x01" "b?user_id=1", "300", nullptr, nullptr},
        {"GET /live/segments/hall.stream/segments_index/a\x7F?user_id=1", "300", nullptr, nullptr},
        {"GET /", "not a number", nullptr, nullptr},
        {"", "300", nullptr, nullptr},
    };
    // Shared by all cases on purpose of the checks below: a value left over from an earlier
    // request would show up as a wrong result in a later one.
    accounting::RequestScratch scratch;
    for (const auto& c : cases) {
        const intake::AccessRecord record{"15/Dec/2026:07:40:02 +0000", c.request, c.bytes};
        const accounting::SegmentAttributes got = accounting::get_attributes_per_request(record, intake::LineFormat::json, scratch);
        const std::string label = std::string(c.request) + " / " + c.bytes;
        if (!c.feed) {
            // A refusal must leave nothing half filled: the time and the byte count are empty too,
            // although the record carried both.
            EXPECT_TRUE(got.feed_name.empty() && got.user_id.empty() && got.body_bytes.empty() && got.time.empty())
                << label;
            // Keeps the null feed and user of a refused case out of the string comparisons below.
            continue;
        }
        EXPECT_EQ(got.feed_name, c.feed) << label;
        EXPECT_EQ(got.user_id, c.user) << label;
        // The count comes back as it was logged, not as a normalised number: "000150" keeps its
        // zeros.
        EXPECT_EQ(got.body_bytes, c.bytes) << label;
        EXPECT_EQ(got.time, "15/Dec/2026:07:40:02 +0000") << label;
    }
}

// A text log writes the control bytes nginx refuses in a target as \xHH, and
// a backslash as \x5C; in JSON lines "\x01" is what a client sent, served.
TEST(GetAttributesPerRequest, EscapedControlBytesRefusedInTextLogsOnly) {
    // In these literals "\\x01" is four characters, a backslash, an x and two digits, not the byte
    // 1. Only a complete escape of a control byte is refused in a text log; "\\x2" before the
    // question mark and a lone backslash are no such escapes and pass.
    const struct {
        const char* request;
        bool text;
        bool json;
    } cases[] = {
        {"GET /live/segments/cam1.stream/segments_index/a\\x01?user_id=1 HTTP/1.1", false, true},
        {"GET /live/segments/cam1.stream/segments_index/a\\x1f?user_id=1 HTTP/1.1", false, true},
        {"GET /live/segments/cam1.stream/segments_index/a?user_id=1\\x7F HTTP/1.1", false, true},
        {"GET /live/segments/cam1.stream/segments_index/a\\x5C\\x22\\xC3\\xA9?user_id=1 HTTP/1.1", true, true},
        {"GET /live/segments/cam1.stream/segments_index/a\\x2?user_id=1 HTTP/1.1", true, true},
        {"GET /live/segments/cam1.stream/segments_index/a\\?user_id=1 HTTP/1.1", true, true},
    };
    accounting::RequestScratch scratch;
    for (const auto& c : cases) {
        const intake::AccessRecord record{"15/Dec/2026:07:40:02 +0000", c.request, "300"};
        // Every request here carries user_id=1, so a non-empty user id means accounted and an
        // empty one refused. With "1\\x7F" the JSON reading still finds user 1, as the digits end
        // at the backslash.
        EXPECT_EQ(!accounting::get_attributes_per_request(record, intake::LineFormat::text, scratch).user_id.empty(),
                  c.text)
            << c.request;
        // The same record again with only the format changed, so a different outcome can come from
        // nothing else.
        EXPECT_EQ(!accounting::get_attributes_per_request(record, intake::LineFormat::json, scratch).user_id.empty(),
                  c.json)
            << c.request;
    }
}

// A request line as the text format logs it: nginx writes '"', '\\', control
// bytes and bytes from 0x7F on as \xHH.
std::string as_text_log_shows(std::string_view line) {
    std::string out;
    for (const char c : line) {
        // Without the cast a signed char would print sign-extended: 0xC3 would become FFFFFFC3 and
        // be cut to "\xFF" by the buffer size.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
            // Holds a backslash, an x, two hex digits and the terminating null; a quote, for one,
            // becomes \x22.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

// The request lines of the table that the end-to-end test sends to a real
// nginx: billed exactly when nginx served them, in both log formats.
TEST(GetAttributesPerRequest, RequestLinesAsNginxParsesThem) {
    // Owns the parsed document that table and its elements point into, so it has to outlive them
    // and must not parse anything else meanwhile.
    simdjson::dom::parser parser;
    simdjson::dom::element table;
    // An assertion that ends the test, since the loop below cannot read a table that failed to
    // load.
    ASSERT_EQ(parser.load(REQUEST_LINES_FILE).get(table), simdjson::SUCCESS) << REQUEST_LINES_FILE;
    const std::string target = "/live/segments/cam7.stream/segments_index/k4?user_id=9";
    accounting::RequestScratch scratch;
    for (const simdjson::dom::element c : table["cases"].get_array()) {
        std::string line(std::string_view(c["line"].get_string()));
        // Every line in the file must contain the three characters {T}: without them find returns
        // npos and replace throws.
        line.replace(line.find("{T}"), 3, target);
        // A string under "nginx" marks a line that was served; a value of another type marks one
        // that was not.
        const bool served = c["nginx"].is_string();
        for (const auto format : {intake::LineFormat::json, intake::LineFormat::text}) {
            const std::string logged = format == intake::LineFormat::text ? as_text_log_shows(line) : line;
            // 4096 bytes is well above the 150 that the first test shows to be enough, so the size
            // never decides the outcome.
            const intake::AccessRecord record{"15/Dec/2026:07:40:02 +0000", logged, "4096"};
            const accounting::SegmentAttributes got = accounting::get_attributes_per_request(record, format, scratch);
            // Fails in both directions: for a served line that is not billed to user 9 and feed
            // cam7, and for a refused line that is.
            EXPECT_EQ(got.user_id == "9" && got.feed_name == "cam7", served)
                << (format == intake::LineFormat::text ? "text: " : "json: ") << logged;
        }
    }
}

}  // namespace
