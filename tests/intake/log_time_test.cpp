/*
 * Checks the conversion of log times such as 15/Dec/2026:07:40:02 +0000 to seconds since the Unix
 * epoch. Tables of texts go through parse_log_time, which yields a value for a well-formed time
 * and std::nullopt otherwise. The overload that takes a LogTimeCache is then held to the answers
 * of the plain one. The locale test changes process-wide state and puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "intake/file_read.hpp"
#include "intake/intake.hpp"
#include "intake/line_parser.hpp"
#include "intake/log_time.hpp"

namespace {

using intake::parse_log_time;

TEST(LogTime, InstantsApplyTheOffset) {
    // 2026-12-15T07:40:02Z
    constexpr intake::LogInstant utc = 1797320402;
    // The offset is subtracted from the written time: 02:10:02 -0530 is 02:10:02 plus 5:30, so
    // 07:40:02 UTC. The last row shows that -1 is a real instant, one second before the epoch, and
    // so cannot double as the failure value.
    const struct {
        const char* text;
        intake::LogInstant expected;
    } cases[] = {
        {"15/Dec/2026:07:40:02 +0000", utc},
        {"15/Dec/2026:08:40:02 +0100", utc},
        {"15/Dec/2026:02:10:02 -0530", utc},
        {"14/Dec/2026:23:40:02 -0800", utc},
        {"15/dec/2026:07:40:02 +0000", utc},
        {"15/DEC/2026:07:40:02 +0000", utc},
        {"01/Jan/1970:00:00:00 +0000", 0},
        {"29/Feb/2024:12:00:00 +0000", 1709208000},
        {"31/Dec/1969:23:59:59 +0000", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_log_time(c.text), c.expected) << c.text;
    }
}

// Wrong shapes come first, then well-shaped texts with impossible values: 29/Feb/2026 fails
// because 2026 is not a leap year, and +0060 because offset minutes end at 59.
TEST(LogTime, RejectsAnythingButTheExactForm) {
    for (const char* text : {
             "",
             "5/Dec/2026:07:40:02 +0000",
             "15/Dec/2026:7:40:02 +0000",
             "15/Dez/2026:07:40:02 +0000",
             "15/December/2026:07:40:02 +0000",
             "15/Dec/2026:07:40:02 +00:00",
             "15/Dec/2026:07:40:02 0000",
             "15/Dec/2026:07:40:02",
             "15/Dec/2026 07:40:02 +0000",
             "15/Dec/2026:07:40:02  +0000",
             "15/Dec/2026:07:40:02 +0000 ",
             "X [15/Dec/2026:07:40:02 +0000",
             "31/Nov/2026:07:40:02 +0000",
             "29/Feb/2026:07:40:02 +0000",
             "00/Dec/2026:07:40:02 +0000",
             "15/Dec/2026:24:00:00 +0000",
             "15/Dec/2026:07:60:02 +0000",
             "15/Dec/2026:07:40:60 +0000",
             "15/Dec/2026:07:40:02 +2400",
             "15/Dec/2026:07:40:02 +0060",
             "1a/Dec/2026:07:40:02 +0000",
             "15/Dec/2026:07:40:0\xd9\xa3 +0000",
         }) {
        EXPECT_EQ(parse_log_time(text), std::nullopt) << text;
    }
}

TEST(LogTime, EnglishMonthsWhateverTheLocale) {
    const char* const previous = std::setlocale(LC_ALL, nullptr);
    // Copied because later setlocale calls may overwrite the string that the pointer refers to.
    const std::string saved = previous ? previous : "C";
    for (const char* locale : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"}) {
        std::setlocale(LC_ALL, locale);  // may be missing; the month names must not care
        EXPECT_EQ(parse_log_time("01/May/2026:00:00:00 +0000"), 1777593600) << locale;
        EXPECT_EQ(parse_log_time("01/Mai/2026:00:00:00 +0000"), std::nullopt) << locale;
    }
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(LogTime, CacheGivesTheSameAnswers) {
    intake::LogTimeCache cache;
    // Repeats come both back to back and after a failed text, so a stale result or a failure
    // remembered as a success would show.
    for (const char* text : {"15/Dec/2026:07:40:02 +0000", "15/Dec/2026:07:40:02 +0000", "bad",
                             "15/Dec/2026:07:40:03 +0000", "bad", "", "15/Dec/2026:07:40:03 +0000"}) {
        EXPECT_EQ(parse_log_time(text, cache), parse_log_time(text)) << text;
    }
}

}  // namespace
