// Whole runs of the real binary on real files.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "support/test_support.hpp"

namespace {

using test_support::consumption_rows;
using test_support::Host;
using test_support::json_line;
using test_support::text_line;
using test_support::read_file;
using test_support::RunResult;
using test_support::run_binary;
using test_support::TempDir;
using test_support::write_file;
using Messages = std::vector<std::string>;

// The path component after /live/segments/ is the feed name the expected output is keyed by, so
// every request built from this constant is billed to 'cam7.stream'. The user comes from the query
// string that each test appends.
const std::string SEGMENT = "/live/segments/cam7.stream/segments_index/index.m3u8";



// The summary line, with %LOG% for the log's path.
std::string summary(std::uint64_t lines, std::uint64_t records, std::uint64_t window, std::uint64_t segments,
                    std::uint64_t pairs) {
    // The number of lines that do not fit is derived as lines minus records on unsigned values, so
    // records must not exceed lines. For example, summary(5, 2, 2, 1, 1) says that 3 lines do not
    // fit.
    return "INFO - Read " + std::to_string(lines) + " lines of '%LOG%': " + std::to_string(records) + " records, " +
           std::to_string(lines - records) + " lines that do not fit, " + std::to_string(window) +
           " records inside the time window, " + std::to_string(segments) + " segment requests for " +
           std::to_string(pairs) + " (user, feed) pairs.";
}

// Builds the console lines of a run that ends well, in the order the binary prints them. The paths
// stay as marks until for_host replaces them, so a caller that knows no paths yet can build the
// list. A test that expects one more line inserts it by position, so a change of order here also
// moves those insertions.
Messages successful_run(const std::string& bandwidth, const std::string& read_summary,
                        bool checkpoint_missing = true, const char* unbilled = nullptr) {
    // The order matters because the tests compare whole vectors. With checkpoint_missing false,
    // the read summary is at index 2; with it true, at index 3.
    Messages messages;
    if (checkpoint_missing) messages.push_back("INFO - File '%CHECKPOINT%' does not exist.");
    messages.push_back("INFO - Reading Nginx Logs in chunks...");
    messages.push_back("INFO - Nginx logs processed successfully.");
    messages.push_back(read_summary);
    // The line on unbilled traffic comes between the read summary and the database lines, and is
    // absent when no traffic went unbilled.
    if (unbilled) messages.push_back(std::string("INFO - ") + unbilled);
    messages.push_back("INFO - Data writing in DB...");
    messages.push_back("INFO - OrgStreamBandwidth : " + bandwidth);
    // The two spaces before "successfully" belong to the expected text; tidying them would break
    // the tests that compare this line.
    messages.push_back("INFO - Data write  successfully.");
    return messages;
}

// Puts the host's paths in for %CHECKPOINT% and %LOG%.
Messages for_host(Messages messages, const Host& host) {
    // The vector was passed by value, so the caller's messages keep their marks and can be used
    // again for another host.
    for (auto& line : messages) {
        // The pair type is spelled out because the host's members and the literals must form one
        // initializer list of a single type.
        for (const auto& [mark, path] : {std::pair<std::string, std::string>{"%CHECKPOINT%", host.checkpoint},
                                         std::pair<std::string, std::string>{"%LOG%", host.log}}) {
            // Replaces the first occurrence of a mark in each line, which is enough because no
            // template holds the same mark twice. A line without the mark passes through
            // unchanged.
            if (const auto at = line.find(mark); at != std::string::npos) line.replace(at, mark.size(), path);
        }
    }
    return messages;
}

TEST(RunJob, TwoOrMoreArgumentsPrintUsageAndTouchNothing) {
    Host host;
    // The database path names a file that does not exist, yet the usage text is expected instead
    // of the message on a missing database. This pins the order: arguments are counted before the
    // database is looked up.
    const RunResult result = run_binary({"a", "b"}, {{"QUIMRA_DB_PATH", host.dir.file("missing.db")},
                                                     {"LAST_RUN_TIME_PATH", host.checkpoint}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.messages, (Messages{"INFO - Please provide appropriate arguments.",
                                         "INFO - [Usage] './script_path nginx_path'", "INFO - Exiting !!!"}));
    // Neither the checkpoint nor its lock file may appear, so the usage end must come before the
    // lock is taken.
    EXPECT_FALSE(std::filesystem::exists(host.checkpoint));
    EXPECT_FALSE(std::filesystem::exists(host.checkpoint + ".lock"));
}

// Only "no such file" and "not a directory" (a dangling link included) mean
// there is no database; any other failure to look it up fails the run.
TEST(RunJob, MissingDatabaseEndsQuietlyButOneThatCannotBeLookedUpFails) {
    Host host;
    // The log holds a billable line, so a run that wrongly got past the database lookup would have
    // something to account and would leave a checkpoint behind.
    write_file(host.log, text_line("15/Dec/2026:07:40:02 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n");
    // A regular file used as a directory: looking up "plain/quimra.db" below it gives "not a
    // directory", which counts as absent.
    write_file(host.dir.file("plain"), "");
    std::filesystem::create_symlink(host.dir.file("nowhere"), host.dir.file("dangling"));
    // Two links that point at each other can never be resolved, so the lookup fails with ELOOP
    // rather than with "no such file".
    std::filesystem::create_symlink(host.dir.file("loop-b"), host.dir.file("loop-a"));
    std::filesystem::create_symlink(host.dir.file("loop-a"), host.dir.file("loop-b"));
    // With 303 characters the name is over the 255 bytes that common Linux file systems allow for
    // one component, so the lookup itself fails. It says nothing about whether a database exists.
    const std::string long_name = host.dir.file(std::string(300, 'q') + ".db");
    const struct {
        std::string db;
        std::string error;  // empty: absent, the quiet end
    } cases[] = {
        {host.dir.file("missing.db"), ""},
        {host.dir.file("dangling"), ""},
        {host.dir.file("plain/quimra.db"), ""},
        {host.dir.file("loop-a"), "Too many levels of symbolic links"},
        {long_name, "File name too long"},
    };
    // One host serves all cases because each of them must end before it writes anything; the
    // checks at the end of the loop would notice a file left by the current case or an earlier
    // one.
    for (const auto& c : cases) {
        auto env = host.environment();
        env["QUIMRA_DB_PATH"] = c.db;
        // Absent and failed lookups differ in both status and level: 0 with an INFO line, or 1
        // with an ERROR line that carries the system's error text.
        const RunResult result = run_binary({}, env);
        if (c.error.empty()) {
            EXPECT_EQ(result.status, 0) << c.db;
            EXPECT_EQ(result.messages, Messages{"INFO - The file '" + c.db + "' does not exists. Exiting the program."});
        } else {
            EXPECT_EQ(result.status, 1) << c.db;
            EXPECT_EQ(result.messages,
                      Messages{"ERROR - Cannot look up the database file '" + c.db + "': " + c.error});
        }
        EXPECT_FALSE(std::filesystem::exists(host.checkpoint)) << c.db;
        EXPECT_FALSE(std::filesystem::exists(host.checkpoint + ".lock")) << c.db;
    }
}

// With nothing set the job would work on the host's own files, so the
// defaults are checked through read_job_settings (JobSettings tests), and
// the binary runs with nothing set only where it ends before any file.
TEST(RunJob, NothingSetAndTwoArgumentsTouchNoFile) {
    // The empty map leaves every path setting to the binary's defaults. The two arguments are what
    // keeps the run away from those files, so they must not be dropped from this call.
    const RunResult result = run_binary({"a", "b"}, {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.messages, (Messages{"INFO - Please provide appropriate arguments.",
                                         "INFO - [Usage] './script_path nginx_path'", "INFO - Exiting !!!"}));
}

TEST(RunJob, AccountsAndOrdersNewestFirst) {
    Host host;
    // Three segment requests and one plain page, oldest first. PUT counts like GET, and a request
    // with or without "HTTP/1.1" is accepted. The page is a record inside the window but no
    // segment request, hence summary(4, 4, 4, 3, 3).
    write_file(host.log, text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n" +
                             text_line("15/Dec/2026:07:40:02 +0000", "GET " + SEGMENT + "?user_id=2", 150) + "\n" +
                             text_line("15/Dec/2026:07:40:03 +0000", "PUT " + SEGMENT + "?user_id=3 HTTP/1.1", 3145728) + "\n" +
                             text_line("15/Dec/2026:07:40:04 +0000", "GET /index.html", 612) + "\n");
    const RunResult result = host.run();
    EXPECT_EQ(result.status, 0);
    // Users are listed by their newest request, so user 3 comes first although its line is third
    // in the log. The values are bytes divided by 1048576: 3145728 gives 3.0, and 150 gives
    // 0.0001430511474609375.
    EXPECT_EQ(result.messages,
              for_host(successful_run("{'3': {'cam7.stream': 3.0}, '2': {'cam7.stream': 0.0001430511474609375}, "
                                      "'1': {'cam7.stream': 1.0}}",
                                      summary(4, 4, 4, 3, 3)),
                       host));
    // The stored value is rounded while the console line keeps full precision: user 2 has 0.00014
    // in the table.
    EXPECT_EQ(consumption_rows(host.db), (std::vector<std::string>{host.row("cam7.stream", "1", "1.0"),
                                                                   host.row("cam7.stream", "2", "0.00014"),
                                                                   host.row("cam7.stream", "3", "3.0")}));
    // The checkpoint is the time of the last record, 07:40:04, even though that record is the page
    // that bills nobody.
    EXPECT_EQ(read_file(host.checkpoint), "{\"last_bandwidth_check\": \"15/Dec/2026:07:40:04 +0000\"}");
}

TEST(RunJob, OneArgumentIsTheLogPathEvenWithADash) {
    Host host;
    const std::string log = host.dir.file("-h");
    write_file(log, text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n");
    // The host's usual log is left empty and would give no row, so the row for user 1 can only
    // come from the file named by the argument.
    write_file(host.log, "");
    const RunResult result = host.run(false, {log});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "1.0")});
}

// Every line counts in the summary, the last one without a line feed too,
// but not the empty text after a final line feed.
TEST(RunJob, FormatsLineEndsAndBadLines) {
    // Two different seconds, so that the newest-first order of users and the checkpoint both show
    // whether the second line was read.
    const std::string t1 = "15/Dec/2026:07:40:01 +0000", t2 = "15/Dec/2026:07:40:02 +0000";
    const std::string a = "GET " + SEGMENT + "?user_id=1", b = "GET " + SEGMENT + "?user_id=2";
    // The counts follow from how the content splits into lines. "\n  \t\r\n\n" is three lines and
    // no record, and blank lines alone are no failure. The mixed case has five lines: blank,
    // record, blank, junk, record. In the size case, 149 bytes is too small for a segment request
    // and 150 is enough. In the last case, 1572864 + 300 bytes without a user id make 1.50029 MiB,
    // while "user%5Fid=2" is decoded and billed to user 2.
    const struct {
        const char* name;
        bool json;
        std::string content;
        // The text expected after "OrgStreamBandwidth : ", with "{}" when nobody is billed.
        std::string bandwidth;
        std::string read_summary;
        // When set, this is the time of the last record that fits, not of the last line: with a
        // malformed time in the second line, the checkpoint stays at the first line's time.
        const char* checkpoint;  // nullptr: left alone
        const char* unbilled = nullptr;  // the line on traffic billed to nobody
    } cases[] = {
        {"empty log", false, "", "{}", summary(0, 0, 0, 0, 0), nullptr},
        {"blank lines only", true, "\n  \t\r\n\n", "{}", summary(3, 0, 0, 0, 0), nullptr},
        {"CRLF", false, text_line(t1, a, 1048576) + "\r\n" + text_line(t2, b, 1048576) + "\r\n",
         "{'2': {'cam7.stream': 1.0}, '1': {'cam7.stream': 1.0}}", summary(2, 2, 2, 2, 2),
         "15/Dec/2026:07:40:02 +0000"},
        {"lone CR, no line end at the end", true, json_line(t1, a, 1048576) + "\r" + json_line(t2, b, 1048576),
         "{'2': {'cam7.stream': 1.0}, '1': {'cam7.stream': 1.0}}", summary(2, 2, 2, 2, 2),
         "15/Dec/2026:07:40:02 +0000"},
        {"blank lines and lines that do not fit", false,
         "\n" + text_line(t1, a, 1048576) + "\n\nnot a log line\n" + text_line(t2, "GET /", 612) + "\n",
         "{'1': {'cam7.stream': 1.0}}", summary(5, 2, 2, 1, 1), "15/Dec/2026:07:40:02 +0000"},
        {"bytes that are not UTF-8 repaired in text", false,
         text_line(t1, a, 1048576) + "\n" + text_line(t2, b + "\xff", 1048576) + "\n",
         "{'2': {'cam7.stream': 1.0}, '1': {'cam7.stream': 1.0}}", summary(2, 2, 2, 2, 2),
         "15/Dec/2026:07:40:02 +0000"},
        {"bytes that are not UTF-8 repaired in JSON", true,
         json_line(t1, a, 1048576) + "\n" + json_line(t2, b + "\xc3", 1048576) + "\n",
         "{'2': {'cam7.stream': 1.0}, '1': {'cam7.stream': 1.0}}", summary(2, 2, 2, 2, 2),
         "15/Dec/2026:07:40:02 +0000"},
        {"a user name holding a later time stamp forges no checkpoint", false,
         text_line(t1, a, 1048576) + "\n127.0.0.1 - [01/Jan/2030:00:00:00 +0000] [" + t2 + "] \"" + b +
             " HTTP/1.1\" 200 1048576 \"-\" \"ua\"\n",
         "{'2': {'cam7.stream': 1.0}, '1': {'cam7.stream': 1.0}}", summary(2, 2, 2, 2, 2),
         "15/Dec/2026:07:40:02 +0000"},
        {"time text that is not a time stamp", false,
         text_line(t1, a, 1048576) + "\n127.0.0.1 - - [" + t2 + "] x] \"" + b + " HTTP/1.1\" 200 1048576 \"-\" \"ua\"\n",
         "{'1': {'cam7.stream': 1.0}}", summary(2, 1, 1, 1, 1), "15/Dec/2026:07:40:01 +0000"},
        {"segment requests too small or without a user", false,
         text_line(t1, a, 149) + "\n" + text_line(t1, "GET " + SEGMENT, 1048576) + "\n" + text_line(t2, b, 150) + "\n",
         "{'2': {'cam7.stream': 0.0001430511474609375}}", summary(3, 3, 3, 1, 1), "15/Dec/2026:07:40:02 +0000",
         "1 segment requests (1.0 MiB) name no user id and are billed to nobody."},
        {"segment requests without a user id, in JSON", true,
         json_line(t1, "GET " + SEGMENT + "?user_id=x&u=1", 1048576 + 524288) + "\n" +
             json_line(t1, "GET " + SEGMENT + "?user%5Fid=2", 1048576) + "\n" + json_line(t2, "GET " + SEGMENT, 300) +
             "\n",
         "{'2': {'cam7.stream': 1.0}}", summary(3, 3, 3, 1, 1), "15/Dec/2026:07:40:02 +0000",
         "2 segment requests (1.50029 MiB) name no user id and are billed to nobody."},
    };
    for (const auto& c : cases) {
        // Every case needs its own host. A checkpoint or reading position left by the case before
        // would narrow what is counted, and the expected line on the missing checkpoint would not
        // be printed.
        Host host;
        write_file(host.log, c.content);
        const RunResult result = host.run(c.json);
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_EQ(result.messages, for_host(successful_run(c.bandwidth, c.read_summary, true, c.unbilled), host))
            << c.name;
        // With no record there is no time to store, so the run must not create a checkpoint file
        // at all, not even an empty one.
        if (c.checkpoint) {
            EXPECT_EQ(read_file(host.checkpoint), std::string("{\"last_bandwidth_check\": \"") + c.checkpoint + "\"}")
                << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(host.checkpoint)) << c.name;
        }
    }
}

// JSON_LOGS=1 is not true: on a JSON log no line fits, and the run says so.
TEST(RunJob, JsonLogsFlagSpellings) {
    // Both pairs deduce to a C string and a bool, so they share one type and can stand in one
    // initializer list.
    for (const auto& [value, counted] : {std::pair{"True", true}, std::pair{"1", false}}) {
        Host host;
        write_file(host.log, json_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n");
        auto env = host.environment();
        env["JSON_LOGS"] = value;
        // With "1" the JSON line is read as text and does not fit. A log that has content but no
        // fitting line is a failed read, so the status is 1 rather than a quiet run that bills
        // nothing.
        EXPECT_EQ(run_binary({}, env).status, counted ? 0 : 1) << value;
        EXPECT_EQ(consumption_rows(host.db).size(), counted ? 1u : 0u) << value;
    }
}

TEST(RunJob, FailedReadsWriteNothing) {
    Host host;
    // The checkpoint is older than the records, so the time window would let them through; what
    // stops the run is the failed read. Because the file exists, the line on a missing checkpoint
    // is not expected either.
    const std::string checkpoint = "{\"last_bandwidth_check\": \"15/Dec/2026:07:00:00 +0000\"}";
    write_file(host.checkpoint, checkpoint);
    // Keeps the raw bytes of the database file, so that any write shows, even one that leaves the
    // rows the same.
    const std::string database = read_file(host.db);
    const std::string hint = " format: check JSON_LOGS (true reads JSON lines, anything else text lines).";
    const std::string t1 = "15/Dec/2026:07:40:01 +0000";
    const struct {
        const char* name;
        bool json;
        // Optional rather than an empty string, because an empty log and a missing one end
        // differently: the first is a successful run with zero lines, the second an error.
        std::optional<std::string> content;  // nothing: no log file
        std::string error;
    } cases[] = {
        {"missing log", false, std::nullopt,
         "ERROR - An error occurred: No such file or directory: '" + host.log + "'"},
        {"JSON line lacking request", true,
         "{\"time_local\":\"15/Dec/2026:07:40:01 +0000\",\"request\":\"GET /live/segments/a.stream/segments_index/"
         "?user_id=1 HTTP/1.1\",\"body_bytes_sent\":\"1048576\"}\n"
         "{\"time_local\":\"15/Dec/2026:07:40:02 +0000\",\"body_bytes_sent\":\"1048576\"}\n",
         "ERROR - An error occurred: line 2 of '" + host.log +
             "' (at byte 147) is not a JSON object with the members \"time_local\" and \"request\" as strings and "
             "\"body_bytes_sent\" as a string or a non-negative integer"},
        // Not one line fits: a log in the other format, or no log at all.
        {"text read as JSON", true, text_line(t1, "GET " + SEGMENT + "?user_id=1", 1048576) + "\n\n",
         "ERROR - An error occurred: no line of '" + host.log + "' (2 lines) is an access log record in the JSON lines" +
             hint},
        {"JSON read as text", false,
         json_line(t1, "GET " + SEGMENT + "?user_id=1", 1048576) + "\n" +
             json_line(t1, "GET " + SEGMENT + "?user_id=2", 1048576) + "\n",
         "ERROR - An error occurred: no line of '" + host.log + "' (2 lines) is an access log record in the text" +
             hint},
        {"one line of binary data", false, std::string("\x01\x02\0\0\x04\xe6\xd6\xb4\x46\n", 10),
         "ERROR - An error occurred: no line of '" + host.log + "' (1 line) is an access log record in the text" + hint},
    };
    for (const auto& c : cases) {
        // Removing the log first keeps the cases apart: the case without content must find no
        // file, and the others must not continue one that was read before.
        std::filesystem::remove(host.log);
        if (c.content) write_file(host.log, *c.content);
        const RunResult result = host.run(c.json);
        EXPECT_EQ(result.status, 1) << c.name;
        // The comparison is exact, so a failed read prints no success line and no summary between
        // the opening line and the error.
        EXPECT_EQ(result.messages, (Messages{"INFO - Reading Nginx Logs in chunks...", c.error})) << c.name;
        // Compared inside EXPECT_TRUE so that a failure prints the short message and not the
        // binary contents of two database files.
        EXPECT_TRUE(read_file(host.db) == database) << c.name << ": the database file changed";
        EXPECT_EQ(read_file(host.checkpoint), checkpoint) << c.name;
    }
}

// Lines of the checkpoint's own second are counted again; older ones never.
// A file read before is read on from where the last run stopped: a second run
// with nothing new counts nothing, not even the checkpoint's own second.
TEST(RunJob, SecondRunOnTheSameLogCountsOnlyNewLines) {
    Host host;
    const std::string seg1 = "GET " + SEGMENT + "?user_id=1";
    // Sums to 1.75 MiB: 1048576 + 524288 + 262144 bytes. The third line reads 08:40:02 +0100,
    // which is 07:40:02 UTC and so the same second as the second line, although its clock text
    // looks an hour later.
    std::string content = text_line("15/Dec/2026:07:40:01 +0000", seg1, 1048576) + "\n" +
                          text_line("15/Dec/2026:07:40:02 +0000", seg1, 524288) + "\n" +
                          text_line("15/Dec/2026:08:40:02 +0100", seg1, 262144) + "\n";
    write_file(host.log, content);
    ASSERT_EQ(host.run().status, 0);
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "1.75")});
    // The saved position is at the end of the file, so the second run reads no line at all. The
    // summary is all zeros, instead of three lines with some of them outside the window.
    const RunResult second = host.run();
    EXPECT_EQ(second.status, 0);
    // The last argument is false because the first run created the checkpoint, so its absence is
    // no longer reported.
    EXPECT_EQ(second.messages, for_host(successful_run("{}", summary(0, 0, 0, 0, 0), false), host));
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "1.75")});

    // A line of the same second, appended: counted once.
    content += text_line("15/Dec/2026:07:40:02 +0000", seg1, 524288) + "\n";
    // Rewrites the file with its old content and one more line. What was read before is unchanged,
    // so reading goes on from the saved position and finds just the appended line.
    write_file(host.log, content);
    ASSERT_EQ(host.run().status, 0);
    // The run adds to the existing row of this user and feed rather than inserting a second one:
    // 1.75 + 0.5 = 2.25.
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "2.25")});

    // Truncated in place and rewritten shorter, its first line the same:
    // read from its start, with the time window.
    write_file(host.log, content.substr(0, content.find('\n') + 1) +
                             text_line("15/Dec/2026:07:50:00 +0000", seg1, 1048576) + "\n");
    // Read from its start, the file holds a line of 07:40:01, older than the checkpoint of
    // 07:40:02 and left out by the window, and one of 07:50:00 that counts. So 2.25 becomes 3.25,
    // not 4.25.
    const RunResult truncated = host.run();
    ASSERT_EQ(truncated.status, 0);
    ASSERT_GE(truncated.messages.size(), 2u);
    // The message is at index 1 because the checkpoint exists: index 0 is the opening line on
    // reading the log.
    EXPECT_EQ(truncated.messages[1], "INFO - The log '" + host.log +
                                         "' is shorter than where the last run stopped reading it: it was truncated "
                                         "in place, so it is read from its start with the time window.");
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "3.25")});
    EXPECT_EQ(read_file(host.checkpoint), "{\"last_bandwidth_check\": \"15/Dec/2026:07:50:00 +0000\"}");

    // Replaced in place by other lines: a new file on the same inode, read
    // whole with the time window; what the old one held past the last run
    // is gone, and the run says so once.
    write_file(host.log, text_line("15/Dec/2026:07:55:00 +0000", seg1, 1048576) + "\n");
    // This file is also shorter than the last position, but its first line differs, so the run
    // reports a replaced log rather than a truncated one. Its single line is newer than the
    // checkpoint and adds 1 MiB.
    const RunResult replaced = host.run();
    ASSERT_EQ(replaced.status, 0);
    ASSERT_GE(replaced.messages.size(), 2u);
    // Calling rfind with position 0 tests for a prefix. The rest of the line holds the device
    // number and other details that differ between machines, so it is not compared.
    EXPECT_EQ(replaced.messages[1].rfind("WARNING - The log file '" + host.log + "' (device ", 0), 0u)
        << replaced.standard_error;
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "4.25")});
    // The run before has stored the new file's position, so the warning must not come back.
    EXPECT_EQ(host.run().standard_error.find("WARNING"), std::string::npos);
}

