// Runs of the real binary side by side with each other, and with another
// process writing the same database.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "reliability_support.hpp"

namespace {

using namespace reliability;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

TEST(SideBySide, OneRunWorksTheOtherStopsAndTrafficIsCountedOnce) {
    const GeneratedLog log = generate_log(scaled(300000), 1000, 5, 60);
    TempDir shared;
    const std::string log_path = shared.file("access.log");
    write_file(log_path, log.content);

    // From nothing, and from a checkpoint halfway through the log.
    for (const int from_second : {-1, 30, -1}) {
        Host host;
        Environment env = host.environment();
        env["ACCESS_LOG_PATH"] = log_path;
        if (from_second >= 0) write_file(host.checkpoint, checkpoint_content(time_of(log, from_second)));

        Child first = start_job(env);
        Child second = start_job(env);
        const Finished a = finish(first);
        const Finished b = finish(second);

        std::vector<int> statuses{a.status, b.status};
        std::sort(statuses.begin(), statuses.end());
        ASSERT_EQ(statuses, (std::vector<int>{0, 1})) << a.standard_error << b.standard_error;
        const Finished& worker = a.status == 0 ? a : b;
        const Finished& stopped = a.status == 0 ? b : a;
        EXPECT_EQ(stopped.messages, std::vector<std::string>{"ERROR - Another run is in progress: the lock file '" +
                                                             host.checkpoint + ".lock' is held. Exiting."});
        EXPECT_EQ(worker.messages.back(), "INFO - Data write  successfully.");

        Totals expected;
        add_run(expected, from_second < 0 ? log.all : traffic_from(log, from_second));
        EXPECT_EQ(read_totals(host.db), expected) << "from second " << from_second;
        EXPECT_EQ(read_file(host.checkpoint), checkpoint_content(log.last_time));
    }
}

// Two sites on one host: two instances, each with its own log and checkpoint
// (so its own lock), started at the same moment into one database. Both
// work, the later writer waits for the other's transaction, and the rows
// that both logs bill hold both amounts.
TEST(SideBySide, TwoInstancesOnTwoLogsIntoOneDatabase) {
    Host host;
    const GeneratedLog first = generate_log(scaled(300000), 1000, 5, 60, 7);
    const GeneratedLog second = generate_log(scaled(300000), 1000, 5, 60, 8);
    struct Instance {
        std::string log, checkpoint;
    };
    std::filesystem::create_directories(host.dir.file("site-a"));
    std::filesystem::create_directories(host.dir.file("site-b"));
    const Instance instances[] = {
        {host.dir.file("site-a/access.log"), host.dir.file("site-a/last_bandwidth_check.json")},
        {host.dir.file("site-b/access.log"), host.dir.file("site-b/last_bandwidth_check.json")},
    };
    write_file(instances[0].log, first.content);
    write_file(instances[1].log, second.content);

    std::vector<Child> children;
    for (const Instance& instance : instances) {
        Environment env = host.environment();
        env["ACCESS_LOG_PATH"] = instance.log;
        env["LAST_RUN_TIME_PATH"] = instance.checkpoint;
        children.push_back(start_job(env));
    }
    for (Child& child : children) {
        const Finished finished = finish(child);
        EXPECT_EQ(finished.status, 0) << finished.standard_error;
        ASSERT_FALSE(finished.messages.empty());
        EXPECT_EQ(finished.messages.back(), "INFO - Data write  successfully.");
    }

    Totals expected;
    add_run(expected, first.all);
    add_run(expected, second.all);
    EXPECT_EQ(read_totals(host.db), expected);
    EXPECT_EQ(read_file(instances[0].checkpoint), checkpoint_content(first.last_time));
    EXPECT_EQ(read_file(instances[1].checkpoint), checkpoint_content(second.last_time));
}

// The other component writes in short transactions all through the job's
// runs: the job waits for the write lock instead of failing, and neither
// side loses the other's additions to the row they share.
TEST(ConcurrentWriter, EveryRunWaitsForTheWriteLockAndCountsExactly) {
    Host host;
    const std::string today = test_support::utc_today();
    test_support::execute_sql(host.db, "INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) "
                                       "VALUES ('shared.stream', '1', '" + today + "', 0, 0, 0)");
    Child writer = start({DB_WRITER_BINARY, host.db, today, "90"}, {});
    const auto writer_rows = [&] {
        return query_value(host.db, "SELECT count(*) FROM trafficConsumption WHERE feed_name = 'writer.stream'");
    };
    for (int wait = 0; wait < 500 && writer_rows() == "0"; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(writer_rows(), "0") << "the writer never committed";

    constexpr int RUNS = 5;
    Totals expected;
    for (int run = 0; run < RUNS; ++run) {
        // Each run reads a newly rotated log, an hour later than the last.
        GeneratedLog log = generate_log(scaled(100000), 300, 4, 10, 8 + run);
        for (int i = 0; i < 3; ++i) {
            log.content += text_line(log.last_time, "GET /live/segments/shared.stream/segments_index/x.ts?user_id=1",
                                     1048576) + "\n";
        }
        write_file(host.log, log.content);
        const Finished finished = test_support::run_binary({}, host.environment());
        EXPECT_EQ(finished.status, 0) << "run " << run << "\n" << finished.standard_error;
        add_run(expected, log.all);
    }

    ::kill(writer.pid, SIGTERM);
    const Finished writer_end = finish(writer);
    ASSERT_EQ(writer_end.status, 0) << writer_end.standard_error;
    long commits = 0, increments = 0;
    ASSERT_EQ(std::sscanf(writer_end.standard_error.c_str(), "commits %ld increments %ld", &commits, &increments), 2)
        << writer_end.standard_error;
    EXPECT_GT(increments, RUNS) << "the writer hardly ran alongside the job";

    Totals totals = read_totals(host.db, "feed_name <> 'writer.stream'");
    const auto shared = totals.find({"1", "shared.stream"});
    ASSERT_NE(shared, totals.end());
    // Whole numbers throughout, so the sum is exact whatever the order.
    EXPECT_EQ(shared->second, 3.0 * RUNS + static_cast<double>(increments));
    totals.erase(shared);
    EXPECT_EQ(totals, expected);
    EXPECT_EQ(writer_rows(), std::to_string(commits));
}

// A large plain log is read in parts side by side: the summary line adds
// their counts up to what one pass over the file gives.
TEST(SplitRead, SummaryCountsEveryPart) {
    constexpr int SECONDS = 60, FROM_SECOND = 30;
    const std::size_t lines = scaled(300000);  // about 50 MB: two parts of at least 16 MiB on two cores
    const GeneratedLog log = generate_log(lines, 1000, 5, SECONDS);
    Host host;
    write_file(host.checkpoint, checkpoint_content(time_of(log, FROM_SECOND)));
    // Lines that do not fit at the start, in the middle and at the end; the
    // last one, without a line feed, may still be being written: it is left
    // for the next run and not counted.
    const std::size_t middle = log.content.find('\n', log.content.size() / 2) + 1;
    write_file(host.log, "\nnot a log line\n" + log.content.substr(0, middle) + "\r\n \t\n" +
                             log.content.substr(middle) + "\n" + "tail without a line feed");

    std::uint64_t window = 0;
    for (std::size_t i = 0; i < lines; ++i) window += i * SECONDS / lines >= FROM_SECOND;
    const std::uint64_t pairs = traffic_from(log, FROM_SECOND).size();
    const Finished finished = test_support::run_binary({}, host.environment());
    ASSERT_EQ(finished.status, 0) << finished.standard_error;
    ASSERT_GE(finished.messages.size(), 3u);
    EXPECT_EQ(finished.messages[2],
              "INFO - Read " + std::to_string(lines + 5) + " lines of '" + host.log + "': " + std::to_string(lines) +
                  " records, 5 lines that do not fit, " + std::to_string(window) + " records inside the time window, " +
                  std::to_string(window) + " segment requests for " + std::to_string(pairs) + " (user, feed) pairs.");
    Totals expected;
    add_run(expected, traffic_from(log, FROM_SECOND));
    EXPECT_EQ(read_totals(host.db), expected);
}

}  // namespace
