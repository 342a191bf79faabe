/*
 * Checks the metrics text that a run leaves for node_exporter: its exact wording, its site label,
 * and how it is read back and replaced. The file is also the memory of the totals: the last
 * success and the byte counters are read from the previous file, joined with the new run and
 * written out again. The tests take rendering and reading apart first and then follow several runs
 * through one file. Those that need a run start from a failed one and change what they need.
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

// A run that failed: the status is 1 and succeeded is left at its default, so a test that wants
// success has to set both. The counts all differ, which makes a swapped pair show up in the text.
// They also agree with each other: 7 records and 3 unfit lines make 10 lines.
job::RunMetrics failed_run() {
    job::RunMetrics run;
    run.site = "shop";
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
    // This is 150 bytes in MiB, 150 / 1048576. It has to be printed with all its digits; six
    // decimals would leave 0.000143.
    run.accounted_mebibytes = 0.0001430511474609375;
    run.unbilled_requests = 3;
    run.unbilled_mebibytes = 1.50029;
    run.missing_log_files = 2;
    run.database_missing = true;
    // 2^70 bytes does not fit into 64 bits, so the counter has to be wider and has to be printed
    // as a whole number, without an exponent.
    const job::MetricsTotals totals{.last_success = 1797234000.125,
                                    .accounted_bytes = accounting::ByteCount{1} << 70,
                                    .unbilled_bytes = 150};
    // Times are printed with three decimals, durations with six, and MiB with as many digits as
    // the value needs. Figures of the last run are gauges and may fall; the two byte totals are
    // counters. Stages share one heading and keep the order of the run. Values are printed as
    // given: the missing database does not blank the line counts.
    EXPECT_EQ(job::render_metrics(run, totals),
              "# HELP segment_accounting_last_run_end_timestamp_seconds When the last run ended, in seconds since the "
              "Unix epoch.\n"
              "# TYPE segment_accounting_last_run_end_timestamp_seconds gauge\n"
              "segment_accounting_last_run_end_timestamp_seconds{site=\"shop\"} 1797320402.500\n"
              "# HELP segment_accounting_last_run_exit_status The exit status of the last run: 0 it ended in order, 1 "
              "it failed.\n"
              "# TYPE segment_accounting_last_run_exit_status gauge\n"
              "segment_accounting_last_run_exit_status{site=\"shop\"} 1\n"
              "# HELP segment_accounting_last_success_timestamp_seconds When the last run that read the log and ended "
              "in order ended, in seconds since the Unix epoch; 0 when none is known.\n"
              "# TYPE segment_accounting_last_success_timestamp_seconds gauge\n"
              "segment_accounting_last_success_timestamp_seconds{site=\"shop\"} 1797234000.125\n"
              "# HELP segment_accounting_last_run_database_missing 1 when the last run found no database file at "
              "QUIMRA_DB_PATH and did nothing, else 0.\n"
              "# TYPE segment_accounting_last_run_database_missing gauge\n"
              "segment_accounting_last_run_database_missing{site=\"shop\"} 1\n"
              "# HELP segment_accounting_last_run_duration_seconds How long the last run took.\n"
              "# TYPE segment_accounting_last_run_duration_seconds gauge\n"
              "segment_accounting_last_run_duration_seconds{site=\"shop\"} 0.250000\n"
              "# HELP segment_accounting_last_run_log_lines Lines of the access log read by the last run.\n"
              "# TYPE segment_accounting_last_run_log_lines gauge\n"
              "segment_accounting_last_run_log_lines{site=\"shop\"} 10\n"
              "# HELP segment_accounting_last_run_log_records Lines that fit the log format in the last run.\n"
              "# TYPE segment_accounting_last_run_log_records gauge\n"
              "segment_accounting_last_run_log_records{site=\"shop\"} 7\n"
              "# HELP segment_accounting_last_run_log_unfit_lines Lines that did not fit the log format in the last "
              "run, blank lines included.\n"
              "# TYPE segment_accounting_last_run_log_unfit_lines gauge\n"
              "segment_accounting_last_run_log_unfit_lines{site=\"shop\"} 3\n"
              "# HELP segment_accounting_last_run_window_records Records inside the time window of the last run.\n"
              "# TYPE segment_accounting_last_run_window_records gauge\n"
              "segment_accounting_last_run_window_records{site=\"shop\"} 6\n"
              "# HELP segment_accounting_last_run_segment_requests Segment requests accounted by the last run.\n"
              "# TYPE segment_accounting_last_run_segment_requests gauge\n"
              "segment_accounting_last_run_segment_requests{site=\"shop\"} 4\n"
              "# HELP segment_accounting_last_run_pairs Distinct (user, feed) pairs of the last run.\n"
              "# TYPE segment_accounting_last_run_pairs gauge\n"
              "segment_accounting_last_run_pairs{site=\"shop\"} 2\n"
              "# HELP segment_accounting_last_run_accounted_mebibytes Traffic the last run committed to the database, "
              "in MiB.\n"
              "# TYPE segment_accounting_last_run_accounted_mebibytes gauge\n"
              "segment_accounting_last_run_accounted_mebibytes{site=\"shop\"} 0.0001430511474609375\n"
              "# HELP segment_accounting_last_run_unbilled_segment_requests Segment requests of the last run that "
              "named no user id, billed to nobody.\n"
              "# TYPE segment_accounting_last_run_unbilled_segment_requests gauge\n"
              "segment_accounting_last_run_unbilled_segment_requests{site=\"shop\"} 3\n"
              "# HELP segment_accounting_last_run_unbilled_mebibytes Traffic of those requests, in MiB.\n"
              "# TYPE segment_accounting_last_run_unbilled_mebibytes gauge\n"
              "segment_accounting_last_run_unbilled_mebibytes{site=\"shop\"} 1.50029\n"
              "# HELP segment_accounting_last_run_missing_log_files Log files of the last run that may hold lines "
              "no run counted: remembered files no longer found in the log's directory, and rotated logs that "
              "could not be read.\n"
              "# TYPE segment_accounting_last_run_missing_log_files gauge\n"
              "segment_accounting_last_run_missing_log_files{site=\"shop\"} 2\n"
              "# HELP segment_accounting_accounted_bytes_total Traffic committed to the database by all runs, in "
              "bytes.\n"
              "# TYPE segment_accounting_accounted_bytes_total counter\n"
              "segment_accounting_accounted_bytes_total{site=\"shop\"} 1180591620717411303424\n"
              "# HELP segment_accounting_unbilled_bytes_total Traffic of segment requests that named no user id, "
              "billed to nobody, over all runs that committed, in bytes.\n"
              "# TYPE segment_accounting_unbilled_bytes_total counter\n"
              "segment_accounting_unbilled_bytes_total{site=\"shop\"} 150\n"
              "# HELP segment_accounting_last_run_stage_duration_seconds How long each stage of the last run took.\n"
              "# TYPE segment_accounting_last_run_stage_duration_seconds gauge\n"
              "segment_accounting_last_run_stage_duration_seconds{site=\"shop\",stage=\"checkpoint_read\"} 0.001000\n"
              "segment_accounting_last_run_stage_duration_seconds{site=\"shop\",stage=\"log_read\"} 0.125000\n");
}

// A site's name reaches the label escaped as the text format wants it.
TEST(Metrics, SiteLabel) {
    job::RunMetrics run = failed_run();
    // A quote, a backslash and a line feed are escaped, while a brace and UTF-8 bytes pass as they
    // are. An empty site still gets its label, with nothing between the quotes.
    const struct {
        std::string site;
        std::string label;
    } cases[] = {
        {"tv", "{site=\"tv\"}"},
        {"a\"b\\c\nd}", "{site=\"a\\\"b\\\\c\\nd}\"}"},
        {"", "{site=\"\"}"},
        {"caf\xc3\xa9 2", "{site=\"caf\xc3\xa9 2\"}"},
    };
    for (const auto& c : cases) {
        run.site = c.site;
        // The line feed in front ties the match to the start of a line, past the HELP and TYPE
        // lines that hold the same name. The 1 at the end is the exit status of the failed run.
        EXPECT_NE(job::render_metrics(run, {}).find("\nsegment_accounting_last_run_exit_status" + c.label + " 1\n"),
                  std::string::npos)
            << c.site;
    }
    // The default site is the last part of the path without ".prom". Another ending stays, as in
    // "job.txt", and a file called just ".prom" keeps its name, since nothing would be left of it.
    for (const auto& [path, site] : std::initializer_list<std::pair<const char*, const char*>>{
             {"/var/lib/prometheus/node-exporter/segment_accounting-tv.prom", "segment_accounting-tv"},
             {"shop.prom", "shop"},
             {"/m/job.txt", "job.txt"},
             {"/m/.prom", ".prom"},
         }) {
        EXPECT_EQ(job::default_metrics_site(path), site) << path;
    }
}

// What the next run carries on: read with or without labels, each value on
// its own; anything that is not such a value counts as none.
TEST(Metrics, ReadTotals) {
    TempDir dir;
    const std::string path = dir.file("m.prom");
    // The expected totals are given as last success, accounted bytes and unbilled bytes, and empty
    // braces stand for none. Counters take digits only, so "1e3" counts as none, and so does
    // 2^128, one more than 128 bits can hold. In the row with a brace in its label, the labels end
    // at the brace outside the quotes, which leaves 7 as the value. Text after the value spoils
    // it, even a time stamp.
    const struct {
        const char* name;
        const char* content;  // nullptr: no file
        job::MetricsTotals totals;
    } cases[] = {
        {"no file", nullptr, {}},
        {"written by a run",
         "# HELP x\nsegment_accounting_last_success_timestamp_seconds{site=\"tv\"} 1797234000.125\nother 1\n"
         "segment_accounting_accounted_bytes_total{site=\"tv\"} 1180591620717411303424\n"
         "segment_accounting_unbilled_bytes_total{site=\"tv\"} 150\n",
         {1797234000.125, accounting::ByteCount{1} << 70, 150}},
        {"without labels, no line feed at the end",
         "segment_accounting_accounted_bytes_total 5\nsegment_accounting_last_success_timestamp_seconds 17", {17, 5, 0}},
        {"a label value holding a brace and a quote",
         "segment_accounting_accounted_bytes_total{site=\"a}\\\" 9\"} 7\n", {0, 7, 0}},
        {"never succeeded", "segment_accounting_last_success_timestamp_seconds{site=\"x\"} 0\n", {}},
        {"not a number", "segment_accounting_last_success_timestamp_seconds soon\n"
                         "segment_accounting_accounted_bytes_total 1e3\n", {}},
        {"trailing text", "segment_accounting_last_success_timestamp_seconds 17 1797234000\n"
                          "segment_accounting_unbilled_bytes_total{site=\"x\"} 3 1797234000\n", {}},
        {"negative or too large", "segment_accounting_accounted_bytes_total -1\n"
                                  "segment_accounting_unbilled_bytes_total 340282366920938463463374607431768211456\n",
         {}},
        {"labels not closed", "segment_accounting_accounted_bytes_total{site=\"x 7\n", {}},
        {"not finite", "segment_accounting_last_success_timestamp_seconds +Inf\n", {}},
        {"a longer name", "segment_accounting_last_success_timestamp_seconds_x 17\n"
                          "segment_accounting_accounted_bytes_total_x 5\n", {}},
        {"missing", "segment_accounting_last_run_exit_status 0\n", {}},
    };
    for (const auto& c : cases) {
        // Clears the file of the case before, so that a case without content really finds none;
        // removing a path that does not exist is no error.
        std::filesystem::remove(path);
        if (c.content) write_file(path, c.content);
        const job::MetricsTotals totals = job::read_metrics_totals(path);
        EXPECT_EQ(totals.last_success, c.totals.last_success) << c.name;
        EXPECT_TRUE(totals.accounted_bytes == c.totals.accounted_bytes) << c.name;
        EXPECT_TRUE(totals.unbilled_bytes == c.totals.unbilled_bytes) << c.name;
    }
}

// A failed run keeps the previous file's last success and counters; a
// successful one sets its own end time and adds its bytes. The file is
// replaced whole, readable by others.
TEST(Metrics, WriteCarriesTheTotalsOn) {
    TempDir dir;
    const std::string path = dir.file("m.prom");
    job::RunMetrics run = failed_run();
    run.accounted_bytes = 1000;  // not committed: the run failed
    run.unbilled_bytes = 10;
    ASSERT_EQ(job::write_metrics(path, run), "");
    // There was no earlier file, so the totals are all zero, and the 1000 bytes of the failed run
    // are not among them.
    EXPECT_EQ(read_file(path), job::render_metrics(run, {}));

    // Two rounds are needed to tell adding from replacing: the counters go from 1000 and 10 to
    // 2000 and 20, while the last success moves to the end of the newer run.
    for (const int round : {1, 2}) {
        run.succeeded = true;
        run.exit_status = 0;
        run.end_time = 1797320402.5 + round;
        ASSERT_EQ(job::write_metrics(path, run), "");
        const job::MetricsTotals totals = job::read_metrics_totals(path);
        EXPECT_EQ(totals.last_success, run.end_time);
        EXPECT_TRUE(totals.accounted_bytes == 1000u * round) << round;
        EXPECT_TRUE(totals.unbilled_bytes == 10u * round) << round;
    }

    // Starting afresh also resets the success flag and the byte fields that the rounds above used.
    run = failed_run();
    // This end time is later than both successes. It may appear as the end of the last run, but
    // not as the last success.
    run.end_time = 1797406802.75;
    ASSERT_EQ(job::write_metrics(path, run), "");
    // The last success is that of round 2, 1797320402.5 + 2, and the counters stand where that
    // round left them.
    EXPECT_EQ(read_file(path), job::render_metrics(run, {.last_success = 1797320404.5,
                                                         .accounted_bytes = 2000,
                                                         .unbilled_bytes = 20}));
    // The collector may run as another user, so everyone has to be able to read the file. The mask
    // is 0777, which leaves the set-id and sticky bits out of the comparison.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    // The only entry is the metrics file itself, so no temporary file is left after four writes.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(Metrics, WriteFailures) {
    TempDir dir;
    // A directory at the metrics path cannot be replaced by a file, which gives the second failure
    // below.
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
    // A failure comes back as text that names the path and the system's reason, where success
    // gives an empty string. The count after this is 1 for directory.prom itself; the iterator
    // does not look inside it.
    for (const auto& c : cases) EXPECT_EQ(job::write_metrics(c.path, failed_run()), c.error);
    // Nothing is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