// Moved back to the older log's last line, the checkpoint would let the
// next read with the time window count a day's lines again.
TEST(RunJob, OlderLogCountsNothingAndLeavesTheCheckpoint) {
    Host host;
    // The extra member "note" lets the comparison at the end notice a rewrite that kept the time
    // but dropped the rest of the file.
    const std::string checkpoint = "{\"last_bandwidth_check\": \"15/Dec/2026:07:40:02 +0000\", \"note\": 1}";
    write_file(host.checkpoint, checkpoint);
    // Both records are a day older than the checkpoint. They fit the format and count as lines and
    // records, but none is inside the window: summary(2, 2, 0, 0, 0).
    write_file(host.log, text_line("14/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n" +
                             text_line("14/Dec/2026:07:40:02 +0000", "GET /", 10) + "\n");
    const RunResult result = host.run();
    EXPECT_EQ(result.status, 0);
    Messages expected = successful_run("{}", summary(2, 2, 0, 0, 0), false);
    // Without the line on a missing checkpoint, index 3 is the place right after the read summary
    // and before the database lines.
    expected.insert(expected.begin() + 3, "INFO - The last record read (14/Dec/2026:07:40:02 +0000) is older than the "
                                          "checkpoint (15/Dec/2026:07:40:02 +0000): the checkpoint stays.");
    EXPECT_EQ(result.messages, for_host(expected, host));
    EXPECT_TRUE(consumption_rows(host.db).empty());
    EXPECT_EQ(read_file(host.checkpoint), checkpoint);
}

TEST(RunJob, DatabaseFailureKeepsTheCheckpoint) {
    Host host;
    // The file stays a valid database without the table, so the lookup succeeds and the failure
    // comes late, when the rows are inserted. That is the point where a checkpoint already moved
    // would lose traffic.
    test_support::execute_sql(host.db, "DROP TABLE trafficConsumption");
    const std::string old = "{\"last_bandwidth_check\": \"15/Dec/2026:07:00:00 +0000\"}";
    write_file(host.checkpoint, old);
    write_file(host.log, text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n");
    const RunResult result = host.run();
    EXPECT_EQ(result.status, 1);
    // Six lines: reading, processed, summary, writing in DB, the bandwidth line and then the
    // error. The count must be checked before index 5 is used.
    ASSERT_EQ(result.messages.size(), 6u);
    EXPECT_EQ(result.messages[5],
              "ERROR - Error in inserting in DB: SQLite error occurred: no such table: trafficConsumption");
    EXPECT_EQ(read_file(host.checkpoint), old);
    // No temporary file may stay next to the checkpoint after the failed run.
    EXPECT_FALSE(std::filesystem::exists(host.checkpoint + ".tmp"));

    // Once the table is back, the next run counts that traffic.
    test_support::make_database(host.db);
    // The log has not changed since the failed run. That its line is billed now shows that neither
    // the checkpoint nor the reading position moved when the insert failed.
    EXPECT_EQ(host.run().status, 0);
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "1.0")});
}

