/*
 * Turns the time stamp of a log line into seconds since the Unix epoch, or into nothing when the
 * text is not a valid stamp. The plain parse checks the length first, because the fixed positions
 * it reads afterwards rely on it, then separators, digits, ranges and the calendar. The overload
 * with a cache parses only when the text differs from the last one. It changes the caller's cache
 * without a lock, so threads must not share one.
 */
#include "intake/log_time.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>

namespace intake {
namespace {

constexpr std::size_t TIME_STAMP_SIZE = 26;  // "dd/Mon/yyyy:HH:MM:SS +hhmm"

bool two_digits(std::string_view text, std::size_t at, int& value) {
    // A character below '0' wraps round in the unsigned char, so the one comparison with 9 refuses
    // both sides: '/' gives 255. The caller ensures that at + 1 is inside the text.
    const unsigned char a = static_cast<unsigned char>(text[at]) - '0';
    const unsigned char b = static_cast<unsigned char>(text[at + 1]) - '0';
    if (a > 9 || b > 9) return false;
    value = a * 10 + b;
    return true;
}

// Month names are matched by hand so that the system's locale plays no part.
int month_number(std::string_view name) {
    static constexpr const char* MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                             "jul", "aug", "sep", "oct", "nov", "dec"};
    char lower[3];
    for (int i = 0; i < 3; ++i) {
        const char c = name[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (int m = 0; m < 12; ++m) {
        if (std::memcmp(lower, MONTHS[m], 3) == 0) return m + 1;
    }
    return 0;
}

}  // namespace

std::optional<LogInstant> parse_log_time(std::string_view text) {
    using namespace std::chrono;
    if (text.size() != TIME_STAMP_SIZE) return std::nullopt;
    if (text[2] != '/' || text[6] != '/' || text[11] != ':' || text[14] != ':' ||
        text[17] != ':' || text[20] != ' ' || (text[21] != '+' && text[21] != '-')) {
        return std::nullopt;
    }
    int day, hi, lo, hour, minute, second, offset_hours, offset_minutes;
    if (!two_digits(text, 0, day) || !two_digits(text, 7, hi) || !two_digits(text, 9, lo) ||
        !two_digits(text, 12, hour) || !two_digits(text, 15, minute) ||
        !two_digits(text, 18, second) || !two_digits(text, 22, offset_hours) ||
        !two_digits(text, 24, offset_minutes)) {
        return std::nullopt;
    }
    const int month = month_number(text.substr(3, 3));
    if (month == 0 || hour > 23 || minute > 59 || second > 59 || offset_hours > 23 ||
        offset_minutes > 59) {
        return std::nullopt;
    }
    const year_month_day date{year{hi * 100 + lo}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    // Refuses a day the month lacks, such as 31 April, 29 February 2023 or day 0.
    if (!date.ok()) return std::nullopt;
    // The sign covers hours and minutes alike: -0330 gives -12600. Subtracting the offset turns
    // local time into UTC, so 12:00:00 +0200 becomes 10:00:00.
    const int offset = (offset_hours * 60 + offset_minutes) * 60 * (text[21] == '-' ? -1 : 1);
    const auto local = sys_days{date}.time_since_epoch() + hours{hour} + minutes{minute} + seconds{second};
    return duration_cast<seconds>(local).count() - offset;
}

namespace {

std::uint64_t word_at(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Whether the text is the one cached. A stamp of the usual length is
// compared in four words, without a call: nearly every line asks.
bool is_cached(std::string_view text, const LogTimeCache& cache) {
    if (text.size() != cache.size) return false;
    if (text.size() != TIME_STAMP_SIZE) return std::memcmp(text.data(), cache.text, text.size()) == 0;
    const char* const a = text.data();
    const char* const b = cache.text;
    // The last word starts at byte 18 and overlaps the third, which compares bytes 24 and 25
    // without reading past the stamp.
    constexpr std::size_t LAST = TIME_STAMP_SIZE - 8;
    return ((word_at(a) ^ word_at(b)) | (word_at(a + 8) ^ word_at(b + 8)) | (word_at(a + 16) ^ word_at(b + 16)) |
            (word_at(a + LAST) ^ word_at(b + LAST))) == 0;
}

}  // namespace

std::optional<LogInstant> parse_log_time(std::string_view text, LogTimeCache& cache) {
    if (is_cached(text, cache)) return cache.instant;
    cache.instant = parse_log_time(text);
    // Only texts of the stamp's length can be valid; longer ones are not cached.
    if (text.size() <= sizeof cache.text) {
        std::memcpy(cache.text, text.data(), text.size());
        cache.size = text.size();
    } else {
        // The instant already belongs to the new text, so the older text still held must not match
        // again.
        cache.size = 0;
    }
    return cache.instant;
}

}  // namespace intake
