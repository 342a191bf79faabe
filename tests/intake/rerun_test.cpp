// Runs of the real binary repeated, in catch-up order and out of it, on the
// live log and across a rotation: every line counts once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.hpp"
#include "zlib_gzip.hpp"

namespace {

using test_support::consumption_rows;
using test_support::read_file;
using test_support::Host;
using test_support::RunResult;
using test_support::run_binary;
using test_support::TempDir;
using test_support::write_file;

std::string segment_line(const std::string& time, const std::string& user, std::uint64_t bytes = 1048576) {
    return test_support::text_line(time, "GET /live/segments/cam.stream/segments_index/i?user_id=" + user + " HTTP/1.1",
                                   bytes) +
           "\n";
}

void append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// The catch-up pair, the rotated file and the live log, each run again and
// in any order: no row changes, and the checkpoint never moves backwards.
TEST(Rerun, FilesReadBeforeChangeNoRow) {
    Host host;
    // Two days behind: the day before yesterday compressed, yesterday plain,
    // today live. Neighbouring files share the second of their rotation.
    write_file(host.dir.file("access.log.2.gz"), zlib_gzip(segment_line("13/Dec/2026:06:25:01 +0000", "1") +
                                                           segment_line("14/Dec/2026:06:25:00 +0000", "2")));
    write_file(host.dir.file("access.log.1"), segment_line("14/Dec/2026:06:25:00 +0000", "2") +
                                                  segment_line("15/Dec/2026:06:25:00 +0000", "1"));
    write_file(host.log, segment_line("15/Dec/2026:06:25:00 +0000", "3") +
                             segment_line("15/Dec/2026:07:40:00 +0000", "3"));
    for (const char* name : {"access.log.2.gz", "access.log.1", "access.log"}) {
        const RunResult run = host.run(false, {host.dir.file(name)});
        ASSERT_EQ(run.status, 0) << run.standard_error;
    }
    const std::vector<std::string> rows{host.row("cam.stream", "1", "2.0"), host.row("cam.stream", "2", "2.0"), host.row("cam.stream", "3", "2.0")};
    ASSERT_EQ(consumption_rows(host.db), rows);
    const std::string checkpoint = read_file(host.checkpoint);
    EXPECT_EQ(checkpoint, "{\"last_bandwidth_check\": \"15/Dec/2026:07:40:00 +0000\"}");

    for (const char* name : {"access.log.2.gz", "access.log.1", "access.log.2.gz", "access.log.1", "access.log",
                             "access.log", "access.log.1"}) {
        const RunResult run = host.run(false, {host.dir.file(name)});
        EXPECT_EQ(run.status, 0) << name << "\n" << run.standard_error;
        EXPECT_EQ(consumption_rows(host.db), rows) << "after running " << name << " again";
        EXPECT_EQ(read_file(host.checkpoint), checkpoint) << name;
    }
    const std::string positions = read_file(host.checkpoint + ".positions");
    EXPECT_EQ(std::count(positions.begin(), positions.end(), '\n'), 3 + 2) << positions;
}

// A file read late by argument whose lines are all older than the checkpoint
// counts nothing and leaves the checkpoint where it was: moved back, it
// would let a later read with the time window count those lines again.
TEST(Rerun, AnOlderFileLeavesTheCheckpoint) {
    Host host;
    write_file(host.log, segment_line("15/Dec/2026:07:40:00 +0000", "1"));
    ASSERT_EQ(host.run().status, 0);
    const std::string checkpoint = read_file(host.checkpoint);
    const std::string older = host.dir.file("access.log-20261214");
    write_file(older, segment_line("14/Dec/2026:06:25:00 +0000", "2") + segment_line("14/Dec/2026:23:59:00 +0000", "2"));

    const RunResult catch_up = host.run(false, {older});
    ASSERT_EQ(catch_up.status, 0) << catch_up.standard_error;
    EXPECT_NE(catch_up.standard_error.find("The last record read (14/Dec/2026:23:59:00 +0000) is older than the "
                                           "checkpoint (15/Dec/2026:07:40:00 +0000): the checkpoint stays."),
              std::string::npos)
        << catch_up.standard_error;
    EXPECT_EQ(read_file(host.checkpoint), checkpoint);
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam.stream", "1", "1.0")});
}

// Runs every few minutes on the live log: a line being written waits for the
// next run, lines of the checkpoint's second are not counted again, and the
// lines written into the log between the last run and its rotation are read
// from the rotated file before the new log.
TEST(Rerun, LiveLogAcrossARotation) {
    Host host;
    write_file(host.log, segment_line("15/Dec/2026:23:58:00 +0000", "1"));
    ASSERT_EQ(host.run().status, 0);

    // Only a line still being written: the run ends in order with nothing to write.
    const std::string half = segment_line("15/Dec/2026:23:58:59 +0000", "2", 524288);
    append(host.log, half.substr(0, 20));
    const RunResult writing = host.run();
    ASSERT_EQ(writing.status, 0) << writing.standard_error;
    EXPECT_NE(writing.standard_error.find("OrgStreamBandwidth : {}"), std::string::npos) << writing.standard_error;
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam.stream", "1", "1.0")});

    // More of it, after a line of the checkpoint's second written meanwhile by another worker.
    std::string content = read_file(host.log);
    content.insert(content.size() - 20, segment_line("15/Dec/2026:23:58:00 +0000", "1"));
    write_file(host.log, content + half.substr(20, 10));
    const RunResult partial = host.run();
    ASSERT_EQ(partial.status, 0) << partial.standard_error;
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam.stream", "1", "2.0")});
    append(host.log, half.substr(30));
    const RunResult finished = host.run();
    ASSERT_EQ(finished.status, 0) << finished.standard_error;
    EXPECT_EQ(consumption_rows(host.db), (std::vector<std::string>{host.row("cam.stream", "1", "2.0"), host.row("cam.stream", "2", "0.5")}));

    // Midnight: more lines, the log renamed, a late line into it, a new log.
    append(host.log, segment_line("15/Dec/2026:23:59:59 +0000", "2"));
    std::filesystem::rename(host.log, host.log + ".1");
    append(host.log + ".1", segment_line("16/Dec/2026:00:00:00 +0000", "3"));
    write_file(host.log, segment_line("16/Dec/2026:00:00:00 +0000", "4") +
                             segment_line("16/Dec/2026:00:00:01 +0000", "1", 262144));
    const RunResult rotated = host.run();
    ASSERT_EQ(rotated.status, 0) << rotated.standard_error;
    // One run, one set of sums over both files, newest first: the new log's users, then the rotated file's.
    EXPECT_NE(rotated.standard_error.find("OrgStreamBandwidth : {'1': {'cam.stream': 0.25}, '4': {'cam.stream': "
                                          "1.0}, '3': {'cam.stream': 1.0}, '2': {'cam.stream': 1.0}}"),
              std::string::npos)
        << rotated.standard_error;
    const std::vector<std::string> rows{host.row("cam.stream", "1", "2.25"), host.row("cam.stream", "2", "1.5"), host.row("cam.stream", "3", "1.0"),
                                        host.row("cam.stream", "4", "1.0")};
    EXPECT_EQ(consumption_rows(host.db), rows);
    EXPECT_EQ(read_file(host.checkpoint), "{\"last_bandwidth_check\": \"16/Dec/2026:00:00:01 +0000\"}");

    // The next tick, and the daily run on the rotated file: nothing new.
    ASSERT_EQ(host.run().status, 0);
    ASSERT_EQ(host.run(false, {host.log + ".1"}).status, 0);
    EXPECT_EQ(consumption_rows(host.db), rows);
}

TEST(Rerun, DamagedPositionsFileStopsTheRun) {
    Host host;
    write_file(host.log, segment_line("15/Dec/2026:07:40:00 +0000", "1"));
    write_file(host.checkpoint, "{\"last_bandwidth_check\": \"15/Dec/2026:07:00:00 +0000\"}");
    write_file(host.checkpoint + ".positions", "{\"version\": 1, \"files\": [{}]}");
    const std::string database = read_file(host.db);
    const RunResult run = host.run();
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back(), "ERROR - The positions file '" + host.checkpoint +
                                       ".positions' is damaged: it has an entry 1 that lacks \"device\". Fix or "
                                       "remove it (without it, every log is read with the time window).")
        << run.standard_error;
    EXPECT_EQ(read_file(host.db), database);
    EXPECT_EQ(read_file(host.checkpoint), "{\"last_bandwidth_check\": \"15/Dec/2026:07:00:00 +0000\"}");
}

}  // namespace
