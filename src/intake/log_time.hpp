// Log time stamps: "dd/Mon/yyyy:HH:MM:SS +hhmm", as instants.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "intake/intake.hpp"

namespace intake {

// The instant a log time stamp names, or nothing when the text is not exactly
// of that form (month names are English in any letter case).
std::optional<LogInstant> parse_log_time(std::string_view text);

// Consecutive log lines nearly always share a second: remembering the last
// text parsed saves almost every parse.
struct LogTimeCache {
    char text[32] = {};
    std::size_t size = 0;
    std::optional<LogInstant> instant;
};
std::optional<LogInstant> parse_log_time(std::string_view text, LogTimeCache& cache);

}  // namespace intake
