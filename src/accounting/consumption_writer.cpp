#include <sqlite3.h>

#include <algorithm>
#include <ctime>

#include "accounting/accounting.hpp"
#include "accounting/bulk_plan.hpp"
#include "accounting/commit_witness.hpp"
#include "accounting/connection.hpp"

namespace accounting {
namespace {

// SQLite's page cache for the job's connection: a few MiB plus a little per
// pair, so that the run's memory still grows only with its pairs. The
// stage reads and writes pages mostly in order, and its temporary tables
// take their own share of the pairs' budget.
constexpr std::size_t CACHE_BASE_KIB = 4 << 10;
constexpr std::size_t CACHE_BYTES_PER_PAIR = 32;
constexpr std::size_t CACHE_MAX_KIB = 64 << 10;

// The witness of the commit: of the rows the first writes touched, one
// whose ndvr the transaction changes, an updated row before a new one (a
// new row's rowid could be handed out again if this transaction rolled
// back). None when no such row is found.
std::optional<DatabaseError> choose_witness(sqlite3* connection, std::vector<WitnessRow>& candidates,
                                            std::optional<WitnessRow>& witness) {
    std::stable_partition(candidates.begin(), candidates.end(), [](const WitnessRow& row) { return row.before.has_value(); });
    for (WitnessRow& row : candidates) {
        std::optional<double> now;
        if (auto failure = read_ndvr(connection, row, now)) return failure;
        if (!now || (row.before && *row.before == *now)) continue;
        row.after = *now;
        witness = row;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<DatabaseError> write_all(sqlite3* connection, const std::vector<BandwidthPair>& pairs,
                                       const DateSource& today, const CommitHooks& hooks) {
    // With rows to write, take the write lock at the start so that the busy
    // timeout covers it: a deferred transaction that reads first may be
    // refused the write lock at once when another connection holds it.
    // With nothing to write the deferred form touches no table and no lock.
    std::vector<WitnessRow> candidates;
    std::optional<WitnessRow> witness;
    if (!execute(connection, pairs.empty() ? "BEGIN TRANSACTION" : "BEGIN IMMEDIATE TRANSACTION")) {
        return sqlite_error(connection);
    }
    if (!pairs.empty()) {
        // The cache is this connection's own. Set once the lock is held,
        // since the pragma reads the schema and would wait for the lock a
        // second time; a failure only costs speed.
        const std::size_t kib = std::min(CACHE_MAX_KIB, CACHE_BASE_KIB + pairs.size() * CACHE_BYTES_PER_PAIR / 1024);
        static_cast<void>(execute(connection, "PRAGMA cache_size = -" + std::to_string(kib)));
        if (auto failure = write_in_bulk(connection, pairs, today, candidates)) return failure;
        if (auto failure = choose_witness(connection, candidates, witness)) return failure;
    }
    if (hooks.before_commit && !hooks.before_commit(witness)) {
        return DatabaseError{.kind = DatabaseError::Kind::stopped, .code = 0, .system_errno = 0, .path = {},
                             .message = "the record of the commit could not be written"};
    }
    if (!execute(connection, "COMMIT")) return sqlite_error(connection);
    if (hooks.after_commit) hooks.after_commit();
    return std::nullopt;
}

std::optional<DatabaseError> open_and_write(const std::string& database_path, const std::vector<BandwidthPair>& pairs,
                                            const DateSource& today, const CommitHooks& hooks) {
    Connection connection;
    // The file must exist already: it belongs to another component.
    if (!open_existing(database_path, connection)) return sqlite_error(connection.get());
    sqlite3_busy_timeout(connection.get(), BUSY_TIMEOUT_MS);
    // The run's own tables of pairs and rows stay in this process's memory,
    // never in the database file or a file beside it.
    if (!execute(connection.get(), "PRAGMA temp_store = MEMORY")) return sqlite_error(connection.get());
    // The run puts its checkpoint in place once the COMMIT returns, so the
    // commit must be on the disk by then, in rollback mode the journal's
    // removal included: EXTRA syncs its directory too. A lost removal would
    // roll the transaction back at the next open, after the checkpoint moved
    // on. In WAL mode EXTRA syncs the log at every commit, as FULL does.
    // With nothing to write the commit changes nothing, and the pragma,
    // which reads the file's header, is left out.
    if (!pairs.empty() && !execute(connection.get(), "PRAGMA synchronous = EXTRA")) {
        return sqlite_error(connection.get());
    }
    std::optional<DatabaseError> failure = write_all(connection.get(), pairs, today, hooks);
    if (failure && sqlite3_get_autocommit(connection.get()) == 0) {
        static_cast<void>(execute(connection.get(), "ROLLBACK"));
    }
    return failure;
}

}  // namespace

std::string describe(const DatabaseError& error) {
    return (error.kind == DatabaseError::Kind::sqlite ? "SQLite error occurred: " : "An error occurred: ") +
           error.message;
}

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

std::optional<DatabaseError> push_to_DB(const std::string& database_path, const std::vector<BandwidthPair>& pairs,
                                        const DateSource& today, const CommitHooks& hooks) {
    std::optional<DatabaseError> failure = open_and_write(database_path, pairs, today, hooks);
    if (failure) failure->path = database_path;
    return failure;
}

}  // namespace accounting
