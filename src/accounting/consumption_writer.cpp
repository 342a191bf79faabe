#include "accounting/accounting.hpp"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>

namespace accounting {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;
// SQLite's page cache for the job's connection: a few MiB plus a little per
// pair, so that the run's memory still grows only with its pairs.
constexpr std::size_t CACHE_BASE_KIB = 4 << 10;
constexpr std::size_t CACHE_BYTES_PER_PAIR = 48;
constexpr std::size_t CACHE_MAX_KIB = 64 << 10;

constexpr const char* SELECT_ROW =
    "SELECT * FROM trafficConsumption WHERE feed_name = ? AND user_id = ? AND date = ?";
constexpr const char* UPDATE_ROW =
    "UPDATE trafficConsumption SET ndvr = ?, date = ? WHERE feed_name = ? AND user_id = ? AND date = ?";
constexpr const char* INSERT_ROW =
    "INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) VALUES (?, ?, ?, ?, ?, ?)";

// Held for the whole of the database work of a run.
std::mutex db_lock;

// Failures inside the database work, told apart by where they come from.
struct DatabaseFailure {
    std::string detail;
};

DatabaseFailure sqlite_failure(sqlite3* connection) {
    return {std::string("SQLite error occurred: ") + sqlite3_errmsg(connection)};
}

DatabaseFailure other_failure(const std::string& description) {
    return {"An error occurred: " + description};
}

struct Connection {
    sqlite3* handle = nullptr;
    ~Connection() { sqlite3_close_v2(handle); }
};

struct Statement {
    sqlite3_stmt* handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

// Statements are prepared when first needed, so that a run sends only the
// statements its pairs call for, and then reused for every pair.
bool prepare(sqlite3* connection, Statement& statement, const char* sql) {
    return statement.handle != nullptr ||
           sqlite3_prepare_v3(connection, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement.handle, nullptr) ==
               SQLITE_OK;
}

bool bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) ==
           SQLITE_OK;
}

bool run_to_end(sqlite3_stmt* statement) {
    const int status = sqlite3_step(statement);
    sqlite3_reset(statement);
    return status == SQLITE_DONE;
}

// Column positions belong to the component that made the table; the total is
// found by its name.
int ndvr_column(sqlite3_stmt* select) {
    const int columns = sqlite3_column_count(select);
    for (int i = 0; i < columns; ++i) {
        if (strcasecmp(sqlite3_column_name(select, i), "ndvr") == 0) return i;
    }
    return -1;
}

struct Writer {
    sqlite3* connection;
    Statement select, update, insert;

    std::optional<DatabaseFailure> write_pair(const BandwidthPair& pair, const std::string& date) {
        const double amount = round_to_five_decimals(pair.bytes);
        sqlite3_stmt* const s = select.handle;
        if (!bind_text(s, 1, pair.feed_name) || !bind_text(s, 2, pair.user_id) || !bind_text(s, 3, date)) {
            return sqlite_failure(connection);
        }
        const int status = sqlite3_step(s);
        if (status == SQLITE_ROW) {
            const int column = ndvr_column(s);
            if (column < 0) {
                sqlite3_reset(s);
                return other_failure("table trafficConsumption has no column ndvr");
            }
            const int type = sqlite3_column_type(s, column);
            if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
                sqlite3_reset(s);
                return other_failure("the ndvr of the row for feed '" + std::string(pair.feed_name) + "', user '" +
                                     std::string(pair.user_id) + "' and date " + date + " is not a number");
            }
            const double total = sqlite3_column_double(s, column) + amount;
            sqlite3_reset(s);
            if (!prepare(connection, update, UPDATE_ROW)) return sqlite_failure(connection);
            sqlite3_stmt* const u = update.handle;
            if (sqlite3_bind_double(u, 1, total) != SQLITE_OK || !bind_text(u, 2, date) ||
                !bind_text(u, 3, pair.feed_name) || !bind_text(u, 4, pair.user_id) || !bind_text(u, 5, date) ||
                !run_to_end(u)) {
                return sqlite_failure(connection);
            }
            return std::nullopt;
        }
        sqlite3_reset(s);
        if (status != SQLITE_DONE) return sqlite_failure(connection);
        if (!prepare(connection, insert, INSERT_ROW)) return sqlite_failure(connection);
        sqlite3_stmt* const i = insert.handle;
        if (!bind_text(i, 1, pair.feed_name) || !bind_text(i, 2, pair.user_id) || !bind_text(i, 3, date) ||
            sqlite3_bind_double(i, 4, 0.0) != SQLITE_OK || sqlite3_bind_double(i, 5, amount) != SQLITE_OK ||
            sqlite3_bind_double(i, 6, 0.0) != SQLITE_OK || !run_to_end(i)) {
            return sqlite_failure(connection);
        }
        return std::nullopt;
    }
};

std::optional<DatabaseFailure> write_all(sqlite3* connection, const std::vector<BandwidthPair>& pairs,
                                         const DateSource& today) {
    // With rows to write, take the write lock at the start so that the busy
    // timeout covers it: a deferred transaction that reads first may be
    // refused the write lock at once when another connection holds it.
    // With nothing to write the deferred form touches no table and no lock.
    const char* begin = pairs.empty() ? "BEGIN TRANSACTION" : "BEGIN IMMEDIATE TRANSACTION";
    if (sqlite3_exec(connection, begin, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return sqlite_failure(connection);
    }
    if (!pairs.empty()) {
        // A run looks up and changes rows all over a large table and its
        // index; with SQLite's default 2 MB cache it reads and spills the same
        // pages again and again. The cache is this connection's own. Set once
        // the lock is held, since the pragma reads the schema and would wait
        // for the lock a second time; a failure only costs speed.
        const std::size_t kib =
            std::min(CACHE_MAX_KIB, CACHE_BASE_KIB + pairs.size() * CACHE_BYTES_PER_PAIR / 1024);
        const std::string cache_size = "PRAGMA cache_size = -" + std::to_string(kib);
        sqlite3_exec(connection, cache_size.c_str(), nullptr, nullptr, nullptr);
    }
    Writer writer{connection, {}, {}, {}};
    if (!pairs.empty() && !prepare(connection, writer.select, SELECT_ROW)) return sqlite_failure(connection);
    for (const BandwidthPair& pair : pairs) {
        if (auto failure = writer.write_pair(pair, today())) return failure;
    }
    if (sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return sqlite_failure(connection);
    }
    return std::nullopt;
}

}  // namespace

std::string utc_date_today() {
    // Asked once per pair: hundreds of thousands of times within a second or two.
    thread_local std::time_t last_second = -1;
    thread_local char text[16];
    const std::time_t now = std::time(nullptr);
    if (now != last_second) {
        std::tm utc;
        gmtime_r(&now, &utc);
        std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
        last_second = now;
    }
    return text;
}

WriteOutcome push_to_DB(const std::string& database_path, const std::vector<BandwidthPair>& pairs,
                        const DateSource& today) {
    const std::lock_guard<std::mutex> hold(db_lock);
    Connection connection;
    // The file must exist already: it belongs to another component.
    if (sqlite3_open_v2(database_path.c_str(), &connection.handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        return {sqlite_failure(connection.handle).detail};
    }
    sqlite3_busy_timeout(connection.handle, BUSY_TIMEOUT_MS);
    std::optional<DatabaseFailure> failure = write_all(connection.handle, pairs, today);
    if (!failure) return {};
    if (sqlite3_get_autocommit(connection.handle) == 0) {
        sqlite3_exec(connection.handle, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return {failure->detail};
}

}  // namespace accounting
