// Line parsing: one access-log line, text or JSON, into a record; bytes that
// are not UTF-8 repaired first.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "intake/intake.hpp"
#include "intake/vector_path.hpp"

namespace intake {

// Reusable state for parsing lines; holds the JSON parser and its buffers.
struct LineParser;
struct LineParserDeleter { void operator()(LineParser*) const; };
using LineParserHandle = std::unique_ptr<LineParser, LineParserDeleter>;
// `vectors`: the instructions its scans use, one the machine has.
LineParserHandle make_line_parser(LineFormat format, VectorPath vectors = best_vector_path());

// The first quotes of a line, as the line reader finds them in the pass that
// finds the line's end: the text format's fields lie between them.
inline constexpr std::size_t LINE_QUOTES = 6;
struct LineQuotes {
    const char* at[LINE_QUOTES];
    std::size_t count = 0;  // the first `count` quotes; LINE_QUOTES: there may be more
};

// The same found byte by byte, for the tests.
LineQuotes line_quotes_of(std::string_view line);

// What parsing one line gave.
enum class LineVerdict {
    record,    // the line fits: `out` holds its record
    no_fit,    // the line is dropped
    invalid,   // JSON mode: valid JSON that is not an object with the three members
};

// `log_line` has its surrounding white space already removed and must be
// followed in memory by at least LINE_PADDING readable bytes. A line that is
// not UTF-8 is parsed from a repaired copy held by the parser (each maximal
// invalid sequence replaced by U+FFFD); the record then points into it. So
// is a JSON line that holds nginx's \xHH escapes, with them decoded.
// `utf8_checked`: the caller has already found the line valid UTF-8.
// `quotes`: the line's first quotes, when the caller has them (text lines).
inline constexpr std::size_t LINE_PADDING = 64;
[[nodiscard]] LineVerdict parse_log_line(LineParser& parser, std::string_view log_line, AccessRecord& out,
                                         bool utf8_checked = false, const LineQuotes* quotes = nullptr);

// `text` added to `out` with each maximal sequence that is not UTF-8 replaced
// by U+FFFD, as parsing does to a line.
void append_repaired_utf8(std::string& out, std::string_view text);

// White space (space, tab, line ends and the like) removed from both ends.
// Inline: every line is stripped, and most have nothing to strip.
inline std::string_view strip_white_space(std::string_view line) {
    const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    return line;
}

}  // namespace intake
