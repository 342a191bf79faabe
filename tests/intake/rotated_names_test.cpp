// The names that count as a log's rotations, and the ones that do not.
#include <gtest/gtest.h>

#include "intake/rotated_names.hpp"

namespace {

// Every shape logrotate's naming directives give, and names that only share
// the log's prefix. `unknown`: a compression suffix of no known compressor,
// so the file's bytes decide.
TEST(RotatedNames, WhatFollowsTheLogsName) {
    // The expected class of a name. A none row expects matches and dated both false, a number row
    // matches without dated, and a date row both true, so one enum stands for two of the four
    // flags checked below.
    enum Kind { none, number, date };
    const struct {
        const char* log;
        const char* name;
        Kind kind;
        // Left false in the none rows too, and still compared there: access.log.gz ends in a
        // compressor's suffix, yet must not be reported as compressed, since nothing between the
        // log's name and that suffix marks a rotation.
        bool compressed = false;
        // Set only together with compressed: a suffix such as .lz4 after a mark counts as
        // compression first, and as an unknown kind second.
        bool unknown = false;
    } cases[] = {
        {"access.log", "access.log.1", number},
        {"access.log", "access.log.0", number},  // start 0
        {"access.log", "access.log.12.gz", number, true},
        {"access.log", "access.log.3.xz", number, true},
        {"access.log", "access.log.3.zst", number, true},
        {"access.log", "access.log.3.bz2", number, true},
        {"access.log", "access.log.1.gzip", number, true, true},  // compressext .gzip
        {"access.log", "access.log.1.lz4", number, true, true},
        {"access.log", "access.log.1.tmp", number, true, true},  // read only if its bytes are compressed
        // dateext, under any dateformat of specifiers and separators
        {"access.log", "access.log-20261215", date},
        {"access.log", "access.log-2027-01-01", date},
        {"access.log", "access.log-20270101-1798765401.gz", date, true},
        {"access.log", "access.log-2026121503.gz", date, true},
        {"access.log", "access.log-20261215031500", date},
        {"access.log", "access.log-1765784700", date},  // -%s
        {"access.log", "access.log-2027", date},         // -%Y
        {"access.log", "access.log-2027-05", date},      // -%Y-%V
        {"access.log", "access.log.20270101", date},     // .%Y%m%d
        {"access.log", "access.log_2027.01.01_12:00:00", date},
        {"access.log", "access.log-123456789012345", date},
        {"access.log", "access.log-2027-01-01.gzip", date, true, true},
        // extension .log: the mark goes before it
        {"access.log", "access.1.log", number},
        {"access.log", "access.0.log.gz", number, true},
        {"access.log", "access.1.log.gzip", number, true, true},
        {"access.log", "access-20270101.log.gz", date, true},
        {"access.log", "access-2027-01-01.log", date},
        {"access.json.log", "access.json.log.1", number},
        {"access.json.log", "access.json.1.log", number},  // extension .log
        {"access.json.log", "access.1.json.log", number},  // extension .json.log
        // Not rotations of the log:
        {"access.log", "access.log", none},
        {"access.log", "access.log-site2.log", none},
        {"access.log", "access.log-site2.log.1", none},
        {"access.log", "access.log.site2", none},
        {"access.log", "access.log.bak", none},
        {"access.log", "access.log.gz", none},
        {"access.log", "access.log.", none},
        {"access.log", "access.log.1.gz.1", none},
        {"access.log", "access.log.-1", none},
        {"access.log", "access.log-1", none},        // no specifier gives one digit
        {"access.log", "access.log-2027-1", none},
        {"access.log", "access.log-20270101~", none},
        {"access.log", "access.log-2027x01", none},
        {"access.log", "access.log1", none},
        {"access.log", "access.log20270101", none},  // a dateformat begins with its separator
        {"access.log", "shop.access.log.1", none},
        {"access.log", "access-site2.log", none},
        {"access.log", "access.json.log", none},
        {"access.log", "access.json.1.log", none},
        {"access.log", "access.json.log.1", none},
        {"access.json.log", "access.log.1", none},
        {"access.json.log", "access.1.log", none},
    };
    for (const auto& c : cases) {
        // The file's name goes first and the log's name second. Both are plain text, so swapping
        // them would still compile.
        const intake::RotationSuffix found = intake::rotation_suffix(c.name, c.log);
        EXPECT_EQ(found.matches, c.kind != none) << c.name << " of " << c.log;
        // A none row must give false here as well, so a name that is refused may not keep a date
        // found part of the way through.
        EXPECT_EQ(found.dated, c.kind == date) << c.name << " of " << c.log;
        EXPECT_EQ(found.compressed, c.compressed) << c.name << " of " << c.log;
        EXPECT_EQ(found.unknown_compression, c.unknown) << c.name << " of " << c.log;
    }
}

// Here the log's name is not given, so the answer rests on the name alone and is wider than
// rotation_suffix: shop.access.log.1 looks rotated, though the table above refuses it as a
// rotation of access.log.
TEST(RotatedNames, NamesTheWebServerDoesNotWrite) {
    for (const char* name : {"access.log.1", "access.log.2.gz", "access.log-20261215", "shop.access.log.1", "x.gz",
                             "access.1.log", "access-2027-01-01.log", "access.log.0"}) {
        EXPECT_TRUE(intake::looks_rotated(name)) << name;
    }
    // A number is not enough by itself: site-2 and the bare 1 stay logs, as does a second log that
    // shares the first one's prefix.
    for (const char* name : {"access.log", "access.log-site2.log", "access.json.log", "site-2", "1"}) {
        EXPECT_FALSE(intake::looks_rotated(name)) << name;
    }
}

TEST(RotatedNames, OlderFirstAmongEqualTimes) {
    // Parses against the one-letter log a, so what is left to compare is the mark and the
    // compression suffix.
    const auto suffix = [](const char* name) { return intake::rotation_suffix(name, "a"); };
    // Numbers compare by value and the higher is older. As text, 10 would sort before 9 and turn
    // the order round.
    EXPECT_TRUE(intake::rotated_earlier(suffix("a.10"), suffix("a.9")));
    EXPECT_FALSE(intake::rotated_earlier(suffix("a.1"), suffix("a.2.gz")));
    // Dates run the other way from numbers: the smaller one is older.
    EXPECT_TRUE(intake::rotated_earlier(suffix("a-20261214.gz"), suffix("a-20261215")));
    // The same number with and without .gz is a tie. Neither side may come first, in this order or
    // the reverse, or a sort using this comparison would have no consistent order to follow.
    EXPECT_FALSE(intake::rotated_earlier(suffix("a.1"), suffix("a.1.gz")));
    EXPECT_FALSE(intake::rotated_earlier(suffix("a.1.gz"), suffix("a.1")));
    EXPECT_TRUE(intake::rotated_earlier(suffix("a-2027-01-02"), suffix("a-2027-01-10")));
    // The dates are equal, so the second group decides, again by value: 998765401 has nine digits
    // and is less than the ten-digit 1798765401, though its first digit is larger.
    EXPECT_TRUE(intake::rotated_earlier(suffix("a-20270101-998765401"), suffix("a-20270101-1798765401.gz")));
    // The first group that differs settles it: 20270102 is later than 20270101, whatever the
    // smaller second group of the left name would say.
    EXPECT_FALSE(intake::rotated_earlier(suffix("a-20270102-1798765401"), suffix("a-20270101-1798769001")));
    // With numbering from 0, the file numbered 0 is the newest.
    EXPECT_TRUE(intake::rotated_earlier(suffix("a.1"), suffix("a.0")));
    const auto extended = [](const char* name) { return intake::rotation_suffix(name, "a.log"); };
    // The number standing before the extension is ordered by the same rule: 10 is older than 9,
    // and the .gz plays no part.
    EXPECT_TRUE(intake::rotated_earlier(extended("a.10.log"), extended("a.9.log.gz")));
}

}  // namespace
