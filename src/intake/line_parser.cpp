// Line parsing: the text format scanned by hand, JSON lines through
// simdjson, and the repair of bytes that are not UTF-8.
#include "intake/line_parser.hpp"
#include "intake/usual_json_line.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <simdjson.h>
#include <string>

#include "intake/json_string.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace intake {

struct LineParser {
    LineFormat format;
    VectorPath vectors = VectorPath::scalar;
    simdjson::dom::parser json;
    char number_text[24];
    std::string repaired;  // a line that was not UTF-8, repaired, then the padding
    std::string decoded;   // a JSON line with nginx's \xHH escapes decoded, then the padding
};

void LineParserDeleter::operator()(LineParser* parser) const { delete parser; }

LineParserHandle make_line_parser(LineFormat format, VectorPath vectors) {
    assert(vector_path_available(vectors));
    auto* parser = new LineParser;
    parser->format = format;
    parser->vectors = vectors;
    return LineParserHandle(parser);
}

namespace {

static_assert(LINE_PADDING >= simdjson::SIMDJSON_PADDING);
static_assert(LINE_PADDING >= 63);  // the usual JSON line is read in blocks of 64 bytes

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more ASCII digits from `p`; the position after them, or nullptr.
const char* skip_digits(const char* p, const char* end) {
    const char* const start = p;
    while (p != end && is_digit(*p)) ++p;
    return p == start ? nullptr : p;
}

// `"`, any characters other than `"` (none at all too), then `"`, from `p`;
// the position after the closing quote, or nullptr. Long fields are searched
// with memchr, short ones byte by byte (a call costs more than a short loop).
const char* quoted(const char* p, const char* end, std::string_view& inner, bool long_field) {
    if (p == end || *p != '"') return nullptr;
    const char* const start = ++p;
    if (long_field) {
        p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (!p) return nullptr;
    } else {
        while (p != end && *p != '"') ++p;
        if (p == end) return nullptr;
    }
    inner = std::string_view(start, static_cast<std::size_t>(p - start));
    return p + 1;
}

const char* space(const char* p, const char* end) { return p != end && *p == ' ' ? p + 1 : nullptr; }

// Whether a quoted field opens at `p` and closes before `end`. Only the last
// field is tested this way, whose text nobody reads; it nearly always closes
// the line, so the search is rarely needed.
bool closed_quote(const char* p, const char* end) {
    if (p == end || *p != '"') return false;
    ++p;
    if (p != end && end[-1] == '"') return true;
    return std::memchr(p, '"', static_cast<std::size_t>(end - p)) != nullptr;
}

// Whether none of the 26 bytes from `p` is a '['.
bool no_bracket_in_26(const char* p, VectorPath vectors) {
#if defined(__SSE2__)
    if (vectors == VectorPath::scalar) return std::memchr(p, '[', 26) == nullptr;
    const __m128i bracket = _mm_set1_epi8('[');
    const __m128i head = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bracket);
    const __m128i tail = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 10)), bracket);
    return _mm_movemask_epi8(_mm_or_si128(head, tail)) == 0;
#else
    (void)vectors;
    return std::memchr(p, '[', 26) == nullptr;
#endif
}

// The first space in [p, end), or `end`. An IPv4 address is at most 15
// bytes, so one block of 16 nearly always holds its end; the line's padding
// makes that block readable however short the line.
const char* first_space(const char* p, const char* end, VectorPath vectors) {
#if defined(__SSE2__)
    if (vectors != VectorPath::scalar) {
        const __m128i spaces = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(' '));
        const auto found = static_cast<unsigned>(_mm_movemask_epi8(spaces));
        if (found != 0) return std::min(p + __builtin_ctz(found), end);
        if (end - p <= 16) return end;
        p += 16;
    }
#else
    (void)vectors;
#endif
    while (p != end && *p != ' ') ++p;
    return p;
}

// The '[' of the last " [" in (after, time_end): the one that opens the time.
// A time stamp is 26 bytes without a '[', so that is looked at first; the
// walk back finds the same '[' then, one byte at a time.
const char* time_bracket(const char* after, const char* time_end, VectorPath vectors) {
    constexpr std::ptrdiff_t USUAL = 26 + 1;
    const char* const usual = time_end - USUAL;
    if (usual > after && usual[0] == '[' && usual[-1] == ' ' && no_bracket_in_26(usual + 1, vectors)) return usual;
    const char* bracket = time_end;
    while (bracket > after && !(bracket[0] == '[' && bracket[-1] == ' ')) --bracket;
    return bracket;
}

