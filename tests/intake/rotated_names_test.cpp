// The names that count as a log's rotations, and the ones that do not.
#include <gtest/gtest.h>

#include "intake/rotated_names.hpp"

namespace {

// A dot suffix is read as a rotation count and a dash suffix as a date or a time in seconds, so
// `dated` is true only for the dash forms. Eight, ten and fourteen digits pass after the dash,
// four and fifteen do not. A compression ending counts only behind a number, which is why
// "access.log.gz" is refused.
TEST(RotatedNames, WhatFollowsTheLogsName) {
    const struct {
        const char* name;
        bool matches;
        bool dated;
        bool compressed;
    } cases[] = {
        {"access.log.1", true, false, false},
        {"access.log.12.gz", true, false, true},
        {"access.log.3.xz", true, false, true},
        {"access.log.3.zst", true, false, true},
        {"access.log.3.bz2", true, false, true},
        {"access.log-20261215", true, true, false},
        {"access.log-2026121503.gz", true, true, true},
        {"access.log-20261215031500", true, true, false},
        {"access.log-1765784700", true, true, false},  // dateformat -%s
        // Not rotations of access.log:
        {"access.log", false, false, false},
        {"access.log-site2.log", false, false, false},
        {"access.log-site2.log.1", false, false, false},
        {"access.log.site2", false, false, false},
        {"access.log.gz", false, false, false},
        {"access.log.", false, false, false},
        {"access.log.1.gz.1", false, false, false},
        {"access.log.1.tmp", false, false, false},
        {"access.log-2026", false, false, false},  // too short for a date
        {"access.log-123456789012345", false, false, false},
        {"access.log.-1", false, false, false},
        {"shop.access.log.1", false, false, false},
        {"access.log1", false, false, false},
    };
    for (const auto& c : cases) {
        const intake::RotationSuffix found = intake::rotation_suffix(c.name, "access.log");
        EXPECT_EQ(found.matches, c.matches) << c.name;
        EXPECT_EQ(found.dated, c.dated) << c.name;
        EXPECT_EQ(found.compressed, c.compressed) << c.name;
    }
}

// No log name is given here, so the verdict rests on the name alone. That makes it looser than
// rotation_suffix: "x.gz" is enough, and "shop.access.log.1" counts although it is no rotation of
// access.log.
TEST(RotatedNames, NamesTheWebServerDoesNotWrite) {
    for (const char* name : {"access.log.1", "access.log.2.gz", "access.log-20261215", "shop.access.log.1", "x.gz"}) {
        EXPECT_TRUE(intake::looks_rotated(name)) << name;
    }
    for (const char* name : {"access.log", "access.log-site2.log", "access.json.log", "site-2", "1"}) {
        EXPECT_FALSE(intake::looks_rotated(name)) << name;
    }
}

// A higher count is older and a lower date is older. Counts compare as numbers: 10 is before 9,
// where comparing digits as text would turn the two round. Equal counts give false both ways,
// compressed or not, as a sort's ordering needs.
TEST(RotatedNames, OlderFirstAmongEqualTimes) {
    const auto suffix = [](const char* name) { return intake::rotation_suffix(name, "a"); };
    EXPECT_TRUE(intake::rotated_earlier(suffix("a.10"), suffix("a.9")));
    EXPECT_FALSE(intake::rotated_earlier(suffix("a.1"), suffix("a.2.gz")));
    EXPECT_TRUE(intake::rotated_earlier(suffix("a-20261214.gz"), suffix("a-20261215")));
    EXPECT_FALSE(intake::rotated_earlier(suffix("a.1"), suffix("a.1.gz")));
    EXPECT_FALSE(intake::rotated_earlier(suffix("a.1.gz"), suffix("a.1")));
}

}  // namespace
