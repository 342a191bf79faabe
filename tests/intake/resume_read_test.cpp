// Reading on from where an earlier run stopped: plain and compressed files,
// a last line still being written, a file that is no longer the one read,
// one truncated in place, and a log rotated since the last run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "intake/file_read.hpp"
#include "intake/intake.hpp"
#include "intake/line_parser.hpp"
#include "intake/log_time.hpp"
#include "intake/rotation_plan.hpp"
#include "support/test_support.hpp"
#include "zlib_gzip.hpp"

namespace {

using intake::FilePosition;
using intake::LineFormat;
using intake::ReadStart;
using test_support::TempDir;
using test_support::write_file;

std::string line(int i, const std::string& end = "\n") {
    return test_support::text_line("15/Dec/2026:07:40:0" + std::to_string(i % 10) + " +0000", "R" + std::to_string(i), 300) +
           end;
}

// Rewrites the file in place (same inode), as a log that grows.
void rewrite(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

struct Read {
    intake::ReadOutcome outcome;
    std::vector<std::string> requests;
    bool windowed = true;
};

// Read on from `known`'s only entry, if any.
Read read(const std::string& path, const std::vector<FilePosition>& known, unsigned parts = 1) {
    Read r;
    std::vector<std::vector<std::string>> by_part(std::max(parts, 1u));
    r.outcome = intake::load_nginx_logs(path, LineFormat::text, intake::ReadSplit{parts, 1},
                                        intake::ReadRequest{known.empty() ? nullptr : &known.front(), std::nullopt},
                                        [&](std::size_t part, bool windowed) {
                                            r.windowed = windowed;
                                            return intake::RecordSink([&, part](const intake::AccessRecord& record,
                                                                                intake::LogInstant) {
                                                by_part[part].emplace_back(record.request);
                                                return true;
                                            });
                                        });
    for (const auto& requests : by_part) r.requests.insert(r.requests.end(), requests.begin(), requests.end());
    return r;
}

std::uint32_t crc(const std::string& bytes) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

TEST(ResumeRead, PlainAndCompressedReadOnFromTheirPosition) {
    TempDir dir;
    const std::string path = dir.file("access.log");
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "gzip" : "plain");
        const auto store = [&](const std::string& text) { rewrite(path, compressed ? zlib_gzip(text) : text); };
        std::string text = line(1) + line(2) + line(3, "\r\n");
        store(text);
        const Read first = read(path, {});
        EXPECT_EQ(first.outcome.start, ReadStart::from_start);
        EXPECT_TRUE(first.windowed);
        EXPECT_EQ(first.requests, (std::vector<std::string>{"R1", "R2", "R3"}));
        ASSERT_TRUE(first.outcome.end);
        const FilePosition at = *first.outcome.end;
        EXPECT_EQ(at.offset, text.size());
        EXPECT_EQ(at.line_bytes, line(3, "\r\n").size());
        EXPECT_EQ(at.line_crc32, crc(line(3, "\r\n")));
        EXPECT_EQ(at.line_time, "15/Dec/2026:07:40:03 +0000");

        // Nothing new: nothing read, the position stays.
        const Read again = read(path, {at});
        EXPECT_EQ(again.outcome.start, ReadStart::resumed);
        EXPECT_TRUE(again.requests.empty());
        EXPECT_EQ(again.outcome.lines, 0u);
        ASSERT_TRUE(again.outcome.end);
        EXPECT_EQ(again.outcome.end->offset, at.offset);
        EXPECT_EQ(again.outcome.end->line_crc32, at.line_crc32);
        EXPECT_EQ(again.outcome.end->line_time, at.line_time);

        // Two more lines, one that fits no format: only they are read, without the window.
        text += "garbage\n" + line(4);
        store(text);
        const Read next = read(path, {at});
        EXPECT_EQ(next.outcome.start, ReadStart::resumed);
        EXPECT_FALSE(next.windowed);
        EXPECT_EQ(next.requests, std::vector<std::string>{"R4"});
        EXPECT_EQ(next.outcome.lines, 2u);
        EXPECT_EQ(next.outcome.records, 1u);
        EXPECT_EQ(next.outcome.end->offset, text.size());

        // The bytes before the position differ (the file rewritten in place): read whole, windowed.
        FilePosition wrong = at;
        wrong.line_crc32 ^= 1;
        const Read unknown = read(path, {wrong});
        EXPECT_EQ(unknown.outcome.start, ReadStart::rewritten);
        EXPECT_TRUE(unknown.windowed);
        EXPECT_EQ(unknown.requests, (std::vector<std::string>{"R1", "R2", "R3", "R4"}));

        // Its first line kept, but shorter than the position: truncated, read whole, windowed.
        store(line(1) + line(5));
        const Read truncated = read(path, {*next.outcome.end});
        EXPECT_EQ(truncated.outcome.start, ReadStart::truncated);
        EXPECT_TRUE(truncated.windowed);
        EXPECT_EQ(truncated.requests, (std::vector<std::string>{"R1", "R5"}));

        // Another first line: a new file (a reused inode), not a truncation.
        store(line(6) + line(7) + line(8) + line(9) + line(10) + line(11));
        const Read other = read(path, {*next.outcome.end});
        EXPECT_EQ(other.outcome.start, ReadStart::from_start);
        EXPECT_EQ(other.requests.size(), 6u);
    }
}

