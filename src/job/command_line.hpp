// What the command line asks for. Options may stand anywhere before "--", as
// getopt_long takes them: --dry-run, and --help, -h or --version, which win
// over everything after them. After "--" every argument is a log, so a log
// whose name begins with "-" goes there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace job {

enum class CommandAction {
    run,             // account the log
    help,            // print the help text, touch nothing
    version,         // print the version, touch nothing
    usage,           // two or more logs: the usage lines, touch nothing
    unknown_option,  // an argument starting with "-" that is no option
};

struct CommandLine {
    CommandAction action = CommandAction::run;
    bool dry_run = false;                 // read and sum, write nothing
    std::optional<std::string> log_path;  // replaces ACCESS_LOG_PATH when given
    std::string unknown_option;           // the argument, for unknown_option
};

// Pure: looks only at the arguments after the program name.
CommandLine parse_command_line(int argc, const char* const* argv);

// "segment-accounting 1.0.0"
std::string version_text();
// What --help prints: what the job does, its arguments, settings and exit
// statuses.
std::string_view help_text();

}  // namespace job