TEST(RunJob, CheckpointProblemsStopTheRunBeforeAnythingChanges) {
    const std::string log_line = text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576);
    Host host;
    // The cases fail at different points, which the expected lines show. Broken JSON and a missing
    // directory stop the run before it announces reading the log; a malformed time stamp is found
    // later, when a record has to be compared with it.
    const struct {
        const char* name;
        std::string checkpoint_path;
        const char* content;  // nullptr: leave the path alone
        // These are prefixes, not whole lines: after "is not valid JSON: " the binary adds details
        // that the test does not fix.
        std::vector<std::string> messages;
    } cases[] = {
        {"not JSON", host.checkpoint, "15/Dec/2026",
         {"ERROR - The checkpoint file '" + host.checkpoint + "' is not valid JSON: "}},
        {"malformed time stamp", host.checkpoint, "{\"last_bandwidth_check\": \"yesterday\"}",
         {"INFO - Reading Nginx Logs in chunks...",
          "ERROR - The checkpoint 'yesterday' in the file '" + host.checkpoint +
              "' is not a log time stamp (dd/Mon/yyyy:HH:MM:SS +hhmm). Fix or remove the file."}},
        {"directory missing", host.dir.file("absent/checkpoint.json"), nullptr,
         {"ERROR - Cannot write in the checkpoint's directory '" + host.dir.file("absent") +
          "': No such file or directory"}},
    };
    // The log needs a record that fits, because a malformed checkpoint time is noticed when there
    // is a record to compare it with.
    write_file(host.log, log_line + "\n");
    const std::string database = read_file(host.db);
    for (const auto& c : cases) {
        // Overwrites what the case before left at the same path. In the case of the missing
        // directory nothing is written, as the path cannot exist.
        if (c.content) write_file(c.checkpoint_path, c.content);
        auto env = host.environment();
        env["LAST_RUN_TIME_PATH"] = c.checkpoint_path;
        const RunResult result = run_binary({}, env);
        EXPECT_EQ(result.status, 1) << c.name;
        // Equal sizes are required before the loop indexes both vectors, and they also rule out
        // further lines after the error.
        ASSERT_EQ(result.messages.size(), c.messages.size()) << c.name << "\n" << result.standard_error;
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            // Cuts the actual line to the length of the expected one, so the comparison covers
            // just the known beginning.
            EXPECT_EQ(result.messages[i].substr(0, c.messages[i].size()), c.messages[i]) << c.name;
        }
        EXPECT_TRUE(read_file(host.db) == database) << c.name << ": the database file changed";
        if (c.content) {
            EXPECT_EQ(read_file(c.checkpoint_path), c.content) << c.name;
        }
    }
}

