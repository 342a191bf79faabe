/*
 * Reads one row's ndvr by rowid, so that a value found later can be compared with the one a write
 * left. read_witness opens a connection of its own and hands it to read_ndvr, which works equally
 * on a connection already inside a transaction.
 */
#include "accounting/commit_witness.hpp"

#include <cmath>
#include <string>

#include "accounting/bulk_plan.hpp"
#include "accounting/connection.hpp"
#include "accounting/table_check.hpp"

namespace accounting {

std::optional<DatabaseError> read_ndvr(sqlite3* connection, const WitnessRow& row, std::optional<double>& ndvr) {
    // The name comes from a file: only SQLite's own names of the rowid go into the statement.
    if (row.rowid_name != "rowid" && row.rowid_name != "_rowid_" && row.rowid_name != "oid") {
        return content_error("'" + row.rowid_name + "' is not a name of the rowid");
    }
    Statement select;
    if (!prepare(connection, select, "SELECT ndvr FROM trafficConsumption WHERE " + row.rowid_name + " = ?1") ||
        sqlite3_bind_int64(select.get(), 1, row.rowid) != SQLITE_OK) {
        return sqlite_error(connection);
    }
    // Emptied before the step, so that a missing row leaves none and not the caller's old value;
    // SQLITE_DONE is therefore no error.
    ndvr.reset();
    const int status = sqlite3_step(select.get());
    if (status == SQLITE_ROW) {
        ndvr = stored_total(select.get(), 0).value_or(std::nan(""));
    } else if (status != SQLITE_DONE) {
        return sqlite_error(connection);
    }
    return std::nullopt;
}

WitnessRead read_witness(const std::string& database_path, const WitnessRow& witness, bool read_only) {
    WitnessRead read;
    Connection connection;
    const bool opened = read_only ? open_read_only(database_path, connection) : open_existing(database_path, connection);
    if (opened) {
        sqlite3_busy_timeout(connection.get(), BUSY_TIMEOUT_MS);
        read.error = read_ndvr(connection.get(), witness, read.ndvr);
    } else {
        read.error = sqlite_error(connection.get());
    }
    // Failures of both branches get their path here, since sqlite_error and content_error leave it
    // empty.
    if (read.error) read.error->path = database_path;
    return read;
}

}  // namespace accounting
