// Stands for the host's other component: writes the consumption table in
// short transactions while the job runs.
//
//   db_writer DATABASE DATE MAX_SECONDS
//
// Each transaction adds 1.0 to the ndvr of the row ('shared.stream', '1',
// DATE), the row the job also adds to, and inserts one row of its own for
// feed 'writer.stream'; it holds the write lock for about 2 ms, then pauses
// 3 ms. It stops on SIGTERM or after MAX_SECONDS, and prints on standard error
// "commits C increments I": C transactions committed, I of which found the
// shared row. Any SQLite failure ends it with status 1.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

int fail(sqlite3* connection, const char* what) {
    std::fprintf(stderr, "db_writer: %s: %s\n", what, sqlite3_errmsg(connection));
    sqlite3_close(connection);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: db_writer DATABASE DATE MAX_SECONDS\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigaction(SIGTERM, &action, nullptr);

    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(argv[1], &connection, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        return fail(connection, "open");
    }
    sqlite3_busy_timeout(connection, 5000);
    const std::string date = argv[2];
    const std::string update =
        "UPDATE trafficConsumption SET ndvr = ndvr + 1.0 WHERE feed_name = 'shared.stream' AND user_id = '1' "
        "AND date = '" + date + "'";
    const std::string insert =
        "INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) VALUES "
        "('writer.stream', 'w', '" + date + "', 0, 1.0, 0)";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    long commits = 0, increments = 0;
    while (!stop_requested && std::chrono::steady_clock::now() < end) {
        if (sqlite3_exec(connection, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return fail(connection, "begin");
        }
        if (sqlite3_exec(connection, update.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return fail(connection, "update");
        }
        const int changed = sqlite3_changes(connection);
        if (sqlite3_exec(connection, insert.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return fail(connection, "insert");
        }
        ::usleep(2000);
        if (sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return fail(connection, "commit");
        }
        ++commits;
        increments += changed;
        ::usleep(3000);
    }
    sqlite3_close(connection);
    std::fprintf(stderr, "commits %ld increments %ld\n", commits, increments);
    return 0;
}
