// The run's pairs added to the table in bulk, inside the caller's transaction.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <vector>

#include "accounting/accounting.hpp"

namespace accounting {

// Leaves the table row for row and rowid for rowid as one SELECT and then
// one UPDATE or INSERT per pair, in pair order, would, the clock read once
// per pair. On failure the caller rolls the transaction back.
[[nodiscard]] std::optional<DatabaseError> write_in_bulk(sqlite3* connection, const std::vector<BandwidthPair>& pairs,
                                                         const DateSource& today);

}  // namespace accounting