// A line that fails the read is named by its number from the file's start and
// its byte offset, also when the read began at a position: the operator looks
// for it in the file, which knows nothing of where a run stopped.
TEST(ResumeRead, FailingLineIsNumberedFromTheFilesStart) {
    TempDir dir;
    const std::string path = dir.file("access.log");
    const auto record = [](int i) {
        const std::string time = "15/Dec/2026:07:40:0" + std::to_string(i) + " +0000";
        return test_support::json_line(time, "R" + std::to_string(i), 300);
    };
    const auto read_json = [&](const FilePosition* at) {
        return intake::load_nginx_logs(path, LineFormat::json, intake::ReadSplit{1, 1},
                                       intake::ReadRequest{at, std::nullopt}, [](std::size_t, bool) {
                                           return intake::RecordSink(
                                               [](const intake::AccessRecord&, intake::LogInstant) { return true; });
                                       });
    };
    const std::string problem = " is not a JSON object with the members \"time_local\" and \"request\" as strings "
                                "and \"body_bytes_sent\" as a string or a non-negative integer";
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "gzip" : "plain");
        const auto store = [&](const std::string& text) { rewrite(path, compressed ? zlib_gzip(text) : text); };
        // Lines end at LF, CR LF, a blank line and a lone CR; the read stops
        // after that CR, and the LF that follows it later ends no line of its own.
        std::string text = record(1) + "\n" + record(2) + "\r\n\n" + record(3) + "\r";
        store(text);
        const intake::ReadOutcome first = read_json(nullptr);
        ASSERT_EQ(first.error, "");
        ASSERT_TRUE(first.end);
        text += "\n" + record(4) + "\n";
        const std::size_t at = text.size();
        text += "[]\n" + record(5) + "\n";
        store(text);
        const intake::ReadOutcome next = read_json(&*first.end);
        EXPECT_EQ(next.start, ReadStart::resumed);
        EXPECT_EQ(next.error, "line 6 of '" + path + "' (at byte " + std::to_string(at) +
                                  (compressed ? " of its decompressed text" : "") + ")" + problem);
    }
}

// A last line without a line end that does not fit may be one the web server
// is still writing: it is left for the next run, and counted by no one now.
TEST(ResumeRead, UnfinishedLastLineIsLeftForTheNextRun) {
    TempDir dir;
    const std::string path = dir.file("access.log");
    const std::string whole = line(1) + line(2);
    const std::string last = line(3);
    const struct {
        const char* name;
        std::string tail;                // after the two whole lines
        std::vector<std::string> first;  // requests of the first read
        std::uint64_t lines;
        std::uint64_t offset;
    } cases[] = {
        {"half a line", last.substr(0, 40), {"R1", "R2"}, 2, whole.size()},
        {"blanks", "   ", {"R1", "R2"}, 2, whole.size()},
        {"whole but for its line end: it fits, so it counts", last.substr(0, last.size() - 1), {"R1", "R2", "R3"}, 3,
         whole.size() + last.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, whole + c.tail);
        const Read first = read(path, {});
        EXPECT_EQ(first.requests, c.first);
        EXPECT_EQ(first.outcome.lines, c.lines);
        EXPECT_EQ(first.outcome.records, c.first.size());
        ASSERT_TRUE(first.outcome.end);
        EXPECT_EQ(first.outcome.end->offset, c.offset);
        // The web server finishes the line; the next run reads exactly what is left.
        rewrite(path, whole + last + line(4));
        const Read next = read(path, {*first.outcome.end});
        EXPECT_EQ(next.outcome.start, ReadStart::resumed);
        EXPECT_EQ(next.requests.back(), "R4");
        EXPECT_EQ(next.requests.size() + first.requests.size(), 4u);
    }
}