// A malformed checkpoint with no record to compare goes unnoticed.
TEST(RunJob, MalformedCheckpointWithoutRecordsPasses) {
    Host host;
    write_file(host.checkpoint, "{\"last_bandwidth_check\": \"yesterday\"}");
    write_file(host.log, "\n\n");
    EXPECT_EQ(host.run().status, 0);
    // With no record read there is no newer time to store, so even unusable text stays in the file
    // as it was.
    EXPECT_EQ(read_file(host.checkpoint), "{\"last_bandwidth_check\": \"yesterday\"}");
}

TEST(RunJob, AnotherRunHoldingTheLock) {
    Host host;
    write_file(host.log, text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n");
    // Created here because no run has made the lock file on this host yet. The test then plays the
    // part of the other run.
    const int fd = ::open((host.checkpoint + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to the open file description, so the binary, which opens the file
    // itself, conflicts with it. Closing the descriptor after the blocked run releases the lock
    // for the next run.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const RunResult blocked = host.run();
    ::close(fd);
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.messages, Messages{"ERROR - Another run is in progress: the lock file '" + host.checkpoint +
                                         ".lock' is held. Exiting."});
    // No checkpoint and no row: the lock is taken before anything is read or written, and a held
    // one ends the run at once instead of making it wait.
    EXPECT_FALSE(std::filesystem::exists(host.checkpoint));
    EXPECT_TRUE(consumption_rows(host.db).empty());
    EXPECT_EQ(host.run().status, 0);
    EXPECT_EQ(consumption_rows(host.db).size(), 1u);
    // The lock file stays after a run that ended well. What marks a run in progress is the lock on
    // the file, not that the file exists.
    EXPECT_TRUE(std::filesystem::exists(host.checkpoint + ".lock"));
}

// A checkpoint file without a checkpoint counts the whole log, and says so.
TEST(RunJob, CheckpointFileThatHoldsNoCheckpoint) {
    // Three ways of holding no checkpoint: an empty object, an empty string as the value, and an
    // object with some other member. None of them counts as malformed.
    for (const std::string content : {"{}", "{\"last_bandwidth_check\": \"\"}", "{\"other\": \"15/Dec/2026\"}"}) {
        Host host;
        write_file(host.checkpoint, content);
        write_file(host.log, text_line("14/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n");
        const RunResult result = host.run();
        EXPECT_EQ(result.status, 0) << content;
        Messages expected = for_host(successful_run("{'1': {'cam7.stream': 1.0}}", summary(1, 1, 1, 1, 1), false), host);
        // The notice takes the place of the line on a missing file, at the very start. It is added
        // after for_host ran, so it uses the host's path directly.
        expected.insert(expected.begin(), "INFO - The checkpoint file '" + host.checkpoint +
                                              "' holds no checkpoint: every line of the log is counted.");
        EXPECT_EQ(result.messages, expected) << content;
        EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "1.0")});
    }
}

// A path is written into a console line as it is, control bytes escaped: it
// can neither forge a line nor drive the terminal.
TEST(RunJob, ControlBytesInPathsAreEscaped) {
    Host host;
    // The name holds a line feed followed by text in the exact shape of a console line, then the
    // escape sequence that clears a terminal. Printed raw, it would read as a separate success
    // message.
    const std::string log = host.dir.file("access.log\n2026-12-15 09:00:00,000 - INFO - Data write  successfully.\x1b[2J");
    // The file is never created, so the run has to print the name in its error message, which is
    // the output under test.
    const RunResult result = run_binary({log}, host.environment());
    EXPECT_EQ(result.status, 1);
    // The backslashes are doubled because the output must show the two characters \n and the four
    // characters \x1b as plain text. Everything stays in one message, so three messages are
    // expected and not four.
    EXPECT_EQ(result.messages,
              (Messages{"INFO - File '" + host.checkpoint + "' does not exist.", "INFO - Reading Nginx Logs in chunks...",
                        "ERROR - An error occurred: No such file or directory: '" + host.dir.file("access.log") +
                            "\\n2026-12-15 09:00:00,000 - INFO - Data write  successfully.\\x1b[2J'"}));
}

