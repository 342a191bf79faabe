/*
 * Checks how the job turns its arguments into a command, and that its help text is complete and
 * fits 80 columns. The first test sends a table of argument lists through a helper that builds the
 * argv a real main would get, then compares four fields of the result, so a row also pins what has
 * to stay empty. All rows run in one process, so a parse may not carry anything over from the one
 * before. The second test needs only the help text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/command_line.hpp"

namespace {

using job::CommandAction;

// The list comes by value because the program name is put in front of it. The pointers in argv
// lead into these strings, which die on return, so the caller can use the result only as far as it
// owns its text.
job::CommandLine parse(std::vector<std::string> arguments) {
    // This has to come before any pointer is taken, since inserting moves the strings.
    arguments.insert(arguments.begin(), "segment-accounting");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    // The closing null is part of argv but not of the count: one argument gives a count of 2 and
    // three pointers.
    argv.push_back(nullptr);
    return job::parse_command_line(static_cast<int>(arguments.size()), argv.data());
}

// Options anywhere before "--", as getopt_long takes them; the first of
// --help, -h, --version or an unknown option decides; two logs give the usage.
TEST(CommandLine, Forms) {
    // A log is expected only with the action run, even where one was named first. dry_run keeps
    // what was seen before the decision, so "--dry-run --help" gives help with true. In "-- -- -x"
    // the first "--" ends the options, which makes the second "--" and "-x" two logs.
    const struct {
        std::vector<std::string> arguments;
        CommandAction action;
        bool dry_run;
        std::optional<std::string> log;
        std::string unknown;
    } cases[] = {
        {{}, CommandAction::run, false, std::nullopt, ""},
        {{"/var/log/nginx/access.log"}, CommandAction::run, false, "/var/log/nginx/access.log", ""},
        {{"--help"}, CommandAction::help, false, std::nullopt, ""},
        {{"-h"}, CommandAction::help, false, std::nullopt, ""},
        {{"--version"}, CommandAction::version, false, std::nullopt, ""},
        {{"--dry-run"}, CommandAction::run, true, std::nullopt, ""},
        {{"--dry-run", "access.log"}, CommandAction::run, true, "access.log", ""},
        {{"access.log", "--dry-run"}, CommandAction::run, true, "access.log", ""},
        {{"--dry-run", "--dry-run"}, CommandAction::run, true, std::nullopt, ""},
        {{"--dry-run", "--", "-access.log"}, CommandAction::run, true, "-access.log", ""},
        {{"--", "--dry-run"}, CommandAction::run, false, "--dry-run", ""},
        {{"--", "-"}, CommandAction::run, false, "-", ""},
        {{"--"}, CommandAction::run, false, std::nullopt, ""},
        // --help and --version with other options, and before anything wrong.
        {{"--dry-run", "--help"}, CommandAction::help, true, std::nullopt, ""},
        {{"access.log", "--dry-run", "-h"}, CommandAction::help, true, std::nullopt, ""},
        {{"--version", "--help"}, CommandAction::version, false, std::nullopt, ""},
        {{"--help", "a", "b"}, CommandAction::help, false, std::nullopt, ""},
        {{"--help", "-x"}, CommandAction::help, false, std::nullopt, ""},
        {{"--", "--help"}, CommandAction::run, false, "--help", ""},
        // Anything else that starts with "-" before "--".
        {{"-x"}, CommandAction::unknown_option, false, std::nullopt, "-x"},
        {{"-"}, CommandAction::unknown_option, false, std::nullopt, "-"},
        {{"--dry-run=access.log"}, CommandAction::unknown_option, false, std::nullopt, "--dry-run=access.log"},
        {{"--HELP"}, CommandAction::unknown_option, false, std::nullopt, "--HELP"},
        {{"-x", "--help"}, CommandAction::unknown_option, false, std::nullopt, "-x"},
        {{"a", "b", "-x"}, CommandAction::unknown_option, false, std::nullopt, "-x"},
        // Two or more logs: the usage lines.
        {{"a", "b"}, CommandAction::usage, false, std::nullopt, ""},
        {{"a", "--", "b"}, CommandAction::usage, false, std::nullopt, ""},
        {{"--", "--", "-x"}, CommandAction::usage, false, std::nullopt, ""},
        {{"a", "--dry-run", "b"}, CommandAction::usage, true, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments) shown += " '" + argument + "'";
        const job::CommandLine command = parse(c.arguments);
        EXPECT_EQ(command.action, c.action) << shown;
        EXPECT_EQ(command.dry_run, c.dry_run) << shown;
        EXPECT_EQ(command.log_path, c.log) << shown;
        EXPECT_EQ(command.unknown_option, c.unknown) << shown;
    }
}

// The help names every setting with its default and every exit status.
TEST(CommandLine, HelpText) {
    const std::string help(job::help_text());
    // The two exit statuses are searched with the line feed and the indent, since a bare 0 or 1
    // could match inside other text.
    for (const char* word : {"ACCESS_LOG_PATH", "/var/log/nginx/access.log.1", "LAST_RUN_TIME_PATH",
                             "/etc/quimra/last_bandwidth_check.json", "QUIMRA_DB_PATH", "/etc/quimra/quimra.db",
                             "JSON_LOGS", "METRICS_PATH", "--dry-run", "--version", "--help", "\n  0  ", "\n  1  "}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    // The line feed is not counted: a line from 0 with its line feed at 80 is 80 bytes long and
    // passes, and the next one starts at 81.
    for (std::size_t start = 0, end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    }
}

}  // namespace
