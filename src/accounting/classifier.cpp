#include "accounting/accounting.hpp"
#include "accounting/request_target.hpp"
#include "intake/line_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace accounting {
namespace {

constexpr std::string_view SEGMENTS = "/live/segments/";
constexpr std::string_view STREAM = ".stream";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class Word>
Word load(const char* p) {
    Word word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Whether `text` holds `word` at `at`, compared in two words that may
// overlap: a call to memcmp costs more than the comparison itself, and the
// compiler does not inline it here. Each segment request asks four times.
template <std::size_t N>
bool holds_at(std::string_view text, std::size_t at, const char (&word)[N]) {
    constexpr std::size_t SIZE = N - 1;
    static_assert(SIZE >= 4 && SIZE <= 16);
    using Word = std::conditional_t<SIZE >= 8, std::uint64_t, std::uint32_t>;
    constexpr std::size_t LAST = SIZE - sizeof(Word);
    if (text.size() < at + SIZE) return false;
    const char* const p = text.data() + at;
    return ((load<Word>(p) ^ load<Word>(word)) | (load<Word>(p + LAST) ^ load<Word>(word + LAST))) == 0;
}

// The first '/' at or after `from`, or npos. Feed pieces are short: the
// sixteen bytes from `from` nearly always hold the '/'.
std::size_t next_slash(std::string_view path, std::size_t from) {
#if defined(__SSE2__)
    if (path.size() >= from + 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(path.data() + from));
        const auto slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('/'))));
        if (slashes != 0) return from + static_cast<std::size_t>(__builtin_ctz(slashes));
        from += 16;
    }
#endif
    return path.find('/', from);
}

// Where ".stream" first follows a non-empty beginning of the piece, which is
// known to end with it. Feed names are short: a loop beats a search call.
std::size_t first_stream(std::string_view piece) {
    std::size_t at = 1;
    while (!(piece[at] == '.' && holds_at(piece, at, ".stream"))) ++at;
    return at;
}

// 1 to 19 ASCII digits naming at most 2^63-1; anything else is no byte count.
// Read in the pass that checks the digits: 19 digits cannot overflow 64 bits.
bool read_byte_count(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= static_cast<std::uint64_t>(INT64_MAX);
}

// The user of a query that begins "user_id=" and digits not followed by an
// escape, as nearly every segment request's does, read here without a call;
// any other query goes to the query reader, which gives the same for this one.
std::string_view user_id_of(std::string_view query, RequestScratch& scratch) {
    constexpr std::size_t DIGITS_AT = sizeof "user_id=" - 1;
    if (holds_at(query, 0, "user_id=")) {
        std::size_t end = DIGITS_AT;
        while (end < query.size() && is_digit(query[end])) ++end;
        if (end > DIGITS_AT && (end == query.size() || query[end] != '%')) {
            return query.substr(DIGITS_AT, end - DIGITS_AT);
        }
    }
    return user_id_of_query(query, scratch.user_id);
}

}  // namespace

// The path and the query are those nginx picks the location with, so that
// however a client spells a request, it is billed as nginx served it. The
// usual line is already in that form and is read in place; only the others
// are decoded, into the scratch.
SegmentAttributes get_attributes_per_request(const intake::AccessRecord& request, intake::LineFormat format,
                                             RequestScratch& scratch) {
    const std::string_view line = request.request;
    const std::string_view method = line.substr(0, 4);
    if (method != "GET " && method != "PUT ") return {};
    // nginx takes any number of spaces between the method and the target.
    std::size_t target_at = 4;
    while (target_at < line.size() && line[target_at] == ' ') ++target_at;
    const std::string_view after_method = line.substr(target_at);
    const TargetScan scan = scan_target(after_method);
    if (scan.refused || !protocol_served(after_method.substr(scan.end), method[0] == 'G', target_at == 4)) return {};
    const std::string_view target = after_method.substr(0, scan.end);
    std::string_view path, query;
    if (scan.plain) {
        path = target.substr(0, scan.query_at);
        if (scan.query_at != std::string_view::npos) query = target.substr(scan.query_at + 1);
    } else {
        // A text log holds "\x01" for a control byte, which nginx refuses;
        // in JSON lines it is what the client sent, a backslash and three
        // characters, which nginx serves.
        if (format == intake::LineFormat::text && escapes_refused_byte(target)) return {};
        const TargetParts parts = normalise_target(target, scratch.path);
        if (parts.refused) return {};
        path = parts.path;
        query = parts.query;
    }

    if (!holds_at(path, 0, "/live/segments/")) return {};
    const std::size_t slash = next_slash(path, SEGMENTS.size());
    if (slash == std::string_view::npos) return {};
    const std::string_view piece = path.substr(SEGMENTS.size(), slash - SEGMENTS.size());
    if (piece.size() <= STREAM.size() || !holds_at(piece, piece.size() - STREAM.size(), ".stream")) return {};
    if (!holds_at(path, slash, "/segments_index/")) return {};

    std::uint64_t bytes = 0;
    if (!read_byte_count(request.body_bytes_sent, bytes) || bytes < MINIMUM_BYTES) return {};

    // The shortest non-empty beginning of the piece that ".stream" follows.
    std::string_view feed_name = piece.substr(0, first_stream(piece));
    // A decoded byte may leave the name short of UTF-8; it is stored as a
    // raw byte of the line would be, repaired.
    if (!scan.plain && std::any_of(feed_name.begin(), feed_name.end(), [](char c) { return c & 0x80; })) {
        scratch.feed.clear();
        intake::append_repaired_utf8(scratch.feed, feed_name);
        feed_name = scratch.feed;
    }
    return SegmentAttributes{feed_name, user_id_of(query, scratch), request.body_bytes_sent,
                             request.time, bytes};
}

}  // namespace accounting
