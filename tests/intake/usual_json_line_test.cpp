// The usual JSON line read in place, against the JSON parser: whatever it
// reads must be what the parser reads, on every vector path.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <optional>
#include <string>

#include "intake/line_parser.hpp"
#include "intake/usual_json_line.hpp"
#include "support/vector_paths.hpp"

namespace {

using intake::AccessRecord;
using intake::VectorPath;

// Owns its three texts. The reader and the parser both give views into memory local to the
// functions below, which is gone once they return.
struct Members {
    std::string time, request, bytes;
    // Member by member, and used through std::optional as well: two refusals are equal, while a
    // refusal never equals a line that was read.
    bool operator==(const Members&) const = default;
};

// The line in a buffer of its own, followed by padding that would mislead a
// scan reading past its end.
std::optional<Members> read_in_place(const std::string& line, VectorPath path) {
    std::string buffer = line + std::string(intake::LINE_PADDING, '"');
    // Starts at the first byte after the line, so the padding runs backslash, quote, quote, and
    // repeats. A scan that took in even one byte too many would meet an escape or a string's end
    // there.
    for (std::size_t i = line.size(); i < buffer.size(); i += 3) buffer[i] = '\\';
    AccessRecord record;
    // The view ends where the line ends, while the buffer goes on for LINE_PADDING bytes, so a
    // vector path can load a whole block at the end without leaving the buffer.
    if (!intake::read_usual_json_line(std::string_view(buffer.data(), line.size()), record, path)) return std::nullopt;
    return Members{std::string(record.time), std::string(record.request), std::string(record.body_bytes_sent)};
}

// The three members as the JSON parser reads them, when they are strings.
std::optional<Members> read_by_parser(const std::string& line) {
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    // An error from parsing passes through the chain, so broken JSON and a document that is not an
    // object both end here.
    if (parser.parse(line).get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    std::string_view time, request, bytes;
    // A missing member and one of another type fail alike: with body_bytes_sent as the number
    // 1048576, this gives nothing although the line is valid JSON.
    if (object["time_local"].get_string().get(time) != simdjson::SUCCESS ||
        object["request"].get_string().get(request) != simdjson::SUCCESS ||
        object["body_bytes_sent"].get_string().get(bytes) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    // Copied while the parser still exists, since it owns the memory the views point into.
    return Members{std::string(time), std::string(request), std::string(bytes)};
}

// These pieces carry no commas or braces, so the cases can reorder, leave out or repeat them and
// place the separators themselves.
const std::string TIME = R"("time_local":"15/Dec/2026:07:40:02 +0000")";
const std::string REQUEST = R"("request":"GET /live/segments/cam7.stream/segments_index/a?user_id=42 HTTP/1.1")";
const std::string BYTES = R"("body_bytes_sent":"1048576")";
// A member that is not asked for. Its value holds spaces, semicolons and brackets, which must not
// be taken for structure, and its length helps the full line span several blocks.
const std::string AGENT = R"("http_user_agent":"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101")";

TEST(UsualJsonLine, ReadInPlaceOnlyInTheUsualShape) {
    const struct {
        const char* name;
        std::string line;
        // False does not mean invalid JSON. A space after a colon or an escaped slash is valid,
        // but outside the one shape read in place.
        bool in_place;
    } cases[] = {
        {"nginx's shape", "{" + TIME + "," + REQUEST + "," + BYTES + "," + AGENT + "}", true},
        {"members in another order", "{" + AGENT + "," + BYTES + "," + REQUEST + "," + TIME + "}", true},
        {"the three alone", "{" + TIME + "," + REQUEST + "," + BYTES + "}", true},
        {"empty strings", R"({"time_local":"","request":"","body_bytes_sent":""})", true},
        {"DEL in a value", "{" + TIME + "," + REQUEST + "," + BYTES + R"(,"x":"a)" "\x7F" R"("})", true},
        {"a space after a colon", "{" + TIME + R"(,"request": "GET / HTTP/1.1",)" + BYTES + "}", false},
        {"a space before the brace", "{" + TIME + "," + REQUEST + "," + BYTES + " }", false},
        {"an escaped quote", "{" + TIME + R"(,"request":"GET /\"a HTTP/1.1",)" + BYTES + "}", false},
        {"an escaped slash", "{" + TIME + R"(,"request":"GET \/a HTTP/1.1",)" + BYTES + "}", false},
        {"an escaped key", "{" + TIME + R"(,"reques\u0074":"GET / HTTP/1.1",)" + BYTES + "}", false},
        {"UTF-8 in a value", "{" + TIME + "," + REQUEST + "," + BYTES + R"(,"x":"é"})", false},
        {"a byte that is not UTF-8", "{" + TIME + "," + REQUEST + "," + BYTES + R"(,"x":")" "\xff" R"("})", false},
        {"a control byte", "{" + TIME + "," + REQUEST + "," + BYTES + R"(,"x":")" "\x01" R"("})", false},
        {"bytes as a number", "{" + TIME + "," + REQUEST + R"(,"body_bytes_sent":1048576})", false},
        {"another member a number", "{" + TIME + "," + REQUEST + "," + BYTES + R"(,"status":200})", false},
        {"a nested object", "{" + TIME + "," + REQUEST + "," + BYTES + R"(,"x":{"a":"b"}})", false},
        {"a member missing", "{" + TIME + "," + REQUEST + "}", false},
        {"a member twice", "{" + TIME + "," + REQUEST + "," + BYTES + R"(,"request":"GET /b HTTP/1.1"})", false},
        {"a key without a value", "{" + TIME + "," + REQUEST + "," + BYTES + R"(,"x"})", false},
        {"a trailing comma", "{" + TIME + "," + REQUEST + "," + BYTES + ",}", false},
        {"two objects", "{" + TIME + "," + REQUEST + "," + BYTES + "}{" + AGENT + "}", false},
        {"a string unclosed", "{" + TIME + "," + REQUEST + "," + BYTES + R"(,"x":"a})", false},
        {"an array", "[" + TIME + "]", false},
        {"the empty object", "{}", false},
        {"a brace alone", "}", false},
        {"nothing", "", false},
    };
    for (const VectorPath path : available_vector_paths()) {
        for (const auto& c : cases) {
            const std::optional<Members> got = read_in_place(c.line, path);
            EXPECT_EQ(got.has_value(), c.in_place) << c.name << ", " << intake::vector_path_name(path);
            if (got) {
                // Compared only when the line was read. A refusal needs no agreement from the
                // parser, since refusing a line that it could read costs no correctness.
                EXPECT_EQ(got, read_by_parser(c.line)) << c.name << ", " << intake::vector_path_name(path);
            }
        }
    }
}

// Each byte that leaves the usual shape, put at every place of a line of
// several 64-byte blocks (and one byte past its end): every vector path
// decides as the plain one, and whatever is read in place is what the
// parser reads.
TEST(UsualJsonLine, EveryPathAsThePlainOneAtEveryPlace) {
    const std::string line = "{" + TIME + "," + REQUEST + "," + BYTES + "," + AGENT + "}";
    // More than 192 bytes, so the changes below fall on the edges between blocks as well as inside
    // them. A shortened sample would quietly lose that.
    ASSERT_GT(line.size(), 3u * 64);
    // Runs one step beyond the last byte, so that a change can also be added after the closing
    // brace.
    for (std::size_t at = 0; at <= line.size(); ++at) {
        for (const char* change : {"\\", "\x01", "\x80", "\xc3\xa9", "\"", ",", ":", " ", "}", "{"}) {
            // An insertion moves all later bytes on by one and so shifts them against the blocks,
            // while replacing one byte by one leaves them in place.
            for (const bool insert : {false, true}) {
                std::string changed = line;
                if (insert) {
                    changed.insert(at, change);
                } else if (at < line.size()) {
                    changed.replace(at, 1, change);
                } else {
                    // At the end there is no byte to replace, and only the insertion applies.
                    continue;
                }
                const std::optional<Members> plain = read_in_place(changed, VectorPath::scalar);
                if (plain) {
                    // Ties the plain path to the parser first. The comparison below then carries
                    // the same guarantee over to the other paths.
                    ASSERT_EQ(plain, read_by_parser(changed)) << changed;
                }
                for (const VectorPath path : available_vector_paths()) {
                    // Covers refusals too: if the plain path refuses the changed line, a vector
                    // path that reads it fails here.
                    ASSERT_EQ(read_in_place(changed, path), plain) << intake::vector_path_name(path) << ": " << changed;
                }
            }
        }
    }
}

// Lines of every length around the blocks' edges, ending in the three members.
TEST(UsualJsonLine, EveryLengthAroundTheBlocks) {
    // Each step moves the three members on by one byte. Over 200 steps they pass more than three
    // full blocks of 64, so their quotes and colons meet each position within a block.
    for (std::size_t filler = 0; filler < 200; ++filler) {
        const std::string line = R"({"x":")" + std::string(filler, 'a') + R"(",)" + TIME + "," + REQUEST + "," + BYTES + "}";
        for (const VectorPath path : available_vector_paths()) {
            const std::optional<Members> got = read_in_place(line, path);
            // These lines have the usual shape at any length, so a refusal is a failure here.
            // Without this check, a path that refused all of them would be noticed only as a
            // difference from the parser.
            ASSERT_TRUE(got) << filler << ", " << intake::vector_path_name(path);
            ASSERT_EQ(got, read_by_parser(line)) << filler;
        }
    }
}

// Through the line parser: a line in the usual shape gives the record the
// JSON parser gives; one that is not goes to the JSON parser still.
TEST(UsualJsonLine, LineParserGivesTheSameRecords) {
    // One parser serves all three lines, so nothing kept from one line may show in the next.
    const auto parser = intake::make_line_parser(intake::LineFormat::json);
    // The first line has the usual shape. The second gives the bytes as a number and the third has
    // spaces around its separators, so both need the JSON parser.
    for (const std::string& line :
         {"{" + TIME + "," + REQUEST + "," + BYTES + "}", "{" + TIME + "," + REQUEST + R"(,"body_bytes_sent":7})",
          "{ " + TIME + " , " + REQUEST + " , " + BYTES + " }"}) {
        // The padding is zero bytes this time and lies outside the view. The buffer must live
        // until the record has been compared, because the record may point into it.
        const std::string buffer = line + std::string(intake::LINE_PADDING, '\0');
        AccessRecord record;
        ASSERT_EQ(intake::parse_log_line(*parser, std::string_view(buffer.data(), line.size()), record),
                  intake::LineVerdict::record)
            << line;
        // Only the time and the request are compared, since the byte count differs between the
        // lines: 1048576 in two of them and 7 in the other.
        EXPECT_EQ(record.time, "15/Dec/2026:07:40:02 +0000") << line;
        EXPECT_EQ(record.request, "GET /live/segments/cam7.stream/segments_index/a?user_id=42 HTTP/1.1") << line;
    }
}

}  // namespace