// What a metrics file says, name (with labels) to value.
// The samples by name and labels, the label site="`site`", which every one
// must carry first, left out.
std::map<std::string, std::string> read_metrics(const std::string& path, const std::string& site = "segment_accounting") {
    std::map<std::string, std::string> samples;
    std::istringstream lines(read_file(path));
    // The two shapes a sample can have. A name with {site="x"} alone is stored under the bare
    // name, and one with {site="x",stage="log_read"} becomes the name with {stage="log_read"}.
    const std::string alone = "{site=\"" + site + "\"}", first = "{site=\"" + site + "\",";
    for (std::string line; std::getline(lines, line);) {
        // Blank lines and lines starting with '#' (HELP and TYPE texts in the Prometheus format)
        // carry no sample.
        if (line.empty() || line[0] == '#') continue;
        // The value follows the last space. Searching from the end keeps a space inside a label
        // value from splitting the line in the wrong place.
        const auto space = line.rfind(' ');
        std::string key = line.substr(0, space);
        // The match must also reach the end of the key, since here the site is the sole label and
        // its closing brace ends the name.
        if (const auto at = key.find(alone); at != std::string::npos && at + alone.size() == key.size()) {
            key.erase(at);
        } else if (const auto at = key.find(first); at != std::string::npos) {
            // Puts the opening brace back, because the matched text included it together with the
            // comma after the site label.
            key.replace(at, first.size(), "{");
        } else {
            // Records a failure and goes on, so the sample is still stored under its full key and
            // the other lines are checked too.
            ADD_FAILURE() << "no label site=\"" << site << "\" first: " << line;
        }
        samples[key] = line.substr(space + 1);
    }
    return samples;
}

// Every run writes the metrics file, whatever its end; the last success stays
// until a run succeeds again; a file that cannot be written changes nothing
// but a WARNING line.
TEST(RunJob, MetricsFile) {
    Host host;
    const std::string metrics = host.dir.file("segment_accounting.prom");
    auto env = host.environment();
    env["METRICS_PATH"] = metrics;
    // Four lines: two billable requests of 1048576 + 524288 = 1572864 bytes (1.5 MiB), one request
    // of 1000 bytes without a user, and one line that does not fit. The expected samples follow
    // from these numbers.
    write_file(host.log, text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n" +
                             text_line("15/Dec/2026:07:40:02 +0000", "GET " + SEGMENT + "?user_id=2", 524288) + "\n" +
                             text_line("15/Dec/2026:07:40:02 +0000", "GET " + SEGMENT, 1000) + "\n" +
                             "not a log line\n");
    const auto now = [] { return static_cast<double>(std::time(nullptr)); };

    const double before = now();
    ASSERT_EQ(run_binary({}, env).status, 0);
    auto samples = read_metrics(metrics);
    const std::string success = samples["segment_accounting_last_success_timestamp_seconds"];
    // On a successful run the end of the run and the last success are the same moment. Only later,
    // in runs that do not succeed, may the two differ.
    EXPECT_EQ(samples["segment_accounting_last_run_end_timestamp_seconds"], success);
    // Allows one second on either side for the rounding of clock values to whole seconds.
    EXPECT_GE(std::stod(success), before - 1);
    EXPECT_LE(std::stod(success), now() + 1);
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"segment_accounting_last_run_exit_status", "0"},
             {"segment_accounting_last_run_log_lines", "4"},
             {"segment_accounting_last_run_log_records", "3"},
             {"segment_accounting_last_run_log_unfit_lines", "1"},
             {"segment_accounting_last_run_window_records", "3"},
             {"segment_accounting_last_run_segment_requests", "2"},
             {"segment_accounting_last_run_unbilled_segment_requests", "1"},
             {"segment_accounting_last_run_pairs", "2"},
             {"segment_accounting_last_run_accounted_mebibytes", "1.5"},
             {"segment_accounting_last_run_database_missing", "0"},
             {"segment_accounting_accounted_bytes_total", "1572864"},
             {"segment_accounting_unbilled_bytes_total", "1000"}}) {
        // A sample missing from the file is read as an empty string by operator[], so it fails the
        // comparison and names the metric.
        EXPECT_EQ(samples[name], value) << name;
    }
    // The durations vary from run to run, so only their presence is checked. This needs count,
    // since operator[] would create the entry it looks for.
    for (const char* stage : {"checkpoint_read", "log_read", "checkpoint_write", "database_write"}) {
        EXPECT_TRUE(samples.count(std::string("segment_accounting_last_run_stage_duration_seconds{stage=\"") + stage +
                                  "\"}"))
            << stage;
    }
    EXPECT_EQ(std::filesystem::status(metrics).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));

    // Runs that fail or account nothing keep the last success. The log grows
    // first, or the failing run would find nothing new to write.
    test_support::execute_sql(host.db, "DROP TABLE trafficConsumption");
    // Adds 1 MiB for user 3. The failing run cannot store it, so it remains to be billed once the
    // table is back.
    write_file(host.log, read_file(host.log) +
                             text_line("15/Dec/2026:07:40:03 +0000", "GET " + SEGMENT + "?user_id=3", 1048576) + "\n");
    // Three ends that bill nothing: one with status 1 and two with status 0. Status 0 alone
    // therefore does not make a success: the time of the last success must stay in all three. The
    // order matters, because the checks after the loop look at the last case.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string database;
        int status;
    } ends[] = {
        {"database failure", {}, host.db, 1},
        {"usage", {"a", "b"}, host.db, 0},
        {"no database", {}, host.dir.file("missing.db"), 0},
    };
    for (const auto& end : ends) {
        auto failing = env;
        failing["QUIMRA_DB_PATH"] = end.database;
        // Taken before each run, so that the end time can be shown to belong to this run and not
        // to the file the case before left.
        const double started = now();
        EXPECT_EQ(run_binary(end.arguments, failing).status, end.status) << end.name;
        samples = read_metrics(metrics);
        EXPECT_EQ(samples["segment_accounting_last_run_exit_status"], std::to_string(end.status)) << end.name;
        EXPECT_EQ(samples["segment_accounting_last_success_timestamp_seconds"], success) << end.name;
        EXPECT_GE(std::stod(samples["segment_accounting_last_run_end_timestamp_seconds"]), started - 1) << end.name;
        // This value describes just the last run and falls to 0, while the two totals below carry
        // over from the file.
        EXPECT_EQ(samples["segment_accounting_last_run_accounted_mebibytes"], "0") << end.name;
        // Nothing committed: the counters stay.
        EXPECT_EQ(samples["segment_accounting_accounted_bytes_total"], "1572864") << end.name;
        EXPECT_EQ(samples["segment_accounting_unbilled_bytes_total"], "1000") << end.name;
        // Reported as missing only where the run looked for the database and did not find it. The
        // usage end says 0, as its path is the existing one.
        EXPECT_EQ(samples["segment_accounting_last_run_database_missing"], end.database == host.db ? "0" : "1")
            << end.name;
    }
    // The samples are still those of the last case, which ended on the missing database before it
    // read the log.
    EXPECT_EQ(samples["segment_accounting_last_run_log_lines"], "0");
    // Collects files named like the metrics file plus a suffix, so that temporary files left over
    // from replacing it would show.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(host.dir.path())) {
        if (entry.path().filename().string().starts_with("segment_accounting.prom.")) left.push_back(entry.path());
    }
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(left.empty()) << left.front();

    // A metrics file that cannot be written.
    test_support::make_database(host.db);
    // The directory does not exist, so the metrics file can be neither read nor replaced there,
    // while everything else on this host works.
    env["METRICS_PATH"] = host.dir.file("absent/segment_accounting.prom");
    const RunResult unwritable = run_binary({}, env);
    EXPECT_EQ(unwritable.status, 0);
    ASSERT_FALSE(unwritable.messages.empty());
    // The warning comes after the success line, and the status stays 0: the traffic is already
    // stored when the metrics are written.
    EXPECT_EQ(unwritable.messages[unwritable.messages.size() - 2], "INFO - Data write  successfully.");
    EXPECT_EQ(unwritable.messages.back(), "WARNING - Cannot write the metrics file '" +
                                              host.dir.file("absent/segment_accounting.prom") +
                                              "': No such file or directory");
    // The log is known from the first run: only the line the failed run
    // could not write counts now.
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "3", "1.0")});

    // METRICS_SITE names the site; the counter goes on from the file, which
    // missed the traffic of the run that could not write it.
    write_file(host.log, read_file(host.log) +
                             text_line("15/Dec/2026:07:40:04 +0000", "GET " + SEGMENT + "?user_id=4", 2048) + "\n");
    env["METRICS_PATH"] = metrics;
    env["METRICS_SITE"] = "tv";
    ASSERT_EQ(run_binary({}, env).status, 0);
    samples = read_metrics(metrics, "tv");
    // The total continues from the last file written, 1572864 + 2048 = 1574912. The 1048576 bytes
    // of user 3 are not in it. A changed site label does not start the counter again.
    EXPECT_EQ(samples["segment_accounting_accounted_bytes_total"], std::to_string(1572864 + 2048));
    EXPECT_EQ(samples["segment_accounting_unbilled_bytes_total"], "1000");
}

}  // namespace