// Parts read from a position give what one pass from there gives.
TEST(ResumeRead, PartsFromAPosition) {
    TempDir dir;
    const std::string path = dir.file("access.log");
    std::string text;
    for (int i = 0; i < 3000; ++i) text += line(i, i % 7 == 0 ? "\r\n" : "\n");
    write_file(path, text);
    const Read whole = read(path, {});
    // A position in the middle, as an earlier run would have left it.
    const std::size_t cut = text.find('\n', text.size() / 3) + 1;
    const std::size_t start = text.rfind('\n', cut - 2) + 1;
    FilePosition at = *whole.outcome.end;
    at.offset = cut;
    at.line_bytes = cut - start;
    at.line_crc32 = crc(text.substr(start, cut - start));
    const Read one = read(path, {at}, 1);
    ASSERT_EQ(one.outcome.start, ReadStart::resumed);
    for (const unsigned parts : {2u, 5u}) {
        const Read split = read(path, {at}, parts);
        EXPECT_GT(split.outcome.parts, 1u);
        EXPECT_EQ(split.requests, one.requests) << parts << " parts";
        EXPECT_EQ(split.outcome.lines, one.outcome.lines);
        EXPECT_EQ(split.outcome.end->offset, text.size());
        EXPECT_EQ(split.outcome.end->line_crc32, whole.outcome.end->line_crc32);
    }
    EXPECT_EQ(one.requests.size() + static_cast<std::size_t>(std::count(text.begin(), text.begin() + cut, '\n')),
              3000u);
}

// nginx's `create` rotation renames the log and keeps writing to it until it
// reopens: the next run reads that file's rest first, then the new log.
TEST(ResumeRead, RotatedLogIsFollowed) {
    TempDir dir;
    const std::string log = dir.file("access.log"), rotated = dir.file("access.log.1");
    write_file(log, line(1) + line(2));
    const auto read_all = [&](const std::vector<FilePosition>& positions, const std::string& stamp) {
        std::vector<std::vector<std::string>> requests(2);
        std::vector<bool> windowed(2);
        intake::LogReads reads = intake::read_access_logs(
            log, "", LineFormat::text, intake::ReadSplit{1}, positions,
            intake::ReadClock{stamp, intake::read_at_seconds(stamp).value()},
            [&](std::size_t file, std::size_t, bool window) {
                windowed[file] = window;
                return intake::RecordSink([&, file](const intake::AccessRecord& record, intake::LogInstant) {
                    requests[file].emplace_back(record.request);
                    return true;
                });
            });
        EXPECT_EQ(intake::message_of(reads.error), "");
        return std::tuple{std::move(reads), requests, windowed};
    };
    const auto [first, first_requests, first_windowed] = read_all({}, "2026-12-15T07:45:00Z");
    ASSERT_EQ(first.positions.size(), 1u);
    EXPECT_EQ(first.positions[0].read_at, "2026-12-15T07:45:00Z");

    std::ofstream(log, std::ios::app) << line(3);
    std::filesystem::rename(log, rotated);
    std::ofstream(rotated, std::ios::app) << line(4);  // written before nginx reopened
    write_file(log, line(5));
    const auto [second, requests, windowed] = read_all(first.positions, "2026-12-15T07:50:00Z");
    ASSERT_EQ(second.files.size(), 2u);
    EXPECT_EQ(second.files[0].path, rotated);
    EXPECT_EQ(second.files[0].start, ReadStart::resumed);
    EXPECT_EQ(requests[0], (std::vector<std::string>{"R3", "R4"}));
    EXPECT_FALSE(windowed[0]);
    EXPECT_EQ(second.files[1].start, ReadStart::from_start);
    EXPECT_EQ(requests[1], std::vector<std::string>{"R5"});
    // A log made since the last run: none of its lines was read, whatever the checkpoint says.
    EXPECT_FALSE(windowed[1]);
    // Newest first: the log, then the rotated file at its new end.
    ASSERT_EQ(second.positions.size(), 2u);
    EXPECT_EQ(second.positions[0].inode, second.files[1].end->inode);
    EXPECT_EQ(second.positions[1].inode, first.positions[0].inode);
    EXPECT_EQ(second.positions[1].offset, std::filesystem::file_size(rotated));

    // Run again: nothing new anywhere, and the rotated file is not read again.
    const auto [third, third_requests, third_windowed] = read_all(second.positions, "2026-12-15T07:55:00Z");
    for (std::size_t i = 0; i < third.files.size(); ++i) {
        EXPECT_EQ(third.files[i].start, ReadStart::resumed);
        EXPECT_TRUE(third_requests[i].empty());
    }

    // At most sixteen files are kept, the newest.
    std::vector<FilePosition> many;
    for (std::uint64_t i = 0; i < 20; ++i) {
        many.emplace_back();
        many.back().device = 1;
        many.back().inode = 100000 + i;
    }
    const auto [fourth, r4, w4] = read_all(many, "2026-12-15T08:00:00Z");
    ASSERT_EQ(fourth.positions.size(), intake::MAX_POSITIONS);
    // The files read first, then the oldest kept in their order.
    EXPECT_EQ(fourth.positions[fourth.files.size()].inode, 100000u);
}

}  // namespace

