// The positions file: written by hand, read back strictly.
#include <gtest/gtest.h>

#include "intake/file_read.hpp"
#include "intake/intake.hpp"
#include "intake/line_parser.hpp"
#include "intake/log_time.hpp"
#include "support/test_support.hpp"

namespace {

using test_support::TempDir;
using test_support::write_file;

// Builds an entry in which the hashed line, head, birth time and path are all filled in. Callers
// must pass an offset of at least 40, because the loader refuses an entry whose line_bytes or
// head_bytes is larger than its offset; entry(8, 40) sits exactly on that limit.
intake::FilePosition entry(std::uint64_t inode, std::uint64_t offset) {
    intake::FilePosition e;
    e.device = 2049;
    e.inode = inode;
    e.offset = offset;
    e.line_bytes = 40;
    // Has no leading zero, while head_crc32 below has four, so the rendered text shows that hashes
    // are padded to 8 lower-case digits.
    e.line_crc32 = 0x9c1f0a3e;
    e.line_time = "15/Dec/2026:07:40:04 +0000";
    e.read_at = "2026-12-15T07:45:00Z";
    e.head_bytes = 38;
    e.head_crc32 = 0x0000beef;
    // Larger than 2 to the 53rd and odd, so a double cannot hold it exactly. A reader that took
    // JSON numbers through floating point would change the last digits and fail the comparison
    // after loading.
    e.birth_ns = 1765784700123456789u;
    e.path = "/var/log/nginx/access.log";
    e.live = true;
    // Follows from the offset so that the two differ in the output: offset 123 gives file_bytes
    // 130.
    e.file_bytes = offset + 7;
    return e;
}

// Sets only the identity of a file and leaves the other fields at the defaults of FilePosition.
// Tests relying on it therefore also depend on those defaults.
intake::FilePosition bare(std::uint64_t device, std::uint64_t inode) {
    intake::FilePosition e;
    e.device = device;
    e.inode = inode;
    return e;
}

// Checks the writer twice: once against literal text, which pins member names, order and spacing,
// and once by loading what was written. The round trip alone would miss a change made to both
// writer and reader.
TEST(Positions, WrittenAndReadBack) {
    TempDir dir;
    const std::string path = dir.file("c.json.positions");
    intake::FilePosition unread = bare(1, 3);
    // Both flags are true here, whereas entry() leaves them false, so the round trip carries each
    // value.
    unread.unread = unread.pending = true;
    const std::vector<intake::FilePosition> files{entry(7, 1u << 30), entry(8, 40), bare(1, 2), unread};
    // A change to this text is a change of format: the loader rejects unknown and lacking members
    // per version, so a new member needs a new version number as well as new text here.
    EXPECT_EQ(intake::render_positions({entry(7, 123)}),
              "{\"version\": 3, \"files\": [\n"
              "{\"device\": 2049, \"inode\": 7, \"birth_ns\": 1765784700123456789, \"offset\": 123, "
              "\"line_bytes\": 40, \"line_crc32\": \"9c1f0a3e\", \"head_bytes\": 38, \"head_crc32\": \"0000beef\", "
              "\"line_time\": \"15/Dec/2026:07:40:04 +0000\", \"read_at\": \"2026-12-15T07:45:00Z\", "
              "\"path\": \"/var/log/nginx/access.log\", \"live\": true, \"file_bytes\": 130, \"unread\": false, "
              "\"pending\": false}\n]}\n");
    intake::Replacement pending;
    // Writing takes two steps. Preparing leaves the final path untouched, which the check for
    // existence below proves, and only update_positions makes the file appear there. The order of
    // these statements matters, as the check means nothing after the update.
    const intake::MaybeFailure prepared = intake::prepare_small_file(pending, path, intake::render_positions(files), "positions file", false);
    ASSERT_EQ(intake::message_of(prepared), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(intake::message_of(intake::update_positions(pending)), "");
    const intake::PositionsLoad load = intake::load_positions(path);
    EXPECT_EQ(intake::message_of(load.error), "");
    // Compares whole vectors, so the order of the entries must survive too.
    EXPECT_TRUE(load.files == files);
    EXPECT_EQ(intake::positions_path("/etc/quimra/c.json"), "/etc/quimra/c.json.positions");

    // A file that does not exist is no error and yields an empty list, unlike an empty file, which
    // DamagedFilesAreErrors expects to be refused.
    const intake::PositionsLoad missing = intake::load_positions(dir.file("none"));
    EXPECT_EQ(intake::message_of(missing.error), "");
    EXPECT_TRUE(missing.files.empty());
}

// A file an earlier release wrote loads: its entries have no head, birth
// time or path, and are not live, so they are recognised as they were then
// and never reported missing.
TEST(Positions, VersionOneStillLoads) {
    TempDir dir;
    const std::string path = dir.file("c.json.positions");
    write_file(path, "{\"version\": 1, \"files\": [\n"
                     "{\"device\": 65024, \"inode\": 10953793, \"offset\": 2000000127, \"line_bytes\": 280, "
                     "\"line_crc32\": \"c96630bd\", \"line_time\": \"14/Dec/2026:16:47:08 +0000\", "
                     "\"read_at\": \"2026-12-15T13:31:26Z\"}\n]}\n");
    const intake::PositionsLoad load = intake::load_positions(path);
    ASSERT_EQ(intake::message_of(load.error), "");
    // Starts from the defaults, then sets just what the version 1 text holds. Fields which that
    // version lacks must come out of the loader with their default values, except for listed
    // below.
    intake::FilePosition expected = bare(65024, 10953793);
    expected.offset = 2000000127;
    expected.line_bytes = 280;
    expected.line_crc32 = 0xc96630bd;
    expected.line_time = "14/Dec/2026:16:47:08 +0000";
    expected.read_at = "2026-12-15T13:31:26Z";
    expected.listed = false;  // that release kept no files it found unread
    EXPECT_TRUE(load.files == std::vector<intake::FilePosition>{expected});
    // Members of version 2 in a file of version 1 are unknown there.
    write_file(path, "{\"version\": 1, \"files\": [{\"device\": 1, \"inode\": 2, \"offset\": 0, \"line_bytes\": 0, "
                     "\"line_crc32\": \"00000000\", \"line_time\": \"\", \"read_at\": \"\", \"live\": true}]}");
    // The entry has the seven members of version 1 plus "live", so the message must name that one.
    // Members are checked against the version the file states, not against the newest.
    EXPECT_NE(intake::message_of(intake::load_positions(path).error).find("has an unknown member \"live\""),
              std::string::npos);
}

// Nearly every entry case makes one change to an entry that loads, so the expected message can be
// traced to that change. Whole-file cases spell out their content instead.
TEST(Positions, DamagedFilesAreErrors) {
    TempDir dir;
    const std::string path = dir.file("c.json.positions");
    const std::string good = R"({"device": 1, "inode": 2, "offset": 50, "line_bytes": 40, "line_crc32": "0000abcd", )"
                             R"("line_time": "", "read_at": "2026-12-15T07:45:00Z"})";
    // Its "live" stands before "read_at", unlike in the writer's output, and it still loads below,
    // so the order of members is free when reading.
    const std::string good_two = R"({"device": 1, "inode": 2, "birth_ns": 0, "offset": 50, "line_bytes": 40, )"
                                 R"("line_crc32": "0000abcd", "head_bytes": 30, "head_crc32": "0000beef", "line_time": "", )"
                                 R"("live": false, "read_at": "2026-12-15T07:45:00Z", "path": "/l"})";
    // Replaces the first match only, in a copy, so the text to find must be specific enough. If it
    // is absent, find gives npos and replace throws std::out_of_range, so a mistyped case fails
    // rather than testing the unchanged entry.
    const auto two = [&](const std::string& from, const std::string& to) {
        std::string text = good_two;
        text.replace(text.find(from), from.size(), to);
        return R"({"version": 2, "files": [)" + text + "]}";
    };
    // Drops the closing brace of the version 2 entry, then appends the three members version 3
    // adds and a new brace. It relies on good_two ending in exactly that brace.
    const std::string good_three = good_two.substr(0, good_two.size() - 1) +
                                   R"(, "file_bytes": 60, "unread": false, "pending": false})";
    const auto three = [&](const std::string& from, const std::string& to) {
        std::string text = good_three;
        text.replace(text.find(from), from.size(), to);
        return R"({"version": 3, "files": [)" + text + "]}";
    };
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return R"({"version": 1, "files": [)" + text + "]}";
    };
    // The helper used picks the version: with() writes 1, two() writes 2 and three() writes 3.
    // Limits are tested one past the edge: with an offset of 50, line_bytes and head_bytes become
    // 51, and version 4 follows the highest accepted. Entries are counted from 1 in the messages.
    const struct {
        const char* name;
        std::string content;
        std::string problem;
    } cases[] = {
        {"empty file", "", "is not valid JSON: "},
        {"cut short", R"({"version": 1, "files": [)" + good, "is not valid JSON: "},
        {"not an object", "[]", "is not an object of exactly"},
        {"an extra member", R"({"version": 1, "files": [], "x": 0})", "is not an object of exactly"},
        {"files not an array", R"({"version": 1, "files": {}})", "is not an object of exactly"},
        {"another version", R"({"version": 4, "files": []})", "has the version 4, not 1 to 3"},
        {"entry not an object", R"({"version": 1, "files": [1]})", "has an entry 1 that is not a JSON object"},
        {"member missing", with(R"("offset": 50, )", ""), "has an entry 1 that lacks \"offset\""},
        {"unknown member", with(R"("inode")", R"("inod")"), "has an entry 1 that has an unknown member \"inod\""},
        {"member twice", with(R"("inode": 2)", R"("inode": 2, "inode": 3)"), "has an entry 1 that has \"inode\" twice"},
        {"negative offset", with("50", "-50"), "that has a \"offset\" that is not a non-negative integer"},
        {"offset as text", with("50", "\"50\""), "that has a \"offset\" that is not a non-negative integer"},
        {"fraction", with("50", "50.5"), "that has a \"offset\" that is not a non-negative integer"},
        {"hash not hex", with("0000abcd", "0000abcz"), "that has a \"line_crc32\" that is not 8 lower-case hex digits"},
        {"hash too short", with("0000abcd", "abcd"), "that has a \"line_crc32\" that is not 8 lower-case hex digits"},
        {"hash as number", with("\"0000abcd\"", "43981"), "that has a \"line_crc32\" that is not a string"},
        {"time not a string", with(R"("line_time": "")", R"("line_time": null)"), "that has a \"line_time\" that is not a string"},
        {"more hashed than read", with("\"line_bytes\": 40", "\"line_bytes\": 51"),
         "covers more bytes (\"line_bytes\") than its \"offset\""},
        {"version 2 member missing", two("\"live\": false, ", ""), "has an entry 1 that lacks \"live\""},
        {"live not a flag", two("\"live\": false", "\"live\": 0"), "that has a \"live\" that is not true or false"},
        {"head past the offset", two("\"head_bytes\": 30", "\"head_bytes\": 51"),
         "has a \"head_bytes\" past its \"offset\" or over 1048576"},
        {"head hash not hex", two("\"0000beef\"", "\"beef\""), "that has a \"head_crc32\" that is not 8 lower-case hex digits"},
        {"path not a string", two("\"path\": \"/l\"", "\"path\": 1"), "that has a \"path\" that is not a string"},
        {"version 3 member missing", three("\"unread\": false, ", ""), "has an entry 1 that lacks \"unread\""},
        {"pending not a flag", three("\"pending\": false", "\"pending\": 1"),
         "that has a \"pending\" that is not true or false"},
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        const intake::PositionsLoad load = intake::load_positions(path);
        // Searching backwards from position 0 can match only at the start, so this demands that
        // the message begins with the file's path, while the next check finds the problem anywhere
        // in it.
        EXPECT_EQ(intake::message_of(load.error).rfind("The positions file '" + path + "' ", 0), 0u) << c.name << ": " << intake::message_of(load.error);
        EXPECT_NE(intake::message_of(load.error).find(c.problem), std::string::npos) << c.name << ": " << intake::message_of(load.error);
        // A failed load must hand back no entries, so a caller cannot go on with part of a list.
        EXPECT_TRUE(load.files.empty()) << c.name;
    }
    // The good entries themselves load.
    write_file(path, R"({"version": 1, "files": [)" + good + "]}");
    // Without these three loads, a base entry that had itself become invalid could go unnoticed
    // behind cases that expect an error anyway.
    EXPECT_EQ(intake::message_of(intake::load_positions(path).error), "");
    write_file(path, R"({"version": 2, "files": [)" + good_two + "]}");
    EXPECT_EQ(intake::message_of(intake::load_positions(path).error), "");
    write_file(path, R"({"version": 3, "files": [)" + good_three + "]}");
    EXPECT_EQ(intake::message_of(intake::load_positions(path).error), "");
}

}  // namespace
