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
    EXPECT_EQ(info.substr(23), " - INFO - Data write  successfully.\n");
    EXPECT_EQ(error.substr(23), " - ERROR - An error occurred: x\n");
}

}  // namespace
