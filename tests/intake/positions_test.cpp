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

intake::FilePosition entry(std::uint64_t inode, std::uint64_t offset) {
    return {2049, inode, offset, 40, 0x9c1f0a3e, "15/Dec/2026:07:40:04 +0000", "2026-12-15T07:45:00Z"};
}

TEST(Positions, WrittenAndReadBack) {
    TempDir dir;
    const std::string path = dir.file("c.json.positions");
    const std::vector<intake::FilePosition> files{entry(7, 1u << 30), entry(8, 40), {1, 2, 0, 0, 0, "", ""}};
    EXPECT_EQ(intake::render_positions({entry(7, 123)}),
              "{\"version\": 1, \"files\": [\n"
              "{\"device\": 2049, \"inode\": 7, \"offset\": 123, \"line_bytes\": 40, \"line_crc32\": \"9c1f0a3e\", "
              "\"line_time\": \"15/Dec/2026:07:40:04 +0000\", \"read_at\": \"2026-12-15T07:45:00Z\"}\n]}\n");
    intake::Replacement pending;
    const intake::MaybeFailure prepared = intake::prepare_positions(pending, path, files);
    ASSERT_EQ(intake::message_of(prepared), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(intake::message_of(intake::update_positions(pending)), "");
    const intake::PositionsLoad load = intake::load_positions(path);
    EXPECT_EQ(intake::message_of(load.error), "");
    EXPECT_TRUE(load.files == files);
    EXPECT_EQ(intake::positions_path("/etc/quimra/c.json"), "/etc/quimra/c.json.positions");

    const intake::PositionsLoad missing = intake::load_positions(dir.file("none"));
    EXPECT_EQ(intake::message_of(missing.error), "");
    EXPECT_TRUE(missing.files.empty());
}

TEST(Positions, DamagedFilesAreErrors) {
    TempDir dir;
    const std::string path = dir.file("c.json.positions");
    const std::string good = R"({"device": 1, "inode": 2, "offset": 50, "line_bytes": 40, "line_crc32": "0000abcd", )"
                             R"("line_time": "", "read_at": "2026-12-15T07:45:00Z"})";
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return R"({"version": 1, "files": [)" + text + "]}";
    };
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
        {"another version", R"({"version": 2, "files": []})", "has the version 2, not 1"},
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
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        const intake::PositionsLoad load = intake::load_positions(path);
        EXPECT_EQ(intake::message_of(load.error).rfind("The positions file '" + path + "' ", 0), 0u) << c.name << ": " << intake::message_of(load.error);
        EXPECT_NE(intake::message_of(load.error).find(c.problem), std::string::npos) << c.name << ": " << intake::message_of(load.error);
        EXPECT_TRUE(load.files.empty()) << c.name;
    }
    // The good entry itself loads.
    write_file(path, R"({"version": 1, "files": [)" + good + "]}");
    EXPECT_EQ(intake::message_of(intake::load_positions(path).error), "");
}

}  // namespace
