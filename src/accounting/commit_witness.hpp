// Reading the row that witnesses a run's commit, inside the writing
// transaction and again at the next start.
#pragma once

#include <sqlite3.h>

#include <optional>

#include "accounting/accounting.hpp"

namespace accounting {

// The row's ndvr as a number; none when there is no such row, NaN when its
// ndvr is no number (so that it equals no witness value).
[[nodiscard]] std::optional<DatabaseError> read_ndvr(sqlite3* connection, const WitnessRow& row,
                                                     std::optional<double>& ndvr);

}  // namespace accounting
