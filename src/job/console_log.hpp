// Console log: one line per message on standard error,
// "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message" in local time; under journald
// each line starts with its syslog priority, which journald takes off and
// keeps, so that `journalctl -p err` finds a failed run.
#pragma once

#include <string>
#include <string_view>

namespace job {

enum class LogLevel { info, warning, error };

// Control bytes in the message (a line feed in a path, an escape sequence)
// are written as "\n" or "\xNN", so that one message is always one line.
// `priority` puts "<3>", "<4>" or "<6>" in front.
std::string format_log_line(LogLevel level, std::string_view message, bool priority = false);

// Whether JOURNAL_STREAM's value ("DEVICE:INODE", in decimal, as systemd sets
// it) names the file open at `fd`. A stream handed on to a child is not
// journald's once the child's standard error goes elsewhere (`2>file`), so
// the variable alone says nothing.
bool names_journal_stream(const char* journal_stream, int fd);

// From the start of the run on, every line carries its priority or none.
void use_journal_priorities(bool use);

// A line that cannot be written (standard error closed, or a pipe whose
// reader has gone) is lost: it never changes what the run does.
void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);

}  // namespace job
