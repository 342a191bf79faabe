// The tables behind OrgStreamBandwidth; only the sums' own files use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounting/accounting.hpp"

namespace accounting {

// A busy day has a few thousand users and feeds but hundreds of thousands of
// pairs, met in random order: user ids and feed names are stored once each
// and numbered, and a pair is two numbers, so that a record costs one cache
// miss in a table of 24-byte slots and memory stays near 50 bytes a pair.
// The keys of the tables' hash, drawn from a seed that each run picks at
// random: clients choose user ids and feed names, and with a hash known in
// advance they could choose thousands that share one slot, so that every
// lookup walks them all.
struct HashKeys {
    std::uint64_t names[3] = {};
    std::uint64_t pairs = 0;
};
HashKeys hash_keys(std::uint64_t seed);

struct NameTable {
    std::string text{};                   // every name followed by `suffix`, one after the other
    std::vector<std::uint64_t> starts{};  // name i and its suffix are text[starts[i], starts[i + 1])
    std::vector<std::uint64_t> slots{};   // open addressing: hash tag << 32 | (name number + 1); 0 is free
    std::string_view suffix{};            // stored after each name, so the stored form needs no copy
};
// The pairs' table is looked up at random: on 2 MiB pages a lookup rarely
// misses the TLB, whose misses cost more than the cache miss itself on a
// virtual machine. Smaller blocks come from the usual allocator.
void* allocate_table(std::size_t bytes);
void free_table(void* table, std::size_t bytes) noexcept;
template <class T>
struct TableAllocator {
    using value_type = T;
    TableAllocator() = default;
    template <class U>
    TableAllocator(const TableAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_table(n * sizeof(T))); }
    void deallocate(T* table, std::size_t n) noexcept { free_table(table, n * sizeof(T)); }
    friend bool operator==(const TableAllocator&, const TableAllocator&) { return true; }
};

struct PairSlot {
    std::uint32_t user = 0;           // name number + 1; 0: a free slot
    std::uint32_t feed = 0;           // name number + 1
    std::uint64_t latest_record = 0;  // number of the pair's latest record, counted from the log's start
    std::uint64_t bytes = 0;          // the sum modulo 2^64; what is past it is in `carries`
};
struct SumTables {
    HashKeys keys = hash_keys(0);  // see seed_sums
    NameTable users;
    NameTable feeds{.suffix = ".stream"};
    std::vector<PairSlot, TableAllocator<PairSlot>> pairs;  // open addressing, a power of two long
    std::size_t pair_count = 0;
    std::unordered_map<std::uint64_t, std::uint64_t> carries;  // user << 32 | feed: sum >> 64
    std::uint64_t records_seen = 0;  // records seen, accounted or not
    // The latest record waits here while its slot is fetched into the cache
    // and the next line is parsed: the table is far larger than the caches.
    PairSlot waiting;  // user 0: none; `bytes` holds the record's own bytes
};

}  // namespace accounting
