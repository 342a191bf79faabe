// When a file is taken for one an earlier run read: only when it holds that
// run's last line at that run's position, and its head (the whole first
// line, time stamp included) is the same. No client's bytes can make two
// files alike.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "intake/file_identity.hpp"
#include "intake/file_read.hpp"
#include "support/test_support.hpp"
#include "zlib_gzip.hpp"

namespace {

using test_support::TempDir;
using test_support::write_file;

// A line stamped at `second`, with nginx's $remote_user `user`.
std::string line(int second, const std::string& user = "-") {
    char time[64];
    std::snprintf(time, sizeof time, "15/Dec/2026:10:%02d:%02d +0000", second / 60, second % 60);
    return "127.0.0.1 - " + user + " [" + time +
           "] \"GET /live/segments/cam.stream/segments_index/i?user_id=1 HTTP/1.1\" 200 1048576 \"-\" \"curl\"\n";
}

std::string lines(const std::vector<int>& seconds, const std::string& user = "-") {
    std::string text;
    for (const int second : seconds) text += line(second, user);
    return text;
}

// What a run that read `text` to its end remembers of it.
intake::FilePosition remembered(const TempDir& dir, const std::string& text) {
    const std::string path = dir.file("read");
    write_file(path, text);
    const intake::ReadOutcome outcome =
        intake::load_nginx_logs(path, intake::LineFormat::text, [](const intake::AccessRecord&, intake::LogInstant) {
            return true;
        });
    EXPECT_TRUE(outcome.end.has_value());
    return outcome.end.value_or(intake::FilePosition{});
}

bool holds(const TempDir& dir, const std::string& bytes, const intake::FilePosition& entry) {
    const std::string path = dir.file("candidate");
    write_file(path, bytes);
    intake::FileFacts facts;
    EXPECT_TRUE(intake::facts_of_path(path, facts));
    std::string prefix, error;
    bool compressed = false;
    EXPECT_TRUE(intake::read_file_prefix(path, facts, prefix, compressed, error)) << error;
    return intake::holds_entry(path, facts, prefix, entry);
}

const std::string LONG_USER(5000, 'u');  // a client's Basic-auth user name

// logrotate renames a file between a run's listing and its read of the
// file's head: the file is gone from that name, which is no read failure.
// Only a file still there and unreadable is one (and is kept, its lines to
// bill later).
TEST(FileIdentity, AFileRenamedAwaySinceItWasListedIsGoneNotUnreadable) {
    TempDir dir;
    const std::string listed = dir.file("access.log.1.gz"), renamed = dir.file("access.log.2.gz");
    write_file(listed, zlib_gzip(lines({1, 2, 3})));
    intake::FileFacts facts;
    ASSERT_TRUE(intake::facts_of_path(listed, facts));
    ASSERT_EQ(::rename(listed.c_str(), renamed.c_str()), 0);
    std::string prefix, error;
    bool compressed = false;
    EXPECT_FALSE(intake::read_file_prefix(listed, facts, prefix, compressed, error));
    EXPECT_EQ(error, "");

    write_file(listed, "");
    ASSERT_EQ(::chmod(listed.c_str(), 0), 0);
    ASSERT_TRUE(intake::facts_of_path(listed, facts));
    if (::geteuid() != 0) {  // root reads it all the same
        EXPECT_FALSE(intake::read_file_prefix(listed, facts, prefix, compressed, error));
        EXPECT_NE(error, "");
    }
}

TEST(FileIdentity, AFileIsTheRememberedOneOnlyIfItHoldsItsLastLineAtItsPosition) {
    const struct {
        const char* name;
        std::string read;       // what the earlier run read to its end
        std::string candidate;  // the file looked at now
        bool holds;
    } cases[] = {
        {"the same file, grown", lines({1, 2, 3}), lines({1, 2, 3, 4}), true},
        {"the same file, not grown", lines({1, 2, 3}), lines({1, 2, 3}), true},
        {"its gzip copy", lines({1, 2, 3}), zlib_gzip(lines({1, 2, 3})), true},
        {"its gzip copy, with lines written after the read", lines({1, 2, 3}), zlib_gzip(lines({1, 2, 3, 4, 5})), true},
        {"another file whose first 4,096 bytes are alike (a long user name)", lines({1, 2, 3}, LONG_USER),
         lines({4, 5, 6, 7}, LONG_USER), false},
        {"the same, compressed", lines({1, 2, 3}, LONG_USER), zlib_gzip(lines({4, 5, 6, 7}, LONG_USER)), false},
        {"the same first line, other lines after it", lines({1, 2, 3}), lines({1, 7, 8, 9}), false},
        {"the same first line and length, another last line", lines({1, 2, 3}), lines({1, 2, 4}), false},
        {"another first line, the same last line at the position", lines({1, 2, 3}), lines({9, 2, 3}), false},
        {"shorter than the position", lines({1, 2, 3}), lines({1, 2}), false},
        {"its gzip copy, cut short", lines({1, 2, 3}), zlib_gzip(lines({1, 2})), false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        EXPECT_EQ(holds(dir, c.candidate, remembered(dir, c.read)), c.holds) << c.name;
    }
}

// An entry of an earlier release has no head: it is never taken to be held
// by another file.
TEST(FileIdentity, AnEntryWithoutAHeadIsHeldByNoOtherFile) {
    TempDir dir;
    intake::FilePosition entry = remembered(dir, lines({1, 2, 3}));
    entry.head_bytes = 0;
    entry.head_crc32 = 0;
    EXPECT_FALSE(holds(dir, lines({1, 2, 3, 4}), entry));
}

TEST(FileIdentity, TheHeadIsTheWholeFirstLine) {
    const struct {
        const char* name;
        std::string text;
        std::uint64_t offset;
        std::uint64_t head_bytes;
    } cases[] = {
        {"a short first line", lines({1, 2}), line(1).size() * 2, line(1).size()},
        {"a first line longer than the first read", lines({1, 2}, LONG_USER), line(1, LONG_USER).size() * 2,
         line(1, LONG_USER).size()},
        {"never past the position", lines({1, 2}, LONG_USER), 100, 100},
        {"no line end yet: what there is", "127.0.0.1 - -", 13, 13},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("log");
        write_file(path, c.text);
        intake::FileFacts facts;
        ASSERT_TRUE(intake::facts_of_path(path, facts));
        std::string prefix, error;
        bool compressed = false;
        ASSERT_TRUE(intake::read_file_prefix(path, facts, prefix, compressed, error)) << error;
        const intake::Head head = intake::head_of(prefix, c.offset);
        EXPECT_EQ(head.bytes, c.head_bytes) << c.name;
        EXPECT_EQ(head.crc32, intake::crc32_of(c.text.substr(0, c.head_bytes))) << c.name;
    }
}

}  // namespace
