/*
 * Checks the layout of a console line, from timestamp and level to message and line end, and how
 * control bytes in a message are written.
 */
#include <gtest/gtest.h>

#include <regex>

#include "job/console_log.hpp"

namespace {

TEST(ConsoleLog, Layout) {
    const std::regex layout(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - (INFO|ERROR) - .*\n)");
    const std::string info = job::format_log_line(job::LogLevel::info, "Data write  successfully.");
    const std::string error = job::format_log_line(job::LogLevel::error, "An error occurred: x");
    EXPECT_TRUE(std::regex_match(info, layout)) << info;
    EXPECT_TRUE(std::regex_match(error, layout)) << error;
    // The timestamp takes 23 characters, 10 + 1 + 8 + 1 + 3, and changes with each run, so only
    // the rest is compared.
    EXPECT_EQ(info.substr(23), " - INFO - Data write  successfully.\n");
    EXPECT_EQ(error.substr(23), " - ERROR - An error occurred: x\n");
}

TEST(ConsoleLog, WarningLevel) {
    EXPECT_EQ(job::format_log_line(job::LogLevel::warning, "w").substr(23), " - WARNING - w\n");
}

// One message is one line, whatever bytes a path or a file's text brings.
TEST(ConsoleLog, ControlBytesAreEscaped) {
    // A newline has a short form, the other control bytes become \x and two hex digits. The
    // explicit length 8 keeps the leading NUL, which would otherwise end the string.
    const struct {
        std::string message;
        std::string written;
    } cases[] = {
        {"a\nb", "a\\nb"},
        {"a\r\tb", "a\\x0d\\x09b"},
        {std::string("\0\x01\x1b[31m\x7f", 8), "\\x00\\x01\\x1b[31m\\x7f"},
        {"\n", "\\n"},
        // Printable ASCII, a backslash and UTF-8 pass unchanged.
        {"' ~\\ caf\xc3\xa9", "' ~\\ caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(job::format_log_line(job::LogLevel::info, c.message).substr(23), " - INFO - " + c.written + "\n")
            << c.written;
    }
}

}  // namespace