// addr " - " user " [" time "] \"" request "\" " status " " bytes " \"" referer "\" \"" agent "\"" ...
//
// The address, the remote user, the referer and the user agent are whatever
// the client sent or connected from (IPv6, an empty header, a Basic-auth
// name on a location that asks for none), so none of them may keep a request
// out of the accounting. nginx escapes a quote everywhere in this format, so
// the line's first quote is the one that opens the request; the time is found
// backwards from it, after the last " [", which a user name holding " [" or
// "] " cannot move. The time must still parse as a time stamp (checked by the
// caller), so a forged one never becomes a record or a checkpoint.
//
// Every line is parsed, since any line may be the last record and so the
// checkpoint: one forward pass, no allocation.
bool parse_text_line(std::string_view line, AccessRecord& out, VectorPath vectors) {
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const char* const open = static_cast<const char*>(std::memchr(begin, '"', line.size()));
    if (!open) return false;
    const char* const address_end = static_cast<const char*>(std::memchr(begin, ' ', static_cast<std::size_t>(open - begin)));
    if (!address_end || address_end == begin) return false;
    const char* const user = address_end + 3;
    // " - ", a user of one character at least, " [", "] " before the quote.
    if (open - address_end < 3 + 1 + 2 + 2 || std::memcmp(address_end, " - ", 3) != 0 || open[-2] != ']' ||
        open[-1] != ' ') {
        return false;
    }
    const char* const time_end = open - 2;
    const char* const bracket = time_bracket(user + 1, time_end, vectors);  // after a non-empty user
    if (bracket <= user + 1 || bracket + 1 == time_end) return false;
    const std::string_view time_text(bracket + 1, static_cast<std::size_t>(time_end - bracket - 1));

    const char* p = open;
    std::string_view request, referer;
    if (!(p = quoted(p, end, request, true)) || !(p = space(p, end)) || !(p = skip_digits(p, end)) ||
        !(p = space(p, end))) {
        return false;
    }
    const char* const bytes = p;
    if (!(p = skip_digits(p, end))) return false;
    const std::string_view bytes_text(bytes, static_cast<std::size_t>(p - bytes));
    if (!(p = space(p, end)) || !(p = quoted(p, end, referer, false)) || !(p = space(p, end)) ||
        !closed_quote(p, end)) {
        return false;
    }
    out = AccessRecord{time_text, request, bytes_text};
    return true;
}

// The same as parse_text_line, with the line's quotes already found: the
// request is between the first two, the referer between the next two, and
// the user agent must close after the fifth. Between them only the short
// fields are read byte by byte.
bool parse_text_fields(std::string_view line, const LineQuotes& quotes, AccessRecord& out, VectorPath vectors) {
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    if (quotes.count < 4) return false;
    const char* const open = quotes.at[0];
    const char* const address_end = first_space(begin, open, vectors);
    if (address_end == open || address_end == begin) return false;
    const char* const user = address_end + 3;
    if (open - address_end < 3 + 1 + 2 + 2 || std::memcmp(address_end, " - ", 3) != 0 || open[-2] != ']' ||
        open[-1] != ' ') {
        return false;
    }
    const char* const time_end = open - 2;
    const char* const bracket = time_bracket(user + 1, time_end, vectors);
    if (bracket <= user + 1 || bracket + 1 == time_end) return false;
    const std::string_view time_text(bracket + 1, static_cast<std::size_t>(time_end - bracket - 1));

    const std::string_view request(open + 1, static_cast<std::size_t>(quotes.at[1] - open - 1));
    const char* p = quotes.at[1] + 1;
    if (!(p = space(p, end)) || !(p = skip_digits(p, end)) || !(p = space(p, end))) return false;
    const char* const bytes = p;
    if (!(p = skip_digits(p, end))) return false;
    const std::string_view bytes_text(bytes, static_cast<std::size_t>(p - bytes));
    // With no quote between, the referer's opening quote can only be the third.
    if (!(p = space(p, end)) || p != quotes.at[2] || !(p = space(quotes.at[3] + 1, end)) ||
        quotes.count < 5 || p != quotes.at[4] || quotes.count < 6) {
        return false;
    }
    out = AccessRecord{time_text, request, bytes_text};
    return true;
}

