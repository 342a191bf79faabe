/*
 * Finds a pair's position in a vector by its two texts, through a hash table with linear probing.
 * index_pairs draws a key and fills the slots from a range of the pairs; find_pair repeats the
 * same hash and walk. The index points at the caller's vector, which must outlive it with its
 * pairs unchanged.
 */
#include "accounting/pair_index.hpp"

#include <sys/random.h>

#include <bit>
#include <cassert>
#include <chrono>
#include <cstring>

namespace accounting {
namespace {

std::uint64_t folded_multiply(std::uint64_t a, std::uint64_t b) {
    const ByteCount product = static_cast<ByteCount>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Feed names and user ids come from clients: with a hash known in advance
// they could make every lookup walk all the pairs.
std::uint64_t text_hash(std::string_view text, std::uint64_t state, std::uint64_t key) {
    const char* p = text.data();
    std::size_t left = text.size();
    for (; left >= 8; p += 8, left -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        state = folded_multiply(state ^ word, key);
    }
    // At most seven bytes remain, padded with zeros; mixing in the length keeps "a" apart from "a"
    // followed by a zero byte.
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, left);
    return folded_multiply(state ^ tail ^ (std::uint64_t{text.size()} << 56), key);
}

std::uint64_t pair_hash(std::string_view feed_name, std::string_view user_id, std::uint64_t key) {
    // The low bit is set because a multiplier of zero would turn every hash into 0.
    return text_hash(user_id, text_hash(feed_name, key, key | 1), key | 1);
}

std::uint64_t random_key() {
    std::uint64_t key = 0;
    if (::getrandom(&key, sizeof key, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof key)) return key;
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
}

}  // namespace

PairIndex index_pairs(const std::vector<BandwidthPair>& pairs, std::size_t first, std::size_t end) {
    PairIndex index{&pairs, random_key(), {}};
    // At least two slots per pair leave empty ones, which end every walk: 100 pairs get 256 slots
    // and a mask of 255.
    index.slots.assign(std::bit_ceil(std::max<std::size_t>(16, (end - first) * 2)), 0);
    const std::size_t mask = index.slots.size() - 1;
    for (std::size_t i = first; i < end; ++i) {
        std::size_t at = pair_hash(pairs[i].feed_name, pairs[i].user_id, index.key) & mask;
        for (; index.slots[at] != 0; at = (at + 1) & mask) {
            const BandwidthPair& earlier = pairs[index.slots[at] - 1];
            index.repeated = index.repeated || (earlier.feed_name == pairs[i].feed_name && earlier.user_id == pairs[i].user_id);
        }
        // Stored as position plus one, since 0 marks an empty slot. A repeated pair lands behind
        // its first occurrence, so find_pair returns the earlier position.
        index.slots[at] = static_cast<std::uint32_t>(i + 1);
    }
    return index;
}

std::int64_t find_pair(const PairIndex& index, std::string_view feed_name, std::string_view user_id) {
    assert(std::has_single_bit(index.slots.size()));
    const std::size_t mask = index.slots.size() - 1;
    for (std::size_t at = pair_hash(feed_name, user_id, index.key) & mask;; at = (at + 1) & mask) {
        const std::uint32_t slot = index.slots[at];
        if (slot == 0) return -1;
        const BandwidthPair& pair = (*index.pairs)[slot - 1];
        if (pair.feed_name == feed_name && pair.user_id == user_id) return slot - 1;
    }
}

}  // namespace accounting
