// Whole runs of the real binary on real files.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace {

using test_support::consumption_rows;
using test_support::read_file;
using test_support::RunResult;
using test_support::run_binary;
using test_support::TempDir;
using test_support::write_file;
using Messages = std::vector<std::string>;

const std::string SEGMENT = "/live/segments/cam7.stream/segments_index/index.m3u8";

std::string text_line(const std::string& time, const std::string& request, std::uint64_t bytes) {
    return "127.0.0.1 - - [" + time + "] \"" + request + " HTTP/1.1\" 200 " + std::to_string(bytes) +
           " \"-\" \"Mozilla/5.0\"";
}

std::string json_line(const std::string& time, const std::string& request, std::uint64_t bytes) {
    return "{\"time_local\":\"" + time + "\",\"remote_addr\":\"127.0.0.1\",\"request\":\"" + request +
           " HTTP/1.1\",\"status\":\"200\",\"body_bytes_sent\":\"" + std::to_string(bytes) + "\"}";
}

// A host with a database, a checkpoint path and a log, all in one directory.
struct Host {
    TempDir dir;
    std::string db = dir.file("quimra.db");
    std::string checkpoint = dir.file("last_bandwidth_check.json");
    std::string log = dir.file("access.log");

    Host() { test_support::make_database(db); }

    std::map<std::string, std::string> environment(bool json = false) const {
        std::map<std::string, std::string> env{
            {"ACCESS_LOG_PATH", log}, {"LAST_RUN_TIME_PATH", checkpoint}, {"QUIMRA_DB_PATH", db}};
        if (json) env["JSON_LOGS"] = "true";
        return env;
    }
    RunResult run(bool json = false, const std::vector<std::string>& arguments = {}) const {
        return run_binary(arguments, environment(json));
    }
    std::string row(const std::string& feed, const std::string& user, const std::string& ndvr) const {
        return feed + "|" + user + "|" + test_support::utc_today() + "|0.0|" + ndvr + "|0.0";
    }
};

Messages successful_run(const std::string& bandwidth, bool checkpoint_missing = true) {
    Messages messages;
    if (checkpoint_missing) messages.push_back("INFO - File '%CHECKPOINT%' does not exist.");
    for (const std::string line : {"INFO - Reading Nginx Logs in chunks...", "INFO - Nginx logs processed successfully.",
                                   "INFO - Data writing in DB..."}) {
        messages.push_back(line);
    }
    messages.push_back("INFO - OrgStreamBandwidth : " + bandwidth);
    messages.push_back("INFO - Data write  successfully.");
    return messages;
}

Messages with_checkpoint(Messages messages, const std::string& checkpoint) {
    for (auto& line : messages) {
        if (const auto at = line.find("%CHECKPOINT%"); at != std::string::npos) line.replace(at, 12, checkpoint);
    }
    return messages;
}

TEST(RunJob, TwoOrMoreArgumentsPrintUsageAndTouchNothing) {
    Host host;
    const RunResult result = run_binary({"a", "b"}, {{"QUIMRA_DB_PATH", host.dir.file("missing.db")},
                                                     {"LAST_RUN_TIME_PATH", host.checkpoint}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.messages, (Messages{"INFO - Please provide appropriate arguments.",
                                         "INFO - [Usage] './script_path nginx_path'", "INFO - Exiting !!!"}));
    EXPECT_FALSE(std::filesystem::exists(host.checkpoint));
    EXPECT_FALSE(std::filesystem::exists(host.checkpoint + ".lock"));
}

TEST(RunJob, MissingDatabaseEndsQuietly) {
    Host host;
    write_file(host.log, text_line("15/Dec/2026:07:40:02 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n");
    for (const std::string& db : {host.dir.file("missing.db"), host.dir.file("dangling")}) {
        std::filesystem::create_symlink(host.dir.file("nowhere"), host.dir.file("dangling"));
        auto env = host.environment();
        env["QUIMRA_DB_PATH"] = db;
        const RunResult result = run_binary({}, env);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.messages, Messages{"INFO - The file '" + db + "' does not exists. Exiting the program."});
        EXPECT_FALSE(std::filesystem::exists(host.checkpoint));
        std::filesystem::remove(host.dir.file("dangling"));
    }
}

TEST(RunJob, DefaultPathsWhenNothingIsSet) {
    const RunResult result = run_binary({}, {});
    EXPECT_EQ(result.status, 0);
    if (!std::filesystem::exists("/etc/quimra/quimra.db")) {
        EXPECT_EQ(result.messages,
                  Messages{"INFO - The file '/etc/quimra/quimra.db' does not exists. Exiting the program."});
    }
}

TEST(RunJob, AccountsAndOrdersNewestFirst) {
    Host host;
    write_file(host.log, text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n" +
                             text_line("15/Dec/2026:07:40:02 +0000", "GET " + SEGMENT + "?user_id=2", 150) + "\n" +
                             text_line("15/Dec/2026:07:40:03 +0000", "PUT " + SEGMENT + "?user_id=3", 3145728) + "\n" +
                             text_line("15/Dec/2026:07:40:04 +0000", "GET /index.html", 612) + "\n");
    const RunResult result = host.run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.messages,
              with_checkpoint(successful_run("{'3': {'cam7.stream': 3.0}, '2': {'cam7.stream': 0.0001430511474609375}, "
                                             "'1': {'cam7.stream': 1.0}}"),
                              host.checkpoint));
    EXPECT_EQ(consumption_rows(host.db), (std::vector<std::string>{host.row("cam7.stream", "1", "1.0"),
                                                                   host.row("cam7.stream", "2", "0.00014"),
                                                                   host.row("cam7.stream", "3", "3.0")}));
    EXPECT_EQ(read_file(host.checkpoint), "{\"last_bandwidth_check\": \"15/Dec/2026:07:40:04 +0000\"}");
}

