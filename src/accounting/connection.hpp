// The database stage's own connection: owners for SQLite's handles, and the
// few calls every part of the stage makes through them.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "accounting/accounting.hpp"

namespace accounting {

// How long a run waits for another writer's lock.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// Owners of SQLite's handles; they cannot be copied. Closing a connection
// rolls back any transaction left open.
struct CloseConnection {
    void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Opens an existing database for reading and writing. On failure the
// connection, when SQLite made one, holds the reason.
[[nodiscard]] bool open_existing(const std::string& path, Connection& connection);
// Statements are prepared when first needed, so that the writes a run does
// not call for cannot fail it: a table without ndvr fails only a run that
// finds or adds a row. False when SQLite refuses the text; a statement
// already prepared stays.
[[nodiscard]] bool prepare(sqlite3* connection, Statement& statement, const std::string& sql);

// SQLite's own account of the connection's last failure. The path is the
// caller's to add.
DatabaseError sqlite_error(sqlite3* connection);
// What the table holds and the job cannot work with.
DatabaseError content_error(std::string description);

[[nodiscard]] bool execute(sqlite3* connection, const std::string& sql);
// The text stays the caller's until the statement is reset.
[[nodiscard]] bool bind_text(sqlite3_stmt* statement, int index, std::string_view text);
// Steps a statement that returns no row, and resets it.
[[nodiscard]] bool run_to_end(sqlite3_stmt* statement);

}  // namespace accounting
