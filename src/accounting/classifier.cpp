#include "accounting/accounting.hpp"

#include <charconv>

namespace accounting {
namespace {

constexpr std::string_view SEGMENTS = "/live/segments/";
constexpr std::string_view STREAM = ".stream";
constexpr std::string_view SEGMENTS_INDEX = "/segments_index/";
constexpr std::string_view USER_ID = "user_id=";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1 to 19 ASCII digits naming at most 2^63-1; anything else is no byte count.
bool read_byte_count(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    for (const char c : text) {
        if (!is_digit(c)) return false;
    }
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value <= static_cast<std::uint64_t>(INT64_MAX);
}

// Only a query parameter named exactly user_id names the user: anything
// else in the query is the client's to choose, and a longer name ending in
// user_id (viewer_user_id=5, xuser_id=1) placed before the real one must not
// move the traffic to another user. The first such parameter whose value
// starts with a digit wins; its leading digits are the user.
std::string_view user_id_of(std::string_view request) {
    const std::size_t mark = request.find('?');
    if (mark == std::string_view::npos) return {};
    std::string_view query = request.substr(mark + 1);
    query = query.substr(0, query.find(' '));
    for (;;) {
        const std::size_t separator = query.find('&');
        const std::string_view parameter = query.substr(0, separator);
        if (parameter.starts_with(USER_ID)) {
            const std::string_view value = parameter.substr(USER_ID.size());
            std::size_t digits = 0;
            while (digits < value.size() && is_digit(value[digits])) ++digits;
            if (digits > 0) return value.substr(0, digits);
        }
        if (separator == std::string_view::npos) return {};
        query.remove_prefix(separator + 1);
    }
}

}  // namespace

SegmentAttributes get_attributes_per_request(const intake::AccessRecord& request) {
    const std::string_view line = request.request;
    const std::string_view method = line.substr(0, 4);
    if (method != "GET " && method != "PUT ") return {};
    if (line.substr(4, SEGMENTS.size()) != SEGMENTS) return {};
    const std::size_t piece_at = 4 + SEGMENTS.size();
    const std::size_t slash = line.find('/', piece_at);
    if (slash == std::string_view::npos) return {};
    const std::string_view piece = line.substr(piece_at, slash - piece_at);
    if (piece.size() <= STREAM.size() || !piece.ends_with(STREAM)) return {};
    if (line.substr(slash, SEGMENTS_INDEX.size()) != SEGMENTS_INDEX) return {};

    std::uint64_t bytes = 0;
    if (!read_byte_count(request.body_bytes_sent, bytes) || bytes < MINIMUM_BYTES) return {};

    // The shortest non-empty beginning of the piece that ".stream" follows.
    const std::string_view feed_name = piece.substr(0, piece.find(STREAM, 1));
    return SegmentAttributes{feed_name, user_id_of(line), request.body_bytes_sent, request.time, bytes};
}

}  // namespace accounting
