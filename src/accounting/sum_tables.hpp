// The tables behind OrgStreamBandwidth and PartSums; only the sums' own
// files use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "accounting/accounting.hpp"

namespace accounting {

// The keys of the tables' hash, drawn from a seed that each run picks at
// random: clients choose user ids and feed names, and with a hash known in
// advance they could choose thousands that share one slot, so that every
// lookup walks them all.
struct HashKeys {
    std::uint64_t names[3] = {};
    std::uint64_t pairs[3] = {};
};
HashKeys hash_keys(std::uint64_t seed);

// The pairs' tables are looked up at random: on 2 MiB pages a lookup rarely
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

// Feed names, stored once each with ".stream" after them and numbered from
// 1 in the order met. The text lives in blocks that never move, so that the
// parts' caches may keep views of it while other parts add names.
struct FeedTable {
    std::vector<std::unique_ptr<char[]>> blocks;
    std::size_t block_left = 0;            // free bytes at the end of the last block
    std::vector<std::string_view> names;   // name n is names[n - 1], ".stream" included
    std::vector<std::uint64_t> slots;      // open addressing: hash tag << 32 | name number; 0 is free
};

// A user id is kept as the number its digits spell and their count, so
// that "0042" and "42" stay apart and a pair takes one probe, with no table
// of users. Ids have at most MAX_USER_ID_DIGITS digits: past that a request
// is billed to nobody (see add_request).
struct PairSlot {
    std::uint64_t user = 0;
    std::uint32_t feed = 0;           // feed number
    std::uint8_t digits = 0;          // the user id's length; 0: a free slot
    std::uint64_t latest_record = 0;  // where the pair's latest record stands (see SumTables)
    std::uint64_t bytes = 0;          // the sum modulo 2^64; what is past it is in `carries`
};
using PairKey = std::tuple<std::uint64_t, std::uint32_t, std::uint8_t>;
inline PairKey key_of(const PairSlot& slot) { return {slot.user, slot.feed, slot.digits}; }

// The pairs are held in shards, each with its own lock, chosen by the top
// bits of the pair's hash: parts on several threads add to the same sums, a
// batch of records at a time, and every pair is held once however many parts
// meet it.
inline constexpr unsigned SHARD_BITS = 6;
inline constexpr std::size_t SHARDS = std::size_t{1} << SHARD_BITS;
struct alignas(64) Shard {
    std::mutex lock;
    std::vector<PairSlot, TableAllocator<PairSlot>> slots;  // open addressing, a power of two long
    std::size_t count = 0;
    std::map<PairKey, std::uint64_t> carries;  // sum >> 64, for the pairs past 2^64 bytes
};

// Records a part has counted and not yet added to the shards, a batch per
// shard; and the numbers of the feeds it met lately, so that it takes the
// feed table's lock only for a feed it has not seen. Each part's thread
// writes its own for every record: on cache lines of their own.
inline constexpr std::size_t BATCH = 32;
// The feed cache is looked up in sets of FEED_WAYS: a few hundred feeds in
// 1024 entries taken one way would leave dozens sharing an entry, each
// evicting the other and taking the lock on every other record.
inline constexpr std::size_t FEED_CACHE = 1024;
inline constexpr std::size_t FEED_WAYS = 4;
struct FeedCacheEntry {
    std::uint64_t hash = 0;
    std::string_view name{};  // without ".stream", a view of the feed table's text
    std::uint32_t number = 0; // 0: empty
};
struct alignas(64) PartTables {
    SumTables* sums = nullptr;
    OrgStreamBandwidth* owner = nullptr;  // whose counts the part's end adds to
    std::uint64_t unbilled_requests = 0;
    ByteCount unbilled_bytes = 0;
    std::uint64_t overlong_id_requests = 0;
    ByteCount overlong_id_bytes = 0;
    std::size_t index = 0;            // the part's place in the file
    std::uint64_t records_seen = 0;   // records seen, accounted or not
    std::array<std::uint8_t, SHARDS> waiting{};
    std::vector<PairSlot> batches = std::vector<PairSlot>(SHARDS * BATCH);
    std::vector<FeedCacheEntry> feeds = std::vector<FeedCacheEntry>(FEED_CACHE);
};

// Where a record stands: while parts are being read, the part's number and
// the record's number within the part; once the parts are put together
// (merge_sums), the record's number from the first file's start. Either
// orders the records as the log does.
inline constexpr unsigned PART_SHIFT = 44;

struct SumTables {
    HashKeys keys = hash_keys(0);  // see seed_sums
    // Every record reads the keys; the lock is written whenever a part
    // meets a feed its cache lacks: not on the keys' cache line.
    alignas(64) std::mutex feed_lock;
    FeedTable feeds;
    std::array<Shard, SHARDS> shards;
    std::vector<std::uint64_t> part_records;  // each part's records_seen, once it ended
    bool counted_from_start = false;          // positions are numbers from the start
    std::uint64_t records_seen = 0;           // when counted_from_start
    // The part that add_request(OrgStreamBandwidth&, ...) counts into.
    std::unique_ptr<PartTables> own_part;
    std::string user_text;                    // the ordered pairs' user ids
};

}  // namespace accounting
