// Real files, real SQLite databases and the real binary, for tests.
#pragma once

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <sys/types.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

// A database made from the repository's schema file.
void make_database(const std::string& path);
// Runs SQL against a database file; fails the test on error.
void execute_sql(const std::string& database, const std::string& sql);
// Every row of a query, each column as text ("NULL" for null).
std::vector<std::vector<std::string>> query_rows(const std::string& database, const std::string& sql);
// The rows of trafficConsumption as "feed_name|user_id|date|hls|ndvr|ws", sorted.
std::vector<std::string> consumption_rows(const std::string& database);

// The environment of a child process: exactly these variables, plus PATH and
// the test run's sanitizer settings unless given, as "NAME=value".
std::vector<std::string> child_environment(const std::map<std::string, std::string>& environment);

// A started process whose standard error is captured.
struct Child {
    pid_t pid = -1;
    int standard_error = -1;
    int standard_output = -1;  // a memory file, read once the child has ended
    std::chrono::steady_clock::time_point started;
    std::string captured;  // standard error read so far
};

struct Finished {
    int status = -1;  // exit status, or 128 + signal
    int signal = 0;   // the signal that ended it, or 0
    std::string standard_output;
    std::string standard_error;
    std::vector<std::string> messages;  // console lines without their time stamp
    long max_rss_kib = 0;
    double seconds = 0;
    bool timed_out = false;  // killed because it outlived the deadline
};

// Starts `argv` (argv[0] a path) with exactly `environment`, plus PATH and the
// sanitizer settings of the test run, in `working_directory` when given.
// Standard input is /dev/null.
Child start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
            const std::string& working_directory = {});
// Reads its standard error until `until`: a child blocked on a full pipe
// would stop at a console line instead of where the test means it to be.
void drain_until(Child& child, std::chrono::steady_clock::time_point until);
// Collects its output and its end; a child still running at the deadline is
// killed and reported as timed out.
Finished finish(Child& child, std::chrono::milliseconds deadline = std::chrono::seconds(60));

// The real binary, started directly.
Child start_job(const std::map<std::string, std::string>& environment, const std::vector<std::string>& arguments = {},
                const std::string& working_directory = {});
using RunResult = Finished;

// Runs the real binary with exactly this environment (plus PATH) and these
// arguments (without the program name), in `working_directory` when given.
RunResult run_binary(const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment,
                     const std::string& working_directory = {});

// Every file below a directory, by its path relative to it, with its bytes;
// a symbolic link as "-> target", a directory as "<directory>".
std::map<std::string, std::string> directory_snapshot(const std::string& directory);

// Today's UTC date, as the job writes it.
std::string utc_today();

// An access-log line as nginx writes it, without its line end: the text
// format (`combined`), or a JSON line whose "body_bytes_sent" is the JSON
// text `bytes` (a quoted string or a number), followed by `extra` members.
std::string text_line(const std::string& time, const std::string& request, std::uint64_t bytes);
std::string json_line(const std::string& time, const std::string& request, const std::string& bytes,
                      const std::string& extra = "");
// The same with the bytes as a JSON string, as nginx's escape=json writes them.
std::string json_line(const std::string& time, const std::string& request, std::uint64_t bytes);

// One host's files in a fresh directory: a database made from the schema
// file, and the paths of a checkpoint and a log, neither made yet.
struct Host {
    TempDir dir;
    std::string db = dir.file("quimra.db");
    std::string checkpoint = dir.file("last_bandwidth_check.json");
    std::string log = dir.file("access.log");

    Host();
    // The three paths, and JSON_LOGS=true for `json`.
    std::map<std::string, std::string> environment(bool json = false) const;
    // The real binary on these files.
    RunResult run(bool json = false, const std::vector<std::string>& arguments = {}) const;
    // A row of today as consumption_rows gives it, with hls and ws at 0.
    std::string row(const std::string& feed, const std::string& user, const std::string& ndvr) const;
};

}  // namespace test_support
