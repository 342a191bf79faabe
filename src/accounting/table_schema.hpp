// What the database stage learns of trafficConsumption before it writes:
// how the table compares keys, and how its rows are addressed.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "accounting/accounting.hpp"

namespace accounting {

struct TableShape {
    // Declarations of the key table's feed and user columns, so that they
    // compare as the table's own columns do (affinity and collation).
    std::string feed_key;
    std::string user_key;
    // A name of the rowid that no column of the table shadows.
    std::string rowid;
};

// The names of trafficConsumption's columns, the hidden and generated ones
// too when asked; none when SQLite cannot tell, the failure then on the
// connection. No table gives no names.
[[nodiscard]] std::optional<std::vector<std::string>> column_names(sqlite3* connection, bool hidden_too);

// Fails in SQLite's words when the table or a key column is missing, and
// loudly when every name of the rowid is taken by a column.
[[nodiscard]] std::optional<DatabaseError> probe_table(sqlite3* connection, TableShape& shape);
// Whether the rowid is an INTEGER PRIMARY KEY with AUTOINCREMENT, which
// never hands out a rowid again. False when SQLite cannot tell.
[[nodiscard]] bool autoincrements(sqlite3* connection, const TableShape& shape, bool& autoincrement);

}  // namespace accounting
