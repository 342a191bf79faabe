// Console log: one line per message on standard error,
// "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message" in local time.
#pragma once

#include <string>
#include <string_view>

namespace job {

enum class LogLevel { info, warning, error };

// Control bytes in the message (a line feed in a path, an escape sequence)
// are written as "\n" or "\xNN", so that one message is always one line.
std::string format_log_line(LogLevel level, std::string_view message);

// A line that cannot be written (standard error closed, or a pipe whose
// reader has gone) is lost: it never changes what the run does.
void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);

}  // namespace job
