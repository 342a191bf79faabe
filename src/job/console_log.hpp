// Console log: one line per message on standard error,
// "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message" in local time.
#pragma once

#include <string>
#include <string_view>

namespace job {

enum class LogLevel { info, error };

std::string format_log_line(LogLevel level, std::string_view message);
void log_info(std::string_view message);
void log_error(std::string_view message);

}  // namespace job