LineVerdict parse_json_line(LineParser& parser, std::string_view line, AccessRecord& out) {
    simdjson::dom::element document;
    if (parser.json.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false)
            .get(document) != simdjson::SUCCESS) {
        return LineVerdict::no_fit;
    }
    simdjson::dom::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) return LineVerdict::invalid;
    std::string_view time, request;
    if (object.at_key("time_local").get_string().get(time) != simdjson::SUCCESS ||
        object.at_key("request").get_string().get(request) != simdjson::SUCCESS) {
        return LineVerdict::invalid;
    }
    simdjson::dom::element bytes;
    if (object.at_key("body_bytes_sent").get(bytes) != simdjson::SUCCESS) return LineVerdict::invalid;
    std::string_view bytes_text;
    switch (bytes.type()) {
        case simdjson::dom::element_type::STRING:
            bytes_text = std::string_view(bytes);
            break;
        case simdjson::dom::element_type::UINT64:
        case simdjson::dom::element_type::INT64: {
            std::uint64_t value;
            if (bytes.get_uint64().get(value) != simdjson::SUCCESS) return LineVerdict::invalid;
            char* const end = std::to_chars(parser.number_text,
                                            parser.number_text + sizeof parser.number_text, value).ptr;
            bytes_text = std::string_view(parser.number_text, end - parser.number_text);
            break;
        }
        default:
            return LineVerdict::invalid;
    }
    out = AccessRecord{time, request, bytes_text};
    return LineVerdict::record;
}

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// Bytes that are not UTF-8 come from clients (nginx passes bytes of 0x80 and
// above through as they are with escape=json) and must not keep a request out
// of the accounting. Each maximal invalid subsequence becomes one U+FFFD, as
// a decoder's replace mode does, so the same bytes always repair the same way.
void append_repaired_utf8(std::string& out, std::string_view line) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(line[i]); };
    for (std::size_t i = 0; i < line.size();) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Continuation bytes still due, and the range of the first one.
        int due = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            due = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            due = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            due = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
        }
        std::size_t next = i + 1;
        int got = 0;
        while (got < due && next < line.size()) {
            const unsigned char c = byte(next);
            if (c < (got == 0 ? low : 0x80) || c > (got == 0 ? high : 0xBF)) break;
            ++next;
            ++got;
        }
        if (due > 0 && got == due) {
            out.append(line.substr(i, next - i));
        } else {
            out += REPLACEMENT_CHARACTER;
        }
        i = next;
    }
}

namespace {

// The view points into the parser and is followed by the padding.
std::string_view repair_utf8(LineParser& parser, std::string_view line) {
    std::string& out = parser.repaired;
    out.clear();
    append_repaired_utf8(out, line);
    const std::size_t size = out.size();
    out.append(LINE_PADDING, '\0');
    return std::string_view(out.data(), size);
}

// A JSON line the parser refused: parsed again with nginx's \xHH escapes
// decoded (a log_format without escape=json writes them), and repaired when
// it is not UTF-8, so that a client's '"' or byte 0xFF cannot make its own
// line unreadable.
[[gnu::noinline]] LineVerdict parse_refused_json_line(LineParser& parser, std::string_view line, AccessRecord& out,
                                                      bool utf8_checked) {
    parser.decoded.clear();
    const bool decoded = decode_nginx_hex_escapes(parser.decoded, line);
    if (decoded) {
        const std::size_t size = parser.decoded.size();
        parser.decoded.append(LINE_PADDING, '\0');
        line = std::string_view(parser.decoded.data(), size);
    } else if (utf8_checked) {
        return LineVerdict::no_fit;
    }
    // Valid UTF-8 that was refused as it stood: only the decoding can change that.
    if (simdjson::validate_utf8(line.data(), line.size())) {
        return decoded ? parse_json_line(parser, line, out) : LineVerdict::no_fit;
    }
    return parse_json_line(parser, repair_utf8(parser, line), out);
}

}  // namespace

LineQuotes line_quotes_of(std::string_view line) {
    LineQuotes quotes;
    for (const char& c : line) {
        if (c != '"') continue;
        quotes.at[quotes.count++] = &c;
        if (quotes.count == LINE_QUOTES) break;
    }
    return quotes;
}

LineVerdict parse_log_line(LineParser& parser, std::string_view line, AccessRecord& out, bool utf8_checked,
                           const LineQuotes* quotes) {
    if (parser.format == LineFormat::text) {
        if (!utf8_checked && !simdjson::validate_utf8(line.data(), line.size())) {
            // The repaired copy has its quotes elsewhere.
            return parse_text_line(repair_utf8(parser, line), out, parser.vectors) ? LineVerdict::record
                                                                                   : LineVerdict::no_fit;
        }
        const bool fits = quotes ? parse_text_fields(line, *quotes, out, parser.vectors)
                                 : parse_text_line(line, out, parser.vectors);
        return fits ? LineVerdict::record : LineVerdict::no_fit;
    }
    // Nearly every line nginx writes has its usual shape, which is read in
    // place; the JSON parser reads the rest and checks UTF-8 itself: only a
    // line it refuses is looked at again.
    if (read_usual_json_line(line, out, parser.vectors)) return LineVerdict::record;
    const LineVerdict verdict = parse_json_line(parser, line, out);
    if (verdict != LineVerdict::no_fit) return verdict;
    return parse_refused_json_line(parser, line, out, utf8_checked);
}

}  // namespace intake
