/*
 * Checks the life of the stored checkpoint: reading it back, rendering it as JSON, replacing it on
 * disk, and using it to judge log records. Replacement takes two steps that share one
 * `Replacement`: preparing puts the new content in a temporary file, then `update_time` puts it in
 * place or `discard` drops it. The last two tests need no files and compare times as instants, so
 * the UTC offset counts and the spelling does not. Most tests are tables of cases, with a fresh
 * temporary directory wherever files are involved.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "intake/file_read.hpp"
#include "intake/intake.hpp"
#include "intake/line_parser.hpp"
#include "intake/log_time.hpp"
#include "support/test_support.hpp"

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The path is part of the expected messages, so the table is built after the directory exists. A
// missing file, a missing member and an empty string all load as empty text without an error; only
// the first also sets `file_missing`.
TEST(LoadLastCheckTime, Cases) {
    TempDir dir;
    const std::string path = dir.file("checkpoint.json");
    const struct {
        const char* name;
        const char* content;  // nullptr: no file
        const char* text;
        // Start of the expected message, so the JSON parser's own wording after the colon is not
        // pinned down. Empty means the load must succeed.
        std::string error;
    } cases[] = {
        {"no file", nullptr, "", ""},
        {"stored", R"({"last_bandwidth_check": "15/Dec/2026:07:40:02 +0000"})", "15/Dec/2026:07:40:02 +0000", ""},
        {"other members ignored", R"( {"x": [1,2], "last_bandwidth_check": "t", "y": null} )", "t", ""},
        {"escapes decoded", R"({"last_bandwidth_check": "a\"\\\/\u00e9\ud83d\ude00"})", "a\"\\/\xc3\xa9\xf0\x9f\x98\x80", ""},
        {"member missing", R"({"other": "t"})", "", ""},
        {"empty string", R"({"last_bandwidth_check": ""})", "", ""},
        {"not JSON", "last_bandwidth_check", "",
         "The checkpoint file '" + path + "' is not valid JSON: "},
        {"empty file", "", "", "The checkpoint file '" + path + "' is not valid JSON: "},
        {"not an object", R"(["15/Dec/2026:07:40:02 +0000"])", "",
         "The checkpoint file '" + path + "' does not hold a JSON object"},
        {"member not a string", R"({"last_bandwidth_check": 1797320402})", "",
         "The checkpoint file '" + path + "' holds a \"last_bandwidth_check\" that is not a string"},
    };
    for (const auto& c : cases) {
        // Clears the previous case's file, without which the "no file" case would depend on its
        // place in the table. Removing an absent file is not an error.
        std::filesystem::remove(path);
        if (c.content) write_file(path, c.content);
        const intake::CheckpointLoad load = intake::load_last_check_time(path);
        EXPECT_EQ(load.file_missing, c.content == nullptr) << c.name;
        EXPECT_EQ(load.text, c.text) << c.name;
        EXPECT_EQ(intake::message_of(load.error).substr(0, c.error.size()), c.error) << c.name;
        // The prefix check above passes for any message when the expected one is empty, so this
        // line is what catches an unexpected error.
        EXPECT_EQ(intake::message_of(load.error).empty(), c.error.empty()) << c.name;
    }
}

// A path that exists but cannot be read must not look like an absent checkpoint, hence both the
// flag and the message are checked.
TEST(LoadLastCheckTime, PathThatIsADirectoryIsAnError) {
    TempDir dir;
    const intake::CheckpointLoad load = intake::load_last_check_time(dir.path().string());
    EXPECT_FALSE(load.file_missing);
    EXPECT_EQ(intake::message_of(load.error), "Cannot read the checkpoint file '" + dir.path().string() + "': Is a directory");
}

// Output is pure ASCII: control characters, DEL and everything beyond ASCII are escaped, while the
// slash, space and tilde stay as they are. Characters above U+FFFF become a surrogate pair:
// U+1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D give d83d and lower ten bits 0x200
// give de00.
TEST(RenderCheckpoint, Escapes) {
    const struct {
        // A `std::string` rather than a C string, because one case starts with a NUL byte and
        // needs its explicit length of 4.
        std::string text;
        std::string json_value;
    } cases[] = {
        {"15/Dec/2026:07:40:02 +0000", "15/Dec/2026:07:40:02 +0000"},
        {"\"\\/", "\\\"\\\\/"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\\u007f"},
        {"~ ", "~ "},
        {"\xc3\xa9\xe2\x82\xac", "\\u00e9\\u20ac"},
        {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(intake::render_checkpoint(c.text), "{\"last_bandwidth_check\": \"" + c.json_value + "\"}");
    }
}

// The new checkpoint set aside as a run prepares it before its commit.
intake::MaybeFailure prepare_checkpoint(intake::Replacement& pending, const std::string& path, std::string_view text) {
    return intake::prepare_small_file(pending, path, intake::render_checkpoint(text), "checkpoint file", false);
}

TEST(UpdateTime, WritesExactlyTheMemberAndRoundTrips) {
    TempDir dir;
    const std::string path = dir.file("checkpoint.json");
    // Longer than the new content, so any tail left over from the old file would break the exact
    // comparison below.
    write_file(path, "old content that is longer than the new one ......................");
    const std::string text = "15/Dec/2026:07:40:02 +0000";
    intake::Replacement pending;
    const intake::MaybeFailure prepared = prepare_checkpoint(pending, path, text);
    ASSERT_EQ(intake::message_of(prepared), "");
    EXPECT_EQ(read_file(path).substr(0, 3), "old");  // nothing moves before update_time
    ASSERT_EQ(intake::message_of(intake::update_time(pending)), "");
    EXPECT_EQ(read_file(path), "{\"last_bandwidth_check\": \"15/Dec/2026:07:40:02 +0000\"}");
    EXPECT_FALSE(std::filesystem::exists(pending.temporary));
    EXPECT_EQ(intake::load_last_check_time(path).text, text);
}

// Discarding after a successful prepare must remove the temporary file as well as keep the old
// content.
TEST(UpdateTime, DiscardLeavesTheOldCheckpoint) {
    TempDir dir;
    const std::string path = dir.file("checkpoint.json");
    write_file(path, "{\"last_bandwidth_check\": \"old\"}");
    intake::Replacement pending;
    const intake::MaybeFailure prepared = prepare_checkpoint(pending, path, "new");
    ASSERT_EQ(intake::message_of(prepared), "");
    pending.discard();
    EXPECT_EQ(read_file(path), "{\"last_bandwidth_check\": \"old\"}");
    EXPECT_FALSE(std::filesystem::exists(pending.temporary));
}

// The temporary file is the target's path plus ".tmp", in the same directory, so an absent
// directory already fails while preparing, before `update_time` is called.
TEST(UpdateTime, MissingDirectoryIsReportedBeforeAnythingMoves) {
    TempDir dir;
    const std::string path = dir.file("absent/checkpoint.json");
    intake::Replacement pending;
    const intake::MaybeFailure prepared = prepare_checkpoint(pending, path, "t");
    EXPECT_EQ(intake::message_of(prepared), "Cannot write the checkpoint file '" + path + "' (through '" + path +
                                  ".tmp'): No such file or directory");
}

// Replacing a file through a temporary one would normally give it the mode of a newly created
// file, so the old mode has to be carried over.
TEST(UpdateTime, KeepsTheModeOfTheExistingFile) {
    TempDir dir;
    const std::string path = dir.file("checkpoint.json");
    write_file(path, "{}");
    ::chmod(path.c_str(), 0600);
    intake::Replacement pending;
    const intake::MaybeFailure prepared = prepare_checkpoint(pending, path, "t");
    ASSERT_EQ(intake::message_of(intake::update_time(pending)), "");
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits that `st_mode` also holds.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// A rename onto the link's own path would turn the link into a regular file and leave the target
// at "{}". Checking both the link and the target's content rules that out.
TEST(UpdateTime, WritesThroughASymbolicLink) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("state"));
    const std::string target = dir.file("state/checkpoint.json"), link = dir.file("checkpoint.json");
    write_file(target, "{}");
    std::filesystem::create_symlink(target, link);
    intake::Replacement pending;
    const intake::MaybeFailure prepared = prepare_checkpoint(pending, link, "t");
    ASSERT_EQ(intake::message_of(intake::update_time(pending)), "");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(target), "{\"last_bandwidth_check\": \"t\"}");
}

// The window includes its boundary: a record at the checkpoint's own instant passes. An empty
// checkpoint sets no lower limit, so even instant 0 passes, and an unparsable one is reported
// through the verdict.
TEST(TimeWindow, Verdicts) {
    using intake::WindowVerdict;
    const intake::LogInstant at = *intake::parse_log_time("15/Dec/2026:07:40:02 +0000");
    const struct {
        const char* checkpoint;
        intake::LogInstant record;
        WindowVerdict verdict;
    } cases[] = {
        {"", 0, WindowVerdict::pass},
        {"15/Dec/2026:07:40:02 +0000", at, WindowVerdict::pass},
        {"15/Dec/2026:08:40:02 +0100", at, WindowVerdict::pass},  // same instant, other offset
        {"15/Dec/2026:07:40:02 +0000", at + 1, WindowVerdict::pass},
        {"15/Dec/2026:07:40:02 +0000", at - 1, WindowVerdict::before},
        {"15/Dec/2026:07:40:02 -0100", at, WindowVerdict::before},  // an hour later as an instant
        {"yesterday", at, WindowVerdict::malformed_checkpoint},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(intake::window_verdict(intake::make_time_window(c.checkpoint), c.record), c.verdict) << c.checkpoint;
    }
}

// The next checkpoint is the run's last record unless that record is older:
// compared as instants, as the window compares.
TEST(TimeWindow, CheckpointOnlyMovesForward) {
    // An equal instant counts as moving, and so does any record when the checkpoint is empty or
    // unparsable. For example, 08:40:01 +0100 is 07:40:01 UTC, one second before a checkpoint of
    // 07:40:02 +0000, so it does not move.
    const struct {
        const char* checkpoint;
        const char* latest;
        bool moves;
    } cases[] = {
        {"", "15/Dec/2026:07:40:02 +0000", true},
        {"15/Dec/2026:07:40:02 +0000", "15/Dec/2026:07:40:03 +0000", true},
        {"15/Dec/2026:07:40:02 +0000", "15/Dec/2026:07:40:02 +0000", true},
        {"15/Dec/2026:07:40:02 +0000", "15/Dec/2026:07:40:01 +0000", false},
        {"15/Dec/2026:07:40:02 +0000", "14/Dec/2026:23:59:59 +0000", false},
        {"15/Dec/2026:07:40:02 +0000", "15/Dec/2026:08:40:01 +0100", false},  // later text, earlier instant
        {"15/Dec/2026:07:40:02 -0100", "15/Dec/2026:07:40:03 +0000", false},  // the checkpoint is an hour later
        {"yesterday", "15/Dec/2026:07:40:02 +0000", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(intake::moves_checkpoint_forward(intake::make_time_window(c.checkpoint), c.latest), c.moves)
            << c.checkpoint << " then " << c.latest;
    }
}

}  // namespace
