/*
 * Checks the text of one console line and the test that tells whether a descriptor is the
 * journal's stream. A line is a time stamp, a level and an escaped message, with a priority in
 * front when the journal reads it. The stamp changes from call to call, so the tests cut it off by
 * position and compare the rest exactly. The descriptor test stands in an ordinary file for the
 * stream.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "job/console_log.hpp"
#include "support/test_support.hpp"

namespace {

TEST(ConsoleLog, Layout) {
    // The dot does not match a line feed, so the pattern also fails on a message that spans two
    // lines.
    const std::regex layout(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - (INFO|ERROR) - .*\n)");
    const std::string info = job::format_log_line(job::LogLevel::info, "Data write  successfully.");
    const std::string error = job::format_log_line(job::LogLevel::error, "An error occurred: x");
    EXPECT_TRUE(std::regex_match(info, layout)) << info;
    EXPECT_TRUE(std::regex_match(error, layout)) << error;
    // The stamp takes 23 characters: 10 for the date, a space, 8 for the time, a comma and 3 for
    // the milliseconds.
    EXPECT_EQ(info.substr(23), " - INFO - Data write  successfully.\n");
    EXPECT_EQ(error.substr(23), " - ERROR - An error occurred: x\n");
}

TEST(ConsoleLog, WarningLevel) {
    EXPECT_EQ(job::format_log_line(job::LogLevel::warning, "w").substr(23), " - WARNING - w\n");
}

// One message is one line, whatever bytes a path or a file's text brings.
TEST(ConsoleLog, ControlBytesAreEscaped) {
    // A line feed becomes "\n", while the other control bytes become "\x" and two lower-case hex
    // digits. The row that starts with a zero byte gives its length, 8, because a plain C string
    // would end there.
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

// journald reads the priority off the front and keeps the rest unchanged.
TEST(ConsoleLog, JournalPriorities) {
    for (const auto& [level, prefix] : {std::pair{job::LogLevel::error, "<3>"}, std::pair{job::LogLevel::warning, "<4>"},
                                        std::pair{job::LogLevel::info, "<6>"}}) {
        const std::string plain = job::format_log_line(level, "a\nb");
        // The third argument asks for the priority, three characters that push the stamp to 3 and
        // the text after it to 26.
        const std::string marked = job::format_log_line(level, "a\nb", true);
        EXPECT_EQ(marked.substr(0, 3), prefix);
        // The time stamps may differ in their milliseconds.
        EXPECT_EQ(marked.substr(3 + 23), plain.substr(23));
    }
}

TEST(ConsoleLog, JournalStreamMustNameTheDescriptor) {
    test_support::TempDir dir;
    const std::string path = dir.file("stream");
    test_support::write_file(path, "");
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat status;
    ASSERT_EQ(::fstat(fd, &status), 0);
    // systemd gives JOURNAL_STREAM in this form, the device and the inode in decimal with a colon
    // between them.
    const std::string device = std::to_string(status.st_dev), inode = std::to_string(status.st_ino);
    const struct {
        std::string value;
        bool journal;
    } cases[] = {
        {device + ":" + inode, true},
        {device + ":" + std::to_string(status.st_ino + 1), false},
        {std::to_string(status.st_dev + 1) + ":" + inode, false},
        {device + ":" + inode + " ", false},
        {device + ":" + inode + ":1", false},
        {" " + device + ":" + inode, false},
        {device + inode, false},
        {":" + inode, false},
        {"", false},
    };
    // The whole value has to match. For device 5 and inode 12 only "5:12" does; "5:13", "512",
    // "5:12:1" and "5:12" with a space on either side do not.
    for (const auto& c : cases) EXPECT_EQ(job::names_journal_stream(c.value.c_str(), fd), c.journal) << c.value;
    // A null pointer is what getenv gives for an unset variable, and -1 is a descriptor that
    // cannot be examined; both have to give false.
    EXPECT_FALSE(job::names_journal_stream(nullptr, fd));
    EXPECT_FALSE(job::names_journal_stream((device + ":" + inode).c_str(), -1));
    ::close(fd);
}

}  // namespace
