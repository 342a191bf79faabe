// Whether the database holds the table a run writes, checked without
// writing or creating any file: what a dry run does instead of the writes.
#pragma once

#include <optional>
#include <string>

#include "accounting/accounting.hpp"
#include "accounting/connection.hpp"

namespace accounting {

// The columns a run reads, updates and inserts, by name.
inline constexpr const char* CONSUMPTION_COLUMNS[] = {"feed_name", "user_id", "date", "hls", "ndvr", "ws"};

// Opens the database without writing or creating any file. On failure the
// connection, when SQLite made one, holds the reason.
[[nodiscard]] bool open_read_only(const std::string& database_path, Connection& connection);

// Nothing when trafficConsumption is there with every column above; otherwise
// what is wrong, in the words a run's failure would use.
[[nodiscard]] std::optional<DatabaseError> check_consumption_table(const std::string& database_path);

}  // namespace accounting
