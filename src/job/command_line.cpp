/*
 * Turns the program's arguments into a CommandLine value and supplies the texts for --version and
 * --help. The parser goes through the arguments once, from left to right, and gathers log names in
 * a local list. Help, version or an unknown option ends the scan at once, so the number of logs is
 * judged only when the scan reaches the end. Nothing here prints, exits or keeps state between
 * calls: the caller acts on the returned action.
 */
#include "job/command_line.hpp"

#include <vector>

namespace job {

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine command;
    // Views into argv, which must stay alive during the call; the one name that is kept is copied
    // into the result below.
    std::vector<std::string_view> logs;
    bool options_ended = false;
    for (int at = 1; at < argc; ++at) {
        const std::string_view argument = argv[at];
        // Tested before anything else, so that after "--" even "--help" or a second "--" is a log
        // name.
        if (options_ended) {
            logs.push_back(argument);
            continue;
        }
        // Must come before the test for a leading '-', which would otherwise report "--" as an
        // unknown option.
        if (argument == "--") {
            options_ended = true;
        } else if (argument == "--dry-run") {
            command.dry_run = true;
        } else if (argument == "--help" || argument == "-h" || argument == "--version") {
            // As with getopt_long's callers, the first of these ends the
            // scan: what follows, a second log or a wrong option included,
            // is not looked at.
            command.action = argument == "--version" ? CommandAction::version : CommandAction::help;
            // Logs seen so far are dropped: "a.log --help" leaves log_path unset. A --dry-run
            // given earlier stays set beside the action.
            return command;
        } else if (argument.starts_with('-')) {
            // "-" alone too: the job does not read standard input, and a log
            // of that name is better named as "-- -". No option takes a
            // value, so "--dry-run=x" is none either.
            command.action = CommandAction::unknown_option;
            // The first wrong option wins over a later --help: "--bad --help" ends here with
            // "--bad".
            command.unknown_option = argument;
            return command;
        } else {
            // An empty argument also lands here and counts as a log.
            logs.push_back(argument);
        }
    }
    // Counted only after the whole scan, so "a.log b.log --help" gives help and not usage. With
    // two or more, log_path stays unset.
    if (logs.size() >= 2) {
        command.action = CommandAction::usage;
    } else if (logs.size() == 1) {
        // An empty name still sets log_path, which differs from no log given.
        command.log_path = std::string(logs.front());
    }
    return command;
}

std::string version_text() {
    return std::string("segment-accounting ") + SEGMENT_ACCOUNTING_VERSION;
}

std::string_view help_text() {
    // The view refers to a string literal, so it stays valid for the whole program. The text
    // starts right after the opening parenthesis, without a blank first line, and a closing
    // parenthesis followed directly by a double quote inside it would end the literal early.
    return R"(Usage: segment-accounting [--dry-run] [[--] ACCESS_LOG]
       segment-accounting --help | -h | --version

Reads nginx's access log, sums the body bytes of the GET and PUT requests for
a live feed's segment index (/live/segments/FEED.stream/segments_index/...,
at least 150 bytes) per user (the query parameter user_id=DIGITS) and feed,
in MiB, and adds the sums to today's rows (UTC date) of the table
trafficConsumption, in one transaction. A checkpoint file and a positions
file beside it make every log line count once, however often the job runs.

Arguments (options in any order before "--"):
  ACCESS_LOG    the access log to read, instead of ACCESS_LOG_PATH; after
                "--" its name may begin with "-"
  --dry-run     read and sum as a run does and print the same lines up to
                the OrgStreamBandwidth line, then "Dry run: nothing was
                written."; checks that the run could write the database
                file, its directory and WAL files, the lock file and the
                checkpoint's directory; writes and creates no file, opens
                the database read-only only to check its table
  -h, --help    print this text and exit, whatever else is given
  --version     print the version and exit, whatever else is given

Settings (environment variables, read once at start; a variable that is set
wins even when empty, except METRICS_PATH and METRICS_SITE):
  ACCESS_LOG_PATH     the access log to read
                      (default /var/log/nginx/access.log.1)
  ACCESS_LOG_OLDDIR   where logrotate moves its rotations (its olddir),
                      relative to the log's directory unless absolute; the
                      rotations are looked for beside the log too
                      (default none)
  LAST_RUN_TIME_PATH  the checkpoint file, with <path>.lock and
                      <path>.positions beside it
                      (default /etc/quimra/last_bandwidth_check.json)
  QUIMRA_DB_PATH      the SQLite database holding trafficConsumption
                      (default /etc/quimra/quimra.db)
  JSON_LOGS           true (any letter case) reads JSON lines, anything else
                      the text format (default false)
  METRICS_PATH        a metrics file for Prometheus, rewritten at the end of
                      every run (default none)
  METRICS_SITE        the label site="..." of every series in it (default
                      the file's name without .prom; the template unit sets
                      its instance name)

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