namespace {

// An inode freed by a deleted file goes to the next file made, often the new
// log. The deleted file's entry stays: its compressed copy is recognised by
// it, and read on from where the last run stopped.
TEST(ResumeRead, EntryOfAFileWhoseInodeTheLogNowHasStays) {
    TempDir dir;
    const std::string log = dir.file("access.log");
    write_file(log, line(1) + line(2));
    const auto read_all = [&](const std::string& path, const std::vector<FilePosition>& positions) {
        std::vector<std::string> requests;
        intake::LogReads reads = intake::read_access_logs(
            path, "", LineFormat::text, intake::ReadSplit{1}, positions,
            intake::ReadClock{"2026-12-15T07:45:00Z", 1797320700},
            [&](std::size_t, std::size_t, bool) {
                return intake::RecordSink([&](const intake::AccessRecord& record, intake::LogInstant) {
                    requests.emplace_back(record.request);
                    return true;
                });
            });
        EXPECT_EQ(intake::message_of(reads.error), "");
        return std::pair{std::move(reads), requests};
    };
    const auto [first, first_requests] = read_all(log, {});
    ASSERT_EQ(first.positions.size(), 1u);
    // The deleted file, as its entry says: the log's inode, another birth, another head.
    FilePosition deleted = first.positions[0];
    deleted.birth_ns = deleted.birth_ns == 0 ? 0 : deleted.birth_ns - 1;
    deleted.head_crc32 = crc(line(7));
    deleted.head_bytes = line(7).size();
    deleted.line_crc32 = crc(line(8));
    deleted.offset = 2 * line(7).size();
    deleted.line_bytes = line(8).size();
    deleted.live = false;
    const auto [second, second_requests] = read_all(log, {deleted});
    EXPECT_EQ(second_requests, (std::vector<std::string>{"R1", "R2"}));  // not the deleted file: read whole
    ASSERT_EQ(second.positions.size(), 2u);
    EXPECT_TRUE(second.positions[1] == deleted);

    // Its compressed copy, run by argument, gives only what follows the position.
    write_file(dir.file("access.log.2.gz"), zlib_gzip(line(7) + line(8) + line(9)));
    const auto [copy, copy_requests] = read_all(dir.file("access.log.2.gz"), second.positions);
    EXPECT_EQ(copy_requests, std::vector<std::string>{"R9"});
}

}  // namespace

namespace {

// One inode under two names in one run (the log hard-linked as a rotation
// by hand), with an entry of an earlier release that has no head: the file
// is read once, and its new line counts once.
TEST(ResumeRead, OneInodeUnderTwoNamesCountsOnce) {
    TempDir dir;
    const std::string log = dir.file("access.log");
    write_file(log, line(1) + line(2));
    const auto read_all = [&](const std::vector<FilePosition>& positions) {
        std::vector<std::vector<std::string>> requests(4);
        std::vector<std::string> counted;
        intake::LogReads reads = intake::read_access_logs(
            log, "", LineFormat::text, intake::ReadSplit{1}, positions,
            intake::ReadClock{"2026-12-15T07:45:00Z", 1797320700},
            [&](std::size_t file, std::size_t, bool) {
                return intake::RecordSink([&, file](const intake::AccessRecord& record, intake::LogInstant) {
                    requests.at(file).emplace_back(record.request);
                    return true;
                });
            },
            [&](const intake::FileRead& read) {
                counted.insert(counted.end(), requests[read.sinks].begin(), requests[read.sinks].end());
            });
        EXPECT_EQ(intake::message_of(reads.error), "");
        return std::pair{std::move(reads), counted};
    };
    auto [first, first_counted] = read_all({});
    ASSERT_EQ(first.positions.size(), 1u);
    FilePosition headless = first.positions[0];
    headless.head_bytes = 0;
    headless.head_crc32 = 0;
    headless.file_bytes = 0;
    headless.listed = false;

    std::ofstream(log, std::ios::app) << line(3);
    std::filesystem::create_hard_link(log, dir.file("access.log.1"));
    const auto [second, counted] = read_all({headless});
    EXPECT_EQ(std::count(counted.begin(), counted.end(), "R3"), 1);
}

}  // namespace