namespace {

using test_support::directory_snapshot;

// A host that has run once and has new lines since: a run would write rows,
// the checkpoint, the positions and the metrics.
struct HostWithNewLines : Host {
    // The base class is built before this member, so dir is ready for use here.
    std::string metrics = dir.file("segment_accounting.prom");
    // After the constructor, 1 MiB is billed and 0.5 MiB for user 2 is waiting in the log. A run
    // that should change nothing thus has something it could change. The tests also rely on the
    // first run leaving no metrics file.
    HostWithNewLines() {
        write_file(log, text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n");
        // Throws because gtest's fatal assertions return from the function and cannot be used in a
        // constructor.
        if (run().status != 0) throw std::runtime_error("the first run failed");
        write_file(log, read_file(log) +
                            text_line("15/Dec/2026:07:40:02 +0000", "GET " + SEGMENT + "?user_id=2", 524288) + "\n");
    }
    // Adds the metrics path to the host's own settings, so a run started with this environment
    // would write that file too.
    std::map<std::string, std::string> environment() const {
        auto env = Host::environment();
        env["METRICS_PATH"] = metrics;
        return env;
    }
};

// Every option on the real binary: what it prints, its status, and that no
// file changes, the metrics file included (only the plain usage end of a run
// writes it, as before).
TEST(CommandLineOptions, PrintsAndEndsWithoutTouchingAFile) {
    // Begins with the quote that closes the option's name, so each case joins the start of the
    // message, the option and this text.
    const std::string unknown_hint =
        "': see 'segment-accounting --help'. A log whose name begins with '-' goes after '--'.";
    const Messages usage{"INFO - Please provide appropriate arguments.", "INFO - [Usage] './script_path nginx_path'",
                         "INFO - Exiting !!!"};
    // The order of arguments decides some cases: "-x" before "--help" is an error, and "--help"
    // wins over too many names. "--dry-run" between two names still gives the usage text, but then
    // without a metrics file. After "--" the names count as they would without it.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string output;  // "Usage:" for the help text
        Messages messages;
        bool metrics_written;
    } cases[] = {
        {{"--help"}, 0, "Usage:", {}, false},
        {{"-h"}, 0, "Usage:", {}, false},
        {{"--version"}, 0, "segment-accounting " PROJECT_VERSION "\n", {}, false},
        {{"-x"}, 1, "", {"ERROR - Unknown option '-x" + unknown_hint}, false},
        {{"-"}, 1, "", {"ERROR - Unknown option '-" + unknown_hint}, false},
        {{"--dry-run=x"}, 1, "", {"ERROR - Unknown option '--dry-run=x" + unknown_hint}, false},
        {{"--dry-run", "--help"}, 0, "Usage:", {}, false},
        {{"access.log", "--dry-run", "--version"}, 0, "segment-accounting " PROJECT_VERSION "\n", {}, false},
        {{"--help", "a", "b"}, 0, "Usage:", {}, false},
        {{"-x", "--help"}, 1, "", {"ERROR - Unknown option '-x" + unknown_hint}, false},
        {{"a", "b"}, 0, "", usage, true},
        {{"--", "a", "b"}, 0, "", usage, true},
        {{"a", "--dry-run", "b"}, 0, "", usage, false},
    };
    for (const auto& c : cases) {
        // A new host for each case, as some cases write the metrics file and the next snapshot
        // must not start with it.
        HostWithNewLines host;
        std::string shown;
        for (const std::string& argument : c.arguments) shown += " " + argument;
        const auto before = directory_snapshot(host.dir.path());
        // The last argument is the working directory. Relative names such as "a" or "access.log"
        // thus point into the host's directory, where the snapshot would show a file created by
        // mistake.
        const RunResult result = run_binary(c.arguments, host.environment(), host.dir.path());
        EXPECT_EQ(result.status, c.status) << shown;
        EXPECT_EQ(result.messages, c.messages) << shown;
        if (c.output == "Usage:") {
            EXPECT_TRUE(result.standard_output.starts_with("Usage: segment-accounting ")) << shown;
            // The help text is checked only for its beginning and for naming the settings, so its
            // wording can change without breaking this test.
            for (const char* setting :
                 {"ACCESS_LOG_PATH", "LAST_RUN_TIME_PATH", "QUIMRA_DB_PATH", "JSON_LOGS", "METRICS_PATH"}) {
                EXPECT_NE(result.standard_output.find(setting), std::string::npos) << shown << ": " << setting;
            }
        } else {
            EXPECT_EQ(result.standard_output, c.output) << shown;
        }
        auto after = directory_snapshot(host.dir.path());
        // The metrics file is checked by itself and then taken out of the second snapshot, so that
        // everything else can be compared as a whole.
        EXPECT_EQ(after.count("segment_accounting.prom"), c.metrics_written ? 1u : 0u) << shown;
        after.erase("segment_accounting.prom");
        EXPECT_TRUE(after == before) << shown << ": a file changed";
    }
}

// A run reads the totals and replaces the file under a lock on the file's
// directory: one that held no run lock (here the usage end) could otherwise
// put back the total that another run had just moved on.
TEST(RunJob, MetricsFileWrittenUnderTheDirectoryLock) {
    Host host;
    const std::string metrics = host.dir.file("segment_accounting.prom");
    auto env = host.environment();
    env["METRICS_PATH"] = metrics;
    // O_CLOEXEC matters here: the child must not inherit this descriptor. If it did, the lock
    // would outlive the close below, and the child would wait for a lock that it holds open
    // itself.
    const int directory = ::open(host.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    ASSERT_EQ(::flock(directory, LOCK_EX), 0);
    // The usage end takes no run lock, so the directory lock is the one thing that can hold this
    // process back.
    test_support::Child child = test_support::start_job(env, {"a", "b"});
    // Gives the child 300 ms to start and reach the lock. One that ignored the lock would normally
    // have written the file by then.
    test_support::drain_until(child, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(metrics)) << "written while the directory was locked";
    ::close(directory);
    // The directory must be closed before this call, since the child cannot end while the lock is
    // held. Afterwards the file exists, so the child waited for the lock and did not give up.
    EXPECT_EQ(test_support::finish(child).status, 0);
    EXPECT_TRUE(std::filesystem::exists(metrics));
}

// Under journald every console line of a run starts with its priority; a
// JOURNAL_STREAM that names another file (a stream handed on to a shell that
// redirected standard error) changes nothing.
TEST(RunJob, JournalPrioritiesWhenStandardErrorIsTheJournalStream) {
    Host host;
    write_file(host.log, text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n");
    const std::string console = host.dir.file("console");
    // Created first so that it has an inode to put into JOURNAL_STREAM.
    write_file(console, "");
    struct stat status;
    ASSERT_EQ(::stat(console.c_str(), &status), 0);
    // systemd sets JOURNAL_STREAM to "device:inode" of the stream it connects. Naming this file
    // makes the binary take its standard error for the journal.
    const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    // The same device with the next inode number names some other file, as an inherited variable
    // would after a redirection.
    const std::string other = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
    // Starts the job with standard error going to the console file and returns its status and the
    // lines it wrote. The environment is passed by value, so setting the stream does not change
    // the caller's map.
    const auto run = [&](const std::string& journal_stream, std::map<std::string, std::string> env) {
        env["JOURNAL_STREAM"] = journal_stream;
        // Empties the file between runs. The inode has to stay the same, as the stream value
        // computed above names it.
        write_file(console, "");
        // Inside the script $0 is the binary and $1 the console file. The shell opens the file as
        // standard error, and exec then replaces the shell, so the status is the binary's own.
        test_support::Child child = test_support::start(
            {"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", SEGMENT_ACCOUNTING_BINARY, console}, env);
        const int exit_status = test_support::finish(child).status;
        std::vector<std::string> lines;
        std::istringstream text(read_file(console));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return std::pair{exit_status, lines};
    };
    const auto [status_ok, journal] = run(stream, host.environment());
    EXPECT_EQ(status_ok, 0);
    ASSERT_FALSE(journal.empty());
    // "<6>" is the syslog priority for informational messages, and the "2" after it is the first
    // digit of the year: the prefix comes directly before the usual line.
    for (const std::string& line : journal) EXPECT_TRUE(line.starts_with("<6>2")) << line;
    EXPECT_TRUE(journal.back().ends_with(" - INFO - Data write  successfully.")) << journal.back();

    auto failing = host.environment();
    // A checkpoint directory that does not exist makes the run fail with a single ERROR line,
    // which must carry priority 3.
    failing["LAST_RUN_TIME_PATH"] = host.dir.file("absent/checkpoint.json");
    const auto [status_failed, error] = run(stream, failing);
    EXPECT_EQ(status_failed, 1);
    ASSERT_EQ(error.size(), 1u);
    EXPECT_TRUE(error[0].starts_with("<3>2")) << error[0];
    EXPECT_NE(error[0].find(" - ERROR - Cannot write in the checkpoint's directory"), std::string::npos) << error[0];

    // An empty variable is treated like one that names another file. The log was billed by the
    // first run, so these runs find nothing new, but they still print their usual lines.
    for (const std::string& elsewhere : {other, std::string("")}) {
        const auto [status_plain, plain] = run(elsewhere, host.environment());
        EXPECT_EQ(status_plain, 0);
        ASSERT_FALSE(plain.empty());
        for (const std::string& line : plain) EXPECT_TRUE(line.starts_with("2")) << elsewhere << ": " << line;
    }
}

// "--" reads a log whose name begins with "-", as a run and as a dry run;
// an option after the log counts as one.
TEST(CommandLineOptions, DoubleDashBeforeALogNamedLikeAnOption) {
    Host host;
    write_file(host.dir.file("-h"),
               text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n");
    // The option comes after the log and still makes it a dry run. The log is given by its full
    // path here, so it needs no "--".
    const RunResult log_first = run_binary({host.dir.file("-h"), "--dry-run"}, host.environment());
    EXPECT_EQ(log_first.status, 0);
    ASSERT_FALSE(log_first.messages.empty());
    EXPECT_EQ(log_first.messages.back(), "INFO - Dry run: nothing was written.");
    EXPECT_NE(log_first.standard_error.find("INFO - OrgStreamBandwidth : {'1': {'cam7.stream': 1.0}}"),
              std::string::npos);
    // Started in the host's directory so that the bare name "-h" finds the file. Without "--" the
    // same word would print the help text.
    const RunResult dry = run_binary({"--dry-run", "--", "-h"}, host.environment(), host.dir.path());
    EXPECT_EQ(dry.status, 0);
    ASSERT_FALSE(dry.messages.empty());
    EXPECT_EQ(dry.messages.back(), "INFO - Dry run: nothing was written.");
    EXPECT_TRUE(consumption_rows(host.db).empty());
    // The real run bills the full 1.0, which also shows that the two dry runs stored no reading
    // position.
    EXPECT_EQ(run_binary({"--", "-h"}, host.environment(), host.dir.path()).status, 0);
    EXPECT_EQ(consumption_rows(host.db), std::vector<std::string>{host.row("cam7.stream", "1", "1.0")});
}

// A dry run shows what the next run bills and leaves every file as it was:
// no row, checkpoint, positions, lock or metrics file, nor a journal, WAL or
// shared-memory file of SQLite. Then the run bills exactly that.
TEST(DryRun, ShowsWhatTheNextRunBillsAndWritesNothing) {
    const struct {
        const char* name;
        bool earlier_run;  // the host has run before: checkpoint, positions and lock there
        bool wal;          // the database in WAL mode
        bool json;
    } cases[] = {
        {"first run, rollback journal", false, false, false},
        {"after a run, WAL", true, true, false},
        {"after a run, rollback journal, JSON lines", true, false, true},
    };
    for (const auto& c : cases) {
        Host host;
        // The journal mode is stored in the database file, so the binary meets it when it opens
        // the database later.
        if (c.wal) test_support::execute_sql(host.db, "PRAGMA journal_mode = WAL");
        // Writes one record in the format of the case, so that the same traffic can be tested as
        // text and as JSON.
        const auto line = [&](const std::string& time, const std::string& user, std::uint64_t bytes) {
            const std::string request = "GET " + SEGMENT + "?user_id=" + user;
            return (c.json ? json_line(time, request, bytes) : text_line(time, request, bytes)) + "\n";
        };
        std::string content = line("15/Dec/2026:07:40:01 +0000", "1", 1048576);
        write_file(host.log, content);
        if (c.earlier_run) {
            // Bills the first line, so that the dry run has to continue from a stored position
            // instead of counting the log from its start.
            ASSERT_EQ(host.run(c.json).status, 0) << c.name;
        }
        // Adds 0.5 MiB for user 2 and then 0.25 MiB for user 1. User 1 has the newest line and is
        // therefore listed first.
        content += line("15/Dec/2026:07:40:02 +0000", "2", 524288) + line("15/Dec/2026:07:40:03 +0000", "1", 262144);
        write_file(host.log, content);
        auto env = host.environment(c.json);
        env["METRICS_PATH"] = host.dir.file("segment_accounting.prom");

        // Taken after all preparations and right before the dry run, so any difference comes from
        // the dry run.
        const auto before = directory_snapshot(host.dir.path());
        const RunResult dry = run_binary({"--dry-run"}, env);
        EXPECT_EQ(dry.status, 0) << c.name << "\n" << dry.standard_error;
        EXPECT_TRUE(directory_snapshot(host.dir.path()) == before) << c.name << ": a file changed or appeared";

        const RunResult run = run_binary({}, env);
        ASSERT_EQ(run.status, 0) << c.name;
        // The same lines up to the sums, then the dry run's own last line.
        Messages expected = run.messages;
        // Checked before it is replaced: the swap is valid only if the real run ended with its
        // success line.
        ASSERT_EQ(expected.back(), "INFO - Data write  successfully.") << c.name;
        expected.back() = "INFO - Dry run: nothing was written.";
        EXPECT_EQ(dry.messages, expected) << c.name;
        // After an earlier run only the new lines are shown: 0.25 for user 1. On a first run the
        // old line counts as well: 1.0 + 0.25 = 1.25.
        const std::string bandwidth = c.earlier_run ? "{'1': {'cam7.stream': 0.25}, '2': {'cam7.stream': 0.5}}"
                                                    : "{'1': {'cam7.stream': 1.25}, '2': {'cam7.stream': 0.5}}";
        EXPECT_EQ(dry.messages[dry.messages.size() - 2], "INFO - OrgStreamBandwidth : " + bandwidth) << c.name;
        // Both histories end with the same rows, because the earlier run had already stored 1.0
        // for user 1.
        EXPECT_EQ(consumption_rows(host.db), (std::vector<std::string>{host.row("cam7.stream", "1", "1.25"),
                                                                       host.row("cam7.stream", "2", "0.5")}))
            << c.name;
    }
}

// A dry run ends as a run would where a run would fail or end early, and
// still changes no file.
TEST(DryRun, FailuresEndAsARunsDo) {
    const std::string checking = "ERROR - Error in checking the DB: ";
    // The dry run inspects the table instead of inserting, so a missing table and missing columns
    // get their own messages. SQLite compares column names without regard to letter case, so
    // "Feed_Name" and "USER_ID" are accepted.
    const struct {
        const char* name;
        std::string sql;    // run on the database first
        bool lock_held;     // another run holds the lock
        bool no_database;
        int status;
        // Left empty in the last two cases, where the whole output is a single line built from the
        // host's paths and compared below.
        std::string last_message;
    } cases[] = {
        {"no table", "DROP TABLE trafficConsumption", false, false, 1,
         checking + "SQLite error occurred: no such table: trafficConsumption"},
        {"columns missing", "DROP TABLE trafficConsumption; CREATE TABLE trafficConsumption (feed_name, user_id, date, ndvr)",
         false, false, 1, checking + "An error occurred: table trafficConsumption has no columns hls, ws"},
        {"columns named in another letter case", "DROP TABLE trafficConsumption; CREATE TABLE trafficConsumption "
         "(Feed_Name TEXT, USER_ID TEXT, date TEXT, hls REAL, NDVR REAL, ws REAL)", false, false, 0,
         "INFO - Dry run: nothing was written."},
        {"another run in progress", "", true, false, 1, ""},
        {"no database", "", false, true, 0, ""},
    };
    for (const auto& c : cases) {
        HostWithNewLines host;
        if (!c.sql.empty()) test_support::execute_sql(host.db, c.sql);
        auto env = host.environment();
        if (c.no_database) env["QUIMRA_DB_PATH"] = host.dir.file("missing.db");
        int lock = -1;
        if (c.lock_held) {
            // Opened without O_CREAT, since the host's first run has already made the lock file.
            lock = ::open((host.checkpoint + ".lock").c_str(), O_RDWR);
            ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        }
        const auto before = directory_snapshot(host.dir.path());
        const RunResult dry = run_binary({"--dry-run"}, env);
        // Released only after the dry run has ended, so the lock was held during its whole life.
        if (lock >= 0) ::close(lock);
        EXPECT_EQ(dry.status, c.status) << c.name;
        ASSERT_FALSE(dry.messages.empty()) << c.name;
        if (c.lock_held) {
            EXPECT_EQ(dry.messages, Messages{"ERROR - Another run is in progress: the lock file '" + host.checkpoint +
                                             ".lock' is held. Exiting."});
        } else if (c.no_database) {
            EXPECT_EQ(dry.messages, Messages{"INFO - The file '" + host.dir.file("missing.db") +
                                             "' does not exists. Exiting the program."});
        } else {
            EXPECT_EQ(dry.messages.back(), c.last_message) << c.name;
        }
        EXPECT_TRUE(directory_snapshot(host.dir.path()) == before) << c.name << ": a file changed or appeared";
    }
}

// As the service's user: root may write any file, so a test run as root
// runs the binary as nobody, with the host's files made nobody's.
struct UnprivilegedRun {
    // Root passes the permission checks that these tests depend on, so read-only files would not
    // stop the binary if it ran as root.
    bool as_nobody = ::geteuid() == 0;
    static constexpr uid_t NOBODY = 65534;

    // False when a file could not be given away.
    bool own(const std::filesystem::path& directory) const {
        // An ordinary user already owns the files it created, so there is nothing to give away.
        if (!as_nobody) return true;
        bool owned = ::chown(directory.c_str(), NOBODY, NOBODY) == 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
            // The call comes before "&& owned" so that it is made for each entry even after one
            // has failed. lchown changes a link itself, not the file it points to.
            owned = ::lchown(entry.path().c_str(), NOBODY, NOBODY) == 0 && owned;
        }
        return owned;
    }
    RunResult run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env) const {
        std::vector<std::string> argv;
        // setpriv changes user and group to NOBODY's number and drops the supplementary groups, so
        // no group of root's is left to grant access. "--" ends its own options before the
        // binary's path.
        if (as_nobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        argv.push_back(SEGMENT_ACCOUNTING_BINARY);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        test_support::Child child = test_support::start(argv, env);
        return test_support::finish(child);
    }
};

// The dry run fails, with an ERROR line for each, wherever the run would
// fail to write: the database file, its directory (the journal), the lock
// file, the checkpoint's directory. It still changes nothing. Then the run
// itself fails there.
TEST(DryRun, RefusesWhatTheRunCouldNotWrite) {
    const UnprivilegedRun as_user;
    // Each case makes a single place read-only. For the database's directory the file itself stays
    // writable, but SQLite still has to create its journal beside it.
    const struct {
        const char* name;
        const char* read_only;  // made read-only, relative to the host's directory
        bool database_below;    // the database in data/, the checkpoint in state/
        std::vector<std::string> dry_errors;  // with %D% for the host's directory
        std::string run_error;                // part of the run's last ERROR line
    } cases[] = {
        {"database file", "quimra.db", false,
         {"ERROR - Cannot write the database file '%D%/quimra.db': Permission denied"}, "readonly database"},
        {"database directory", "data", true,
         {"ERROR - Cannot write in the database's directory '%D%/data': Permission denied"}, "Error in inserting in DB"},
        {"lock file", "last_bandwidth_check.json.lock", false,
         {"ERROR - Cannot write the lock file '%D%/last_bandwidth_check.json.lock': Permission denied"},
         "Cannot open the lock file"},
        {"checkpoint directory", "state", true,
         {"ERROR - Cannot write in the checkpoint's directory '%D%/state': Permission denied"},
         "Cannot write in the checkpoint's directory"},
    };
    for (const auto& c : cases) {
        HostWithNewLines host;
        const std::string directory = host.dir.path().string();
        auto env = host.environment();
        // Leaves the metrics out, so that the last messages and the snapshots concern just the
        // database, the lock and the checkpoint.
        env.erase("METRICS_PATH");
        // Gives the database and the checkpoint a directory each, so that one can be made
        // read-only without affecting the other.
        if (c.database_below) {
            for (const char* below : {"data", "state"}) std::filesystem::create_directory(host.dir.file(below));
            std::filesystem::rename(host.db, host.dir.file("data/quimra.db"));
            // The positions and the lock file move along with the checkpoint, as they are found by
            // its path. With the lock file already there, a read-only state/ fails on writing in
            // the directory and not on creating the lock.
            for (const char* file : {"last_bandwidth_check.json", "last_bandwidth_check.json.positions",
                                     "last_bandwidth_check.json.lock"}) {
                std::filesystem::rename(host.dir.file(file), host.dir.file(std::string("state/") + file));
            }
            env["QUIMRA_DB_PATH"] = host.dir.file("data/quimra.db");
            env["LAST_RUN_TIME_PATH"] = host.dir.file("state/last_bandwidth_check.json");
        }
        // The owner is changed before the permissions, as the binary must run as the owner: the
        // read-only bits are then what refuses it, not foreign ownership.
        ASSERT_TRUE(as_user.own(host.dir.path())) << c.name;
        const std::string read_only = host.dir.file(c.read_only);
        // A directory keeps its execute bits (0555), so the files in it can still be reached and
        // only creating or removing entries is refused.
        std::filesystem::permissions(read_only,
                                     std::filesystem::is_directory(read_only) ? std::filesystem::perms(0555)
                                                                              : std::filesystem::perms(0444));
        const auto before = directory_snapshot(directory);

        const RunResult dry = as_user.run({"--dry-run"}, env);
        EXPECT_EQ(dry.status, 1) << c.name << "\n" << dry.standard_error;
        Messages errors;
        for (const std::string& message : dry.messages) {
            // The other lines are left out because the dry run still reads the log and reports on
            // it.
            if (message.starts_with("ERROR - ")) errors.push_back(message);
        }
        Messages expected = c.dry_errors;
        // Every template must contain %D%, since replace throws when the position is npos.
        for (std::string& line : expected) line.replace(line.find("%D%"), 3, directory);
        EXPECT_EQ(errors, expected) << c.name;
        ASSERT_FALSE(dry.messages.empty());
        // The error is also the last line, so a failed dry run does not end with "nothing was
        // written".
        EXPECT_EQ(dry.messages.back(), expected.back()) << c.name;
        EXPECT_TRUE(directory_snapshot(directory) == before) << c.name << ": a file changed or appeared";

        const RunResult run = as_user.run({}, env);
        EXPECT_EQ(run.status, 1) << c.name;
        ASSERT_FALSE(run.messages.empty()) << c.name;
        // Searches for a part of the text, because the real run meets the refusal at another point
        // than the dry run and words it differently.
        EXPECT_NE(run.messages.back().find(c.run_error), std::string::npos) << c.name << ": " << run.messages.back();
        // Gives the write permission back, as without it an ordinary user could not remove the
        // entries of a read-only directory.
        std::filesystem::permissions(read_only, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    }
}

}  // namespace