TEST(RunJob, OneArgumentIsTheLogPathEvenWithADash) {
    Host host;
    const std::string log = host.dir.file("-h");
    write_file(log, text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n");
    write_file(host.log, "");
    const RunResult result = host.run(false, {log});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "1.0")});
}

TEST(RunJob, FormatsLineEndsAndBadLines) {
    const std::string t1 = "15/Dec/2026:07:40:01 +0000", t2 = "15/Dec/2026:07:40:02 +0000";
    const std::string a = "GET " + SEGMENT + "?user_id=1", b = "GET " + SEGMENT + "?user_id=2";
    const struct {
        const char* name;
        bool json;
        std::string content;
        std::string bandwidth;
        const char* checkpoint;  // nullptr: left alone
    } cases[] = {
        {"text read as JSON", true, text_line(t1, a, 1048576) + "\n", "{}", nullptr},
        {"JSON read as text", false, json_line(t1, a, 1048576) + "\n", "{}", nullptr},
        {"empty log", false, "", "{}", nullptr},
        {"CRLF", false, text_line(t1, a, 1048576) + "\r\n" + text_line(t2, b, 1048576) + "\r\n",
         "{'2': {'cam7.stream': 1.0}, '1': {'cam7.stream': 1.0}}", "15/Dec/2026:07:40:02 +0000"},
        {"lone CR", true, json_line(t1, a, 1048576) + "\r" + json_line(t2, b, 1048576),
         "{'2': {'cam7.stream': 1.0}, '1': {'cam7.stream': 1.0}}", "15/Dec/2026:07:40:02 +0000"},
        {"invalid UTF-8 line in text", false,
         text_line(t1, a, 1048576) + "\n" + text_line(t2, b + "\xff", 1048576) + "\n",
         "{'1': {'cam7.stream': 1.0}}", "15/Dec/2026:07:40:01 +0000"},
        {"invalid UTF-8 line in JSON", true,
         json_line(t1, a, 1048576) + "\n" + json_line(t2, b + "\xc3", 1048576) + "\n",
         "{'1': {'cam7.stream': 1.0}}", "15/Dec/2026:07:40:01 +0000"},
        {"time text that is not a time stamp", false,
         text_line(t1, a, 1048576) + "\n127.0.0.1 - - [X [" + t2 + "] \"" + b + " HTTP/1.1\" 200 1048576 \"-\" \"ua\"\n",
         "{'1': {'cam7.stream': 1.0}}", "15/Dec/2026:07:40:01 +0000"},
    };
    for (const auto& c : cases) {
        Host host;
        write_file(host.log, c.content);
        const RunResult result = host.run(c.json);
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_EQ(result.messages, with_checkpoint(successful_run(c.bandwidth), host.checkpoint)) << c.name;
        if (c.checkpoint) {
            EXPECT_EQ(read_file(host.checkpoint), std::string("{\"last_bandwidth_check\": \"") + c.checkpoint + "\"}")
                << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(host.checkpoint)) << c.name;
        }
    }
}

