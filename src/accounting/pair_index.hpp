// The pairs of a write found by their text, for matching the rows that a
// scan of the table returns, where the table compares keys as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "accounting/accounting.hpp"

namespace accounting {

struct PairIndex {
    const std::vector<BandwidthPair>* pairs = nullptr;
    std::uint64_t key = 0;                // the hash's secret: clients choose the names
    std::vector<std::uint32_t> slots{};   // open addressing: pair number + 1; 0 is free
    bool repeated = false;                // two pairs have the same texts; only the first is found
};

// The pairs [first, end).
PairIndex index_pairs(const std::vector<BandwidthPair>& pairs, std::size_t first, std::size_t end);
// The number of the pair whose texts these are, or -1.
std::int64_t find_pair(const PairIndex& index, std::string_view feed_name, std::string_view user_id);

}  // namespace accounting
