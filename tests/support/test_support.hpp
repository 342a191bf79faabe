// Real files, real SQLite databases and the real binary, for tests.
#pragma once

#include <filesystem>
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

struct RunResult {
    int status = -1;                    // exit status, or 128 + signal
    std::string standard_error;
    std::vector<std::string> messages;  // each console line without its time stamp: "INFO - ..."
};

// The environment of a child process: exactly these variables, plus PATH and
// the test run's sanitizer settings unless given, as "NAME=value".
std::vector<std::string> child_environment(const std::map<std::string, std::string>& environment);

// Runs the real binary with exactly this environment (plus PATH) and these
// arguments (without the program name).
RunResult run_binary(const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment);

// Today's UTC date, as the job writes it.
std::string utc_today();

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