TEST(RunJob, JsonLogsFlagSpellings) {
    for (const auto& [value, counted] : {std::pair{"True", true}, std::pair{"1", false}}) {
        Host host;
        write_file(host.log, json_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576));
        auto env = host.environment();
        env["JSON_LOGS"] = value;
        EXPECT_EQ(run_binary({}, env).status, 0);
        EXPECT_EQ(consumption_rows(host.db).size(), counted ? 1u : 0u) << value;
    }
}

TEST(RunJob, FailedReadsWriteNothing) {
    Host host;
    write_file(host.checkpoint, "{\"last_bandwidth_check\": \"15/Dec/2026:07:00:00 +0000\"}");
    const struct {
        const char* name;
        bool json;
        const char* content;  // nullptr: no log file
        std::string error;
    } cases[] = {
        {"missing log", false, nullptr, "ERROR - An error occurred: No such file or directory: '" + host.log + "'"},
        {"JSON line lacking request", true,
         "{\"time_local\":\"15/Dec/2026:07:40:01 +0000\",\"request\":\"GET /live/segments/a.stream/segments_index/"
         "?user_id=1 HTTP/1.1\",\"body_bytes_sent\":\"1048576\"}\n"
         "{\"time_local\":\"15/Dec/2026:07:40:02 +0000\",\"body_bytes_sent\":\"1048576\"}\n",
         "ERROR - An error occurred: line 2 of '" + host.log +
             "' is not a JSON object with the members \"time_local\" and \"request\" as strings and "
             "\"body_bytes_sent\" as a string or a non-negative integer"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(host.log);
        if (c.content) write_file(host.log, c.content);
        const RunResult result = host.run(c.json);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.messages, (Messages{"INFO - Reading Nginx Logs in chunks...", c.error})) << c.name;
        EXPECT_TRUE(consumption_rows(host.db).empty()) << c.name;
        EXPECT_EQ(read_file(host.checkpoint), "{\"last_bandwidth_check\": \"15/Dec/2026:07:00:00 +0000\"}") << c.name;
    }
}

// Lines of the checkpoint's own second are counted again; older ones never.
// A file read before is read on from where the last run stopped: a second run
// with nothing new counts nothing, not even the checkpoint's own second.
TEST(RunJob, SecondRunOnTheSameLogCountsOnlyNewLines) {
    Host host;
    const std::string seg1 = "GET " + SEGMENT + "?user_id=1";
    std::string content = text_line("15/Dec/2026:07:40:01 +0000", seg1, 1048576) + "\n" +
                          text_line("15/Dec/2026:07:40:02 +0000", seg1, 524288) + "\n" +
                          text_line("15/Dec/2026:08:40:02 +0100", seg1, 262144) + "\n";
    write_file(host.log, content);
    ASSERT_EQ(host.run().status, 0);
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "1.75")});
    const RunResult second = host.run();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.messages, successful_run("{}", false));
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "1.75")});

    // A line of the same second, appended: counted once.
    content += text_line("15/Dec/2026:07:40:02 +0000", seg1, 524288) + "\n";
    write_file(host.log, content);
    ASSERT_EQ(host.run().status, 0);
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "2.25")});

    // Truncated in place and rewritten shorter: read from its start, with the time window.
    write_file(host.log, text_line("15/Dec/2026:07:50:00 +0000", seg1, 1048576) + "\n");
    const RunResult truncated = host.run();
    ASSERT_EQ(truncated.status, 0);
    ASSERT_GE(truncated.messages.size(), 2u);
    EXPECT_EQ(truncated.messages[1], "INFO - The log '" + host.log +
                                         "' is shorter than where the last run stopped reading it: it was truncated "
                                         "in place, so it is read from its start with the time window.");
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "3.25")});
    EXPECT_EQ(read_file(host.checkpoint), "{\"last_bandwidth_check\": \"15/Dec/2026:07:50:00 +0000\"}");
}

TEST(RunJob, OlderLogCountsNothingAndMovesTheCheckpointBack) {
    Host host;
    write_file(host.checkpoint, "{\"last_bandwidth_check\": \"15/Dec/2026:07:40:02 +0000\", \"note\": 1}");
    write_file(host.log, text_line("14/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n" +
                             text_line("14/Dec/2026:07:40:02 +0000", "GET /", 10) + "\n");
    const RunResult result = host.run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.messages, successful_run("{}", false));
    EXPECT_TRUE(consumption_rows(host.db).empty());
    EXPECT_EQ(read_file(host.checkpoint), "{\"last_bandwidth_check\": \"14/Dec/2026:07:40:02 +0000\"}");
}

