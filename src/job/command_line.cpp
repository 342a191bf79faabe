/*
 * Turns the arguments into a CommandLine and supplies the version and help texts. The parser works
 * from front to back: a lone --help, -h or --version first, then an optional --dry-run, then an
 * optional "--", and what is left must be at most one log. It prints nothing and reports bad input
 * through the action, so the caller decides on output and exit status.
 */
#include "job/command_line.hpp"

#include <vector>

namespace job {

CommandLine parse_command_line(int argc, const char* const* argv) {
    // Needs argc to be at least 1, since the program name is skipped. The views point into argv;
    // what the result keeps is copied into strings.
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    CommandLine command;
    // These count only as the sole argument: "--dry-run --help" ends as an unknown option, and
    // "--help x" as usage.
    if (arguments.size() == 1) {
        const std::string_view only = arguments.front();
        if (only == "--help" || only == "-h") command.action = CommandAction::help;
        if (only == "--version") command.action = CommandAction::version;
        // Any other single argument, such as a log or --dry-run, goes on to the general parsing
        // below.
        if (command.action != CommandAction::run) return command;
    }
    std::size_t next = 0;
    if (next < arguments.size() && arguments[next] == "--dry-run") {
        command.dry_run = true;
        ++next;
    }
    bool options_ended = false;
    // Looked for after --dry-run, so "-- --dry-run" names a log called "--dry-run", while
    // "--dry-run -- -x" is a dry run over the log "-x". A "--" with nothing after it leaves
    // log_path unset.
    if (next < arguments.size() && arguments[next] == "--") {
        options_ended = true;
        ++next;
    }
    const std::size_t logs = arguments.size() - next;
    // The count is tested before the leading dash, so "--bad x" gives usage, not an unknown
    // option. With nothing left, the action stays run and the caller's configured log applies.
    if (logs >= 2) {
        command.action = CommandAction::usage;
    } else if (logs == 1) {
        const std::string_view log = arguments[next];
        // "-" alone too: the job does not read standard input, and a log of
        // that name is better named as "-- -".
        if (!options_ended && log.starts_with('-')) {
            command.action = CommandAction::unknown_option;
            command.unknown_option = log;
        } else {
            command.log_path = std::string(log);
        }
    }
    return command;
}

std::string version_text() {
    // Starting from a std::string makes + join the texts. No line feed is added here; the caller
    // appends one.
    return std::string("segment-accounting ") + SEGMENT_ACCOUNTING_VERSION;
}

std::string_view help_text() {
    // A view of a literal, valid for the whole program, and already ending in a line feed. The
    // text repeats the parser's rules by hand, so a change to the options above has to be made
    // here too.
    return R"(Usage: segment-accounting [--dry-run] [[--] ACCESS_LOG]
       segment-accounting --help | -h | --version

Reads nginx's access log, sums the body bytes of the GET and PUT requests for
a live feed's segment index (/live/segments/FEED.stream/segments_index/...,
at least 150 bytes) per user (the query parameter user_id=DIGITS) and feed,
in MiB, and adds the sums to today's rows (UTC date) of the table
trafficConsumption, in one transaction. A checkpoint file and a positions
file beside it make every log line count once, however often the job runs.

Arguments:
  ACCESS_LOG    the access log to read, instead of ACCESS_LOG_PATH; after
                "--" its name may begin with "-"
  --dry-run     read and sum as a run does and print the same lines up to
                the OrgStreamBandwidth line, then "Dry run: nothing was
                written."; writes and creates no file, opens the database
                read-only only to check its table
  -h, --help    print this text and exit
  --version     print the version and exit

Settings (environment variables, read once at start; a variable that is set
wins even when empty, except METRICS_PATH):
  ACCESS_LOG_PATH     the access log to read
                      (default /var/log/nginx/access.log.1)
  LAST_RUN_TIME_PATH  the checkpoint file, with <path>.lock and
                      <path>.positions beside it
                      (default /etc/quimra/last_bandwidth_check.json)
  QUIMRA_DB_PATH      the SQLite database holding trafficConsumption
                      (default /etc/quimra/quimra.db)
  JSON_LOGS           true (any letter case) reads JSON lines, anything else
                      the text format (default false)
  METRICS_PATH        a metrics file for Prometheus, rewritten at the end of
                      every run (default none)

Exit statuses:
  0  the run ended in order (rows written, or nothing to write), a dry run
     ended, two or more logs were given (usage printed), or there is no
     database file at QUIMRA_DB_PATH (nothing done)
  1  the run failed and committed nothing (the ERROR line says why), an
     unknown option, or (rarely) the rows were committed but the positions
     file or the checkpoint could not be moved into place

Console lines go to standard error. See segment-accounting(8).
)";
}

}  // namespace job
