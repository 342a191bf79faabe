/*
 * Gives tests a throwaway directory, a database built from the schema, log lines to feed the job,
 * and the means to run the real binary and collect its results. Host ties these together: its
 * files live in a TempDir, environment() points the job at them, and run() goes through run_binary
 * to start_job, start and finish. Between start and finish a Child holds the open descriptors and
 * the standard error read so far, which drain_until may add to. Setup and start errors throw,
 * while SQL errors are recorded as test failures.
 */
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <signal.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

extern char** environ;

namespace test_support {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "segment-accounting-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the path is taken from `pattern`
    // after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overloads are used throughout because a destructor must not throw; a failed
    // step is passed over.
    std::error_code ignored;
    // Tests may take permissions away; give them back so the tree can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // This comes before the increment, which is when the iterator opens the directory to go
        // down into it.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open is caught here too, because it leaves the stream in its fail state.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    // An empty file makes this insertion set the fail bit of `content`, which is harmless: str()
    // still gives the empty string.
    content << in.rdbuf();
    return content.str();
}

// The ASSERT macros return from this function alone, so a caller carries on after a failure.
void execute_sql(const std::string& database, const std::string& sql) {
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &connection), SQLITE_OK);
    char* error = nullptr;
    const int status = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied so that the error text and the connection can be released before the
    // final assertion, which may return.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(connection);
    ASSERT_EQ(status, SQLITE_OK) << message;
}

void make_database(const std::string& path) { execute_sql(path, read_file(SCHEMA_FILE)); }

std::vector<std::vector<std::string>> query_rows(const std::string& database, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* connection = nullptr;
    // Opening read-only makes a missing database a failure; a plain open would create an empty
    // one.
    if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(connection);
        ADD_FAILURE() << "cannot open " << database;
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(connection);
        sqlite3_close(connection);
        return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const auto* text = sqlite3_column_text(statement, i);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return rows;
}

// Sorting makes the result independent of the order in which rows were inserted. It is text order,
// so user 10 comes before user 2 of the same feed. The column order here has to match Host::row.
std::vector<std::string> consumption_rows(const std::string& database) {
    std::vector<std::string> lines;
    for (const auto& row : query_rows(database,
                                      "SELECT feed_name, user_id, date, hls, ndvr, ws FROM trafficConsumption")) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A default is skipped when the caller gives that name, so no variable is listed twice. Others of
// the test run, such as HOME, do not reach the child.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& environment) {
    std::vector<std::string> env_text;
    if (!environment.count("PATH")) env_text.push_back("PATH=/usr/bin:/bin");
    // Sanitizer settings of the test run reach the child too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name); value && !environment.count(name)) {
            env_text.push_back(std::string(name) + "=" + value);
        }
    }
    for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
    return env_text;
}

