// Whether the database holds the table a run writes, checked without
// writing or creating any file: what a dry run does instead of the writes.
#pragma once

#include <string>

namespace accounting {

// The columns a run reads, updates and inserts, by name.
inline constexpr const char* CONSUMPTION_COLUMNS[] = {"feed_name", "user_id", "date", "hls", "ndvr", "ws"};

// Empty when trafficConsumption is there with every column above; otherwise
// what is wrong, as SQLite or the job puts it ("SQLite error occurred: no
// such table: trafficConsumption").
std::string check_consumption_table(const std::string& database_path);

}  // namespace accounting
