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

std::string_view user_id_of(std::string_view request) {
    for (std::size_t at = request.find(USER_ID); at != std::string_view::npos;
         at = request.find(USER_ID, at + 1)) {
        const std::size_t digits = at + USER_ID.size();
        std::size_t end = digits;
        while (end < request.size() && is_digit(request[end])) ++end;
        if (end > digits) return request.substr(digits, end - digits);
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
