#include "accounting/connection.hpp"

#include <utility>

namespace accounting {

bool open_existing(const std::string& path, Connection& connection) {
    sqlite3* handle = nullptr;
    // The connection lives on one thread: no mutex need guard its calls,
    // which the stage makes a few for every pair.
    const int status = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    connection.reset(handle);
    return status == SQLITE_OK;
}

bool prepare(sqlite3* connection, Statement& statement, const std::string& sql) {
    if (statement) return true;
    sqlite3_stmt* handle = nullptr;
    const int status = sqlite3_prepare_v3(connection, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &handle, nullptr);
    statement.reset(handle);
    return status == SQLITE_OK;
}

DatabaseError sqlite_error(sqlite3* connection) {
    // A connection that could not even be allocated has no handle; SQLite
    // then names the cause itself.
    return {.kind = DatabaseError::Kind::sqlite,
            .code = connection ? sqlite3_extended_errcode(connection) : SQLITE_NOMEM,
            .system_errno = connection ? sqlite3_system_errno(connection) : 0,
            .path = {},
            .message = sqlite3_errmsg(connection)};
}

DatabaseError content_error(std::string description) {
    return {.kind = DatabaseError::Kind::content, .code = 0, .system_errno = 0, .path = {}, .message = std::move(description)};
}

bool execute(sqlite3* connection, const std::string& sql) {
    return sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    // SQLite reads the caller's bytes in place, and a view with a null data pointer binds NULL,
    // not an empty text.
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) == SQLITE_OK;
}

bool run_to_end(sqlite3_stmt* statement) {
    const int status = sqlite3_step(statement);
    // Resetting makes the statement ready for its next run and keeps its bindings.
    sqlite3_reset(statement);
    return status == SQLITE_DONE;
}

}  // namespace accounting
