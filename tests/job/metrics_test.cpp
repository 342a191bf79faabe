/*
 * These tests render a run's metrics to text, read the time of the last success back out of such
 * text, and write the file to disk. The three meet in write_metrics: a failed run takes the last
 * success from the file already at the path, a successful run uses its own end time, and the
 * result is what render_metrics gives for that time. The order of writes therefore matters, since
 * what one write leaves is input to the next. Failures come back as text, and an empty text means
 * the file was written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "job/metrics.hpp"
#include "support/test_support.hpp"

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The six counts differ from each other, so two of them swapped in the output would show, and 7
// records plus 3 unfit lines make the 10 lines. `succeeded` keeps its default, which the tests
// below rely on to be false. The end time and the duration are exact in binary, so they can be
// compared with EXPECT_EQ.
job::RunMetrics failed_run() {
    job::RunMetrics run;
    run.exit_status = 1;
    run.end_time = 1797320402.5;
    run.duration_seconds = 0.25;
    run.counts = {.lines = 10, .records = 7, .unfit_lines = 3, .window_records = 6, .segment_requests = 4, .pairs = 2};
    run.stages = {{"checkpoint_read", 0.001}, {"log_read", 0.125}};
    return run;
}

// The whole text, as node_exporter's textfile collector reads it.
TEST(Metrics, Rendering) {
    job::RunMetrics run = failed_run();
    // This is 150 / 1048576, the MiB of a 150-byte response. It has to appear with all its digits,
    // where a fixed six decimals would give 0.000143.
    run.accounted_mebibytes = 0.0001430511474609375;
    run.unbilled_requests = 3;
    run.unbilled_mebibytes = 1.50029;
    run.missing_log_files = 2;
    // The last success is passed in because a failed run has none of its own. Times are printed
    // with three decimals and durations with six, and each stage becomes one sample with a label,
    // in the order of `stages`.
    EXPECT_EQ(job::render_metrics(run, 1797234000.125),
              "# HELP segment_accounting_last_run_end_timestamp_seconds When the last run ended, in seconds since the "
              "Unix epoch.\n"
              "# TYPE segment_accounting_last_run_end_timestamp_seconds gauge\n"
              "segment_accounting_last_run_end_timestamp_seconds 1797320402.500\n"
              "# HELP segment_accounting_last_run_exit_status The exit status of the last run: 0 it ended in order, 1 "
              "it failed.\n"
              "# TYPE segment_accounting_last_run_exit_status gauge\n"
              "segment_accounting_last_run_exit_status 1\n"
              "# HELP segment_accounting_last_success_timestamp_seconds When the last run that read the log and ended "
              "in order ended, in seconds since the Unix epoch; 0 when none is known.\n"
              "# TYPE segment_accounting_last_success_timestamp_seconds gauge\n"
              "segment_accounting_last_success_timestamp_seconds 1797234000.125\n"
              "# HELP segment_accounting_last_run_duration_seconds How long the last run took.\n"
              "# TYPE segment_accounting_last_run_duration_seconds gauge\n"
              "segment_accounting_last_run_duration_seconds 0.250000\n"
              "# HELP segment_accounting_last_run_log_lines Lines of the access log read by the last run.\n"
              "# TYPE segment_accounting_last_run_log_lines gauge\n"
              "segment_accounting_last_run_log_lines 10\n"
              "# HELP segment_accounting_last_run_log_records Lines that fit the log format in the last run.\n"
              "# TYPE segment_accounting_last_run_log_records gauge\n"
              "segment_accounting_last_run_log_records 7\n"
              "# HELP segment_accounting_last_run_log_unfit_lines Lines that did not fit the log format in the last "
              "run, blank lines included.\n"
              "# TYPE segment_accounting_last_run_log_unfit_lines gauge\n"
              "segment_accounting_last_run_log_unfit_lines 3\n"
              "# HELP segment_accounting_last_run_window_records Records inside the time window of the last run.\n"
              "# TYPE segment_accounting_last_run_window_records gauge\n"
              "segment_accounting_last_run_window_records 6\n"
              "# HELP segment_accounting_last_run_segment_requests Segment requests accounted by the last run.\n"
              "# TYPE segment_accounting_last_run_segment_requests gauge\n"
              "segment_accounting_last_run_segment_requests 4\n"
              "# HELP segment_accounting_last_run_pairs Distinct (user, feed) pairs of the last run.\n"
              "# TYPE segment_accounting_last_run_pairs gauge\n"
              "segment_accounting_last_run_pairs 2\n"
              "# HELP segment_accounting_last_run_accounted_mebibytes Traffic the last run committed to the database, "
              "in MiB.\n"
              "# TYPE segment_accounting_last_run_accounted_mebibytes gauge\n"
              "segment_accounting_last_run_accounted_mebibytes 0.0001430511474609375\n"
              "# HELP segment_accounting_last_run_unbilled_segment_requests Segment requests of the last run that "
              "named no user id, billed to nobody.\n"
              "# TYPE segment_accounting_last_run_unbilled_segment_requests gauge\n"
              "segment_accounting_last_run_unbilled_segment_requests 3\n"
              "# HELP segment_accounting_last_run_unbilled_mebibytes Traffic of those requests, in MiB.\n"
              "# TYPE segment_accounting_last_run_unbilled_mebibytes gauge\n"
              "segment_accounting_last_run_unbilled_mebibytes 1.50029\n"
              "# HELP segment_accounting_last_run_missing_log_files Log files of the last run that may hold lines "
              "no run counted: remembered files no longer found in the log's directory, and rotated logs that "
              "could not be read.\n"
              "# TYPE segment_accounting_last_run_missing_log_files gauge\n"
              "segment_accounting_last_run_missing_log_files 2\n"
              "# HELP segment_accounting_last_run_stage_duration_seconds How long each stage of the last run took.\n"
              "# TYPE segment_accounting_last_run_stage_duration_seconds gauge\n"
              "segment_accounting_last_run_stage_duration_seconds{stage=\"checkpoint_read\"} 0.001000\n"
              "segment_accounting_last_run_stage_duration_seconds{stage=\"log_read\"} 0.125000\n");
}

// Whatever cannot be used reads as 0, the value that also means no success is known, so a damaged
// file cannot stop a run. The number must be finite and end its line, and the name must match
// whole: the one ending in "_x" does not count.
TEST(Metrics, ReadLastSuccess) {
    TempDir dir;
    const std::string path = dir.file("m.prom");
    const struct {
        const char* name;
        const char* content;  // nullptr: no file
        double last_success;
    } cases[] = {
        {"no file", nullptr, 0},
        {"written by a run", "# HELP x\nsegment_accounting_last_success_timestamp_seconds 1797234000.125\nother 1\n",
         1797234000.125},
        {"last line without a line feed", "segment_accounting_last_success_timestamp_seconds 17", 17},
        {"never succeeded", "segment_accounting_last_success_timestamp_seconds 0\n", 0},
        {"not a number", "segment_accounting_last_success_timestamp_seconds soon\n", 0},
        {"trailing text", "segment_accounting_last_success_timestamp_seconds 17 1797234000\n", 0},
        {"not finite", "segment_accounting_last_success_timestamp_seconds +Inf\n", 0},
        {"a longer name", "segment_accounting_last_success_timestamp_seconds_x 17\n", 0},
        {"missing", "segment_accounting_last_run_exit_status 0\n", 0},
    };
    for (const auto& c : cases) {
        // Clears what the case before wrote, so that a case without content really runs with no
        // file. Removing a file that is not there is no error.
        std::filesystem::remove(path);
        if (c.content) write_file(path, c.content);
        // Exact comparison works because 1797234000.125 ends in an eighth, which a double holds
        // without rounding.
        EXPECT_EQ(job::read_last_success(path), c.last_success) << c.name;
    }
}

// A failed run keeps the previous file's last success; a successful one
// sets its own end time. The file is replaced whole, readable by others.
TEST(Metrics, WriteKeepsTheLastSuccess) {
    TempDir dir;
    const std::string path = dir.file("m.prom");
    job::RunMetrics run = failed_run();
    ASSERT_EQ(job::write_metrics(path, run), "");
    // No file was there to take a success from, so the value is 0. The leading line feed ties the
    // match to the start of a sample line, as the HELP and TYPE lines also contain the name.
    EXPECT_NE(read_file(path).find("\nsegment_accounting_last_success_timestamp_seconds 0.000\n"), std::string::npos);

    run.succeeded = true;
    run.exit_status = 0;
    ASSERT_EQ(job::write_metrics(path, run), "");
    EXPECT_EQ(job::read_last_success(path), 1797320402.5);

    // Back to a failed run, with a later end time. If the write wrongly took the run's own end as
    // the success, 1797406802.75 would show up where the comparison below expects 1797320402.5.
    run = failed_run();
    run.end_time = 1797406802.75;
    ASSERT_EQ(job::write_metrics(path, run), "");
    EXPECT_EQ(read_file(path), job::render_metrics(run, 1797320402.5));
    // The collector may run as another user, so group and others need to read the file whatever
    // way it was created.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    // Three writes leave one entry, m.prom itself, so no temporary file stays in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// Both paths fail for a reason of the file system: a parent directory that does not exist, and a
// directory standing where the file should go. The caller gets the path and the system's own text,
// with no exception thrown.
TEST(Metrics, WriteFailures) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("directory.prom"));
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {dir.file("absent/m.prom"), "Cannot write the metrics file '" + dir.file("absent/m.prom") +
                                        "': No such file or directory"},
        {dir.file("directory.prom"), "Cannot write the metrics file '" + dir.file("directory.prom") +
                                         "': Is a directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(job::write_metrics(c.path, failed_run()), c.error);
    // Nothing is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
