// The run's pairs added to the table in bulk, inside the caller's transaction.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <vector>

#include "accounting/accounting.hpp"

namespace accounting {

// Leaves the table row for row and rowid for rowid as one SELECT and then
// one UPDATE or INSERT per pair, in pair order, would, the clock read once
// per pair. On failure the caller rolls the transaction back. `witnesses`
// receives a few rows of the first writes as they were before them (their
// `after` left for the caller to read).
[[nodiscard]] std::optional<DatabaseError> write_in_bulk(sqlite3* connection, const std::vector<BandwidthPair>& pairs,
                                                         const DateSource& today, std::vector<WitnessRow>& witnesses);

// A row's ndvr as the writer reads it: a number, or a text that is a plain
// decimal number; none for anything else.
std::optional<double> stored_total(sqlite3_stmt* row, int column);

}  // namespace accounting