TEST(RunJob, DatabaseFailureKeepsTheCheckpoint) {
    Host host;
    test_support::execute_sql(host.db, "DROP TABLE trafficConsumption");
    const std::string old = "{\"last_bandwidth_check\": \"15/Dec/2026:07:00:00 +0000\"}";
    write_file(host.checkpoint, old);
    write_file(host.log, text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n");
    const RunResult result = host.run();
    EXPECT_EQ(result.status, 1);
    ASSERT_EQ(result.messages.size(), 5u);
    EXPECT_EQ(result.messages[4],
              "ERROR - Error in inserting in DB: SQLite error occurred: no such table: trafficConsumption");
    EXPECT_EQ(read_file(host.checkpoint), old);
    EXPECT_FALSE(std::filesystem::exists(host.checkpoint + ".tmp"));

    // Once the table is back, the next run counts that traffic.
    test_support::make_database(host.db);
    EXPECT_EQ(host.run().status, 0);
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "1.0")});
}

TEST(RunJob, CheckpointProblemsStopTheRunBeforeAnythingChanges) {
    const std::string log_line = text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576);
    Host host;
    const struct {
        const char* name;
        std::string checkpoint_path;
        const char* content;  // nullptr: leave the path alone
        std::vector<std::string> messages;
    } cases[] = {
        {"not JSON", host.checkpoint, "15/Dec/2026",
         {"ERROR - The checkpoint file '" + host.checkpoint + "' is not valid JSON: "}},
        {"malformed time stamp", host.checkpoint, "{\"last_bandwidth_check\": \"yesterday\"}",
         {"INFO - Reading Nginx Logs in chunks...",
          "ERROR - The checkpoint 'yesterday' in the file '" + host.checkpoint +
              "' is not a log time stamp (dd/Mon/yyyy:HH:MM:SS +hhmm). Fix or remove the file."}},
        {"directory missing", host.dir.file("absent/checkpoint.json"), nullptr,
         {"ERROR - Cannot open the lock file '" + host.dir.file("absent/checkpoint.json") +
          ".lock': No such file or directory"}},
    };
    write_file(host.log, log_line + "\n");
    for (const auto& c : cases) {
        if (c.content) write_file(c.checkpoint_path, c.content);
        auto env = host.environment();
        env["LAST_RUN_TIME_PATH"] = c.checkpoint_path;
        const RunResult result = run_binary({}, env);
        EXPECT_EQ(result.status, 1) << c.name;
        ASSERT_EQ(result.messages.size(), c.messages.size()) << c.name << "\n" << result.standard_error;
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            EXPECT_EQ(result.messages[i].substr(0, c.messages[i].size()), c.messages[i]) << c.name;
        }
        EXPECT_TRUE(consumption_rows(host.db).empty()) << c.name;
        if (c.content) {
            EXPECT_EQ(read_file(c.checkpoint_path), c.content) << c.name;
        }
    }
}

// A malformed checkpoint with no record to compare goes unnoticed.
TEST(RunJob, MalformedCheckpointWithoutRecordsPasses) {
    Host host;
    write_file(host.checkpoint, "{\"last_bandwidth_check\": \"yesterday\"}");
    write_file(host.log, "not a log line\n");
    EXPECT_EQ(host.run().status, 0);
    EXPECT_EQ(read_file(host.checkpoint), "{\"last_bandwidth_check\": \"yesterday\"}");
}

TEST(RunJob, AnotherRunHoldingTheLock) {
    Host host;
    write_file(host.log, text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n");
    const int fd = ::open((host.checkpoint + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const RunResult blocked = host.run();
    ::close(fd);
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.messages, Messages{"ERROR - Another run is in progress: the lock file '" + host.checkpoint +
                                         ".lock' is held. Exiting."});
    EXPECT_FALSE(std::filesystem::exists(host.checkpoint));
    EXPECT_TRUE(consumption_rows(host.db).empty());
    EXPECT_EQ(host.run().status, 0);
    EXPECT_EQ(consumption_rows(host.db).size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(host.checkpoint + ".lock"));
}

}  // namespace
