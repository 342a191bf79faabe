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
    std::string standard_output;
    std::string standard_error;
    std::vector<std::string> messages;  // each console line without its time stamp: "INFO - ..."
};

// The environment of a child process: exactly these variables, plus PATH and
// the test run's sanitizer settings unless given, as "NAME=value".
std::vector<std::string> child_environment(const std::map<std::string, std::string>& environment);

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

}  // namespace test_support
