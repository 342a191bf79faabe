#include "accounting/accounting.hpp"

#include <charconv>
#include <cstring>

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
    // The query ends at the next space; parameters are separated by '&'.
    // Queries are short: one pass byte by byte beats a search call per piece.
    const char* p = request.data() + mark + 1;
    const char* const end = request.data() + request.size();
    while (p != end && *p != ' ') {
        if (static_cast<std::size_t>(end - p) > USER_ID.size() &&
            std::memcmp(p, USER_ID.data(), USER_ID.size()) == 0) {
            const char* const digits = p + USER_ID.size();
            p = digits;
            while (p != end && is_digit(*p)) ++p;
            if (p != digits) return std::string_view(digits, static_cast<std::size_t>(p - digits));
        }
        while (p != end && *p != '&' && *p != ' ') ++p;
        if (p != end && *p == '&') ++p;
    }
    return {};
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