Child start(const std::vector<std::string>& argv_text, const std::map<std::string, std::string>& environment,
            const std::string& working_directory) {
    std::vector<std::string> env_text = child_environment(environment);
    std::vector<std::string> args = argv_text;
    std::vector<char*> argv, envp;
    // These pointers lead into the strings of `args` and `env_text`, so neither vector may change
    // before the spawn.
    for (auto& text : args) argv.push_back(text.data());
    for (auto& text : env_text) envp.push_back(text.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec keeps the pipe out of other children. One that inherited the write end would
    // hold it open, and the reader would not see the end of output when this child exits.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Standard output into memory: read after the end, so that neither
    // stream can fill up while the other is read.
    const int output = ::memfd_create("standard-output", MFD_CLOEXEC);
    if (output < 0) throw std::runtime_error("memfd_create failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on the standard descriptors do not carry close-on-exec, so these survive into
    // the program while the originals close.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The change of directory takes place in the child before the exec, so a relative argv[0] is
    // looked up from there.
    if (!working_directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    Child child;
    // Taken before the spawn, so the deadline and the measured seconds include starting up.
    child.started = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // posix_spawn returns the error number itself. The parent's write end is closed in either
    // case, since read_output reaches the end only when no writer is left.
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        ::close(output);
        throw std::runtime_error("cannot start " + args[0]);
    }
    // From here the Child carries both descriptors, and finish closes them.
    child.standard_error = pipe_fds[0];
    child.standard_output = output;
    return child;
}

namespace {

// Reads until the end of the output (true) or until `until` (false).
bool read_output(Child& child, std::chrono::steady_clock::time_point until) {
    char block[65536];
    for (;;) {
        // Worked out anew in each round, so interruptions do not lengthen the wait. Rounding up
        // turns 0.4 ms left into a wait of 1 ms instead of none.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{child.standard_error, POLLIN, 0};
        // A negative timeout would make poll wait forever, hence the floor of 0. With the time
        // already past, output that is ready is still read.
        const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        // poll also returns when the writer has gone with nothing left to read; read then gives 0,
        // which is the end.
        const ssize_t got = ::read(child.standard_error, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
        child.captured.append(block, static_cast<std::size_t>(got));
    }
}

}  // namespace

void drain_until(Child& child, std::chrono::steady_clock::time_point until) {
    if (child.standard_error >= 0 && read_output(child, until)) {
        ::close(child.standard_error);
        // The -1 tells later calls that the end was reached, so they neither read nor close again.
        child.standard_error = -1;
    }
}

// To be called once per Child, because the process can be reaped just once. The pipe is read to
// its end before waiting: a child blocked on a full pipe would never exit.
Finished finish(Child& child, std::chrono::milliseconds deadline) {
    Finished result;
    // The deadline counts from the start of the child, not from this call, so time spent in
    // drain_until uses it up.
    if (child.standard_error >= 0 && !read_output(child, child.started + deadline)) {
        result.timed_out = true;
        ::kill(child.pid, SIGKILL);
    }
    result.standard_error = std::move(child.captured);
    if (child.standard_error >= 0) ::close(child.standard_error);
    child.standard_error = -1;
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and gives its own resource usage in one step; on Linux ru_maxrss is in
    // KiB.
    while (::wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - child.started).count();
    result.max_rss_kib = usage.ru_maxrss;
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        // A child killed at the deadline by SIGKILL, signal 9, gets 137.
        result.status = 128 + result.signal;
    } else {
        result.status = WEXITSTATUS(status);
    }
    char block[65536];
    // The child's standard output shares its file offset with this descriptor, so after the
    // child's writes a plain read would start at the end. pread takes the offset from what has
    // been collected so far, starting at 0.
    for (ssize_t got; (got = ::pread(child.standard_output, block, sizeof block,
                                     static_cast<off_t>(result.standard_output.size()))) > 0;) {
        result.standard_output.append(block, static_cast<std::size_t>(got));
    }
    ::close(child.standard_output);
    child.standard_output = -1;
    std::istringstream lines(result.standard_error);
    for (std::string line; std::getline(lines, line);) {
        // A line of 30 characters keeps its last 4; one of 26 or fewer is kept whole.
        result.messages.push_back(line.size() > 26 ? line.substr(26) : line);
    }
    return result;
}

Child start_job(const std::map<std::string, std::string>& environment, const std::vector<std::string>& arguments,
                const std::string& working_directory) {
    std::vector<std::string> argv{SEGMENT_ACCOUNTING_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return start(argv, environment, working_directory);
}


RunResult run_binary(const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment,
                     const std::string& working_directory) {
    Child child = start_job(environment, arguments, working_directory);
    return finish(child);
}

// Two snapshots can be compared to show that a run changed nothing, as names, contents and link
// targets are all in the map.
std::map<std::string, std::string> directory_snapshot(const std::string& directory) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        const std::string name = std::filesystem::relative(entry.path(), directory).string();
        // Links are tested first because is_directory follows them: a link to a directory would
        // look like one, and a dangling link would make read_file throw.
        if (entry.is_symlink()) {
            files[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            files[name] = "<directory>";
        } else {
            files[name] = read_file(entry.path().string());
        }
    }
    return files;
}

// The clock is read at the call, so a row built after midnight UTC carries the new date even if
// the run came before.
std::string utc_today() {
    const std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

std::string text_line(const std::string& time, const std::string& request, std::uint64_t bytes) {
    return "127.0.0.1 - - [" + time + "] \"" + request + "\" 200 " + std::to_string(bytes) + " \"-\" \"Mozilla/5.0\"";
}

// `bytes` and `extra` go in unquoted and unescaped, so malformed values can be tested too. A
// non-empty `extra` has to bring its own leading comma.
std::string json_line(const std::string& time, const std::string& request, const std::string& bytes,
                      const std::string& extra) {
    return "{\"time_local\":\"" + time + "\",\"request\":\"" + request + "\",\"body_bytes_sent\":" + bytes + extra + "}";
}

std::string json_line(const std::string& time, const std::string& request, std::uint64_t bytes) {
    return json_line(time, request, "\"" + std::to_string(bytes) + "\"");
}

// The members are initialised before this body runs, so the directory and the path exist by now.
Host::Host() { make_database(db); }

std::map<std::string, std::string> Host::environment(bool json) const {
    std::map<std::string, std::string> env{{"ACCESS_LOG_PATH", log}, {"LAST_RUN_TIME_PATH", checkpoint}, {"QUIMRA_DB_PATH", db}};
    // For text logs the variable is left out altogether, not set to "false".
    if (json) env["JSON_LOGS"] = "true";
    return env;
}

// The files stay between calls, so a second run sees the checkpoint and database the first one
// left.
RunResult Host::run(bool json, const std::vector<std::string>& arguments) const {
    return run_binary(arguments, environment(json));
}

// `ndvr` is compared as text, so it must be spelled as SQLite prints a real number: "1.0", not
// "1".
std::string Host::row(const std::string& feed, const std::string& user, const std::string& ndvr) const {
    return feed + "|" + user + "|" + utc_today() + "|0.0|" + ndvr + "|0.0";
}

}  // namespace test_support
