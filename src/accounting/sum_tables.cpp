#include "accounting/sum_tables.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

namespace accounting {

constexpr std::size_t LARGE_PAGE = 2u << 20;
// Smaller tables come from the usual allocator. Larger ones are mapped and
// unmapped whole: a shard's table grows on whichever reading thread fills
// it, and the allocator would keep a freed table in that thread's arena,
// where nothing reuses it, until the run ends.
constexpr std::size_t MAPPED_TABLE = 16u << 10;

void* allocate_table(std::size_t bytes) {
    if (bytes < MAPPED_TABLE) return ::operator new(bytes);
    void* const table = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED) throw std::bad_alloc();
    // Only a hint: without transparent huge pages the table works the same.
    if (bytes >= LARGE_PAGE) ::madvise(table, bytes, MADV_HUGEPAGE);
    return table;
}

void free_table(void* table, std::size_t bytes) noexcept {
    if (bytes < MAPPED_TABLE) {
        ::operator delete(table);
    } else {
        ::munmap(table, bytes);
    }
}

namespace {

constexpr std::uint64_t MIX = 0x9E3779B97F4A7C15ull;

// The high and low halves of the full product, folded: every bit of either
// factor reaches the low bits.
std::uint64_t folded_multiply(std::uint64_t a, std::uint64_t b) {
    const ByteCount product = static_cast<ByteCount>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t split_mix(std::uint64_t& state) {
    std::uint64_t z = (state += MIX);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t read64(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

std::uint64_t read32(const char* p) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}

}  // namespace

HashKeys hash_keys(std::uint64_t seed) {
    HashKeys keys;
    for (std::uint64_t& key : keys.names) key = split_mix(seed);
    for (std::uint64_t& key : keys.pairs) key = split_mix(seed);
    return keys;
}

// Each pair of words enters one folded multiply with secret keys, the way
// hash tables that must stand up to chosen keys do it: without the keys, a
// client cannot tell which names share a slot. Names are short (user ids,
// feed names): up to 16 bytes take two multiplies.
namespace {

// Inlined into the tables' lookups, which run for every accounted record.
inline std::uint64_t keyed_hash(std::string_view name, const HashKeys& keys) {
    const char* p = name.data();
    const std::size_t size = name.size();
    std::uint64_t state = keys.names[0];
    std::uint64_t a = 0, b = 0;
    if (size <= 16) {
        if (size >= 4) {
            const std::size_t middle = (size >> 3) << 2;
            a = (read32(p) << 32) | read32(p + middle);
            b = (read32(p + size - 4) << 32) | read32(p + size - 4 - middle);
        } else if (size > 0) {
            a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
                (std::uint64_t{static_cast<unsigned char>(p[size >> 1])} << 8) | static_cast<unsigned char>(p[size - 1]);
        }
    } else {
        std::size_t left = size;
        for (; left > 16; p += 16, left -= 16) state = folded_multiply(read64(p) ^ keys.names[1], read64(p + 8) ^ state);
        a = read64(p + left - 16);
        b = read64(p + left - 8);
    }
    return folded_multiply(keys.names[1] ^ size, folded_multiply(a ^ keys.names[1], b ^ state) ^ keys.names[2]);
}

}  // namespace


namespace {

constexpr std::size_t FIRST_FEED_SLOTS = 256;
constexpr std::size_t FIRST_PAIR_SLOTS = 64;
constexpr std::size_t FEED_BLOCK = 64u << 10;
constexpr std::string_view STREAM = ".stream";
constexpr std::uint64_t TAG_MASK = 0xFFFFFFFF00000000ull;

// Names are a few bytes long: compared in two words that may overlap, the
// first and the last of the name, which beats both a call to memcmp and a
// loop over the bytes. Every accounted record compares two names.
bool same_name(std::string_view a, std::string_view b) {
    const std::size_t size = a.size();
    if (size != b.size()) return false;
    const char* const p = a.data();
    const char* const q = b.data();
    if (size >= 8) {
        for (std::size_t i = 0; i + 8 < size; i += 8) {
            if (read64(p + i) != read64(q + i)) return false;
        }
        return read64(p + size - 8) == read64(q + size - 8);
    }
    if (size >= 4) return ((read32(p) ^ read32(q)) | (read32(p + size - 4) ^ read32(q + size - 4))) == 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (p[i] != q[i]) return false;
    }
    return true;
}


// ---- Feeds ------------------------------------------------------------------

std::string_view stored_feed(const FeedTable& table, std::uint32_t number) { return table.names[number - 1]; }

std::string_view feed_of(const FeedTable& table, std::uint32_t number) {
    const std::string_view stored = stored_feed(table, number);
    return stored.substr(0, stored.size() - STREAM.size());
}

void place_feed(std::vector<std::uint64_t>& slots, std::uint64_t hash, std::uint32_t number) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = (hash & TAG_MASK) | number;
}

// The feed's number, storing it first when it is new. The caller holds the
// feed table's lock where parts share it.
std::uint32_t intern_feed(FeedTable& table, std::string_view name, std::uint64_t hash, const HashKeys& keys) {
    if (table.slots.empty()) table.slots.assign(FIRST_FEED_SLOTS, 0);
    assert(std::has_single_bit(table.slots.size()));
    const std::size_t mask = table.slots.size() - 1;
    std::size_t i = hash & mask;
    for (std::uint64_t slot; (slot = table.slots[i]) != 0; i = (i + 1) & mask) {
        const auto number = static_cast<std::uint32_t>(slot);
        if ((slot & TAG_MASK) == (hash & TAG_MASK) && same_name(feed_of(table, number), name)) return number;
    }
    const std::size_t size = name.size() + STREAM.size();
    if (table.block_left < size) {
        const std::size_t block = std::max(FEED_BLOCK, size);
        table.blocks.push_back(std::make_unique<char[]>(block));
        table.block_left = block;
    }
    char* const text = table.blocks.back().get() + (std::max(FEED_BLOCK, size) - table.block_left);
    std::memcpy(text, name.data(), name.size());
    std::memcpy(text + name.size(), STREAM.data(), STREAM.size());
    table.block_left -= size;
    table.names.emplace_back(text, size);
    const auto number = static_cast<std::uint32_t>(table.names.size());
    table.slots[i] = (hash & TAG_MASK) | number;
    if (table.names.size() * 4 > table.slots.size() * 3) {
        std::vector<std::uint64_t> slots(table.slots.size() * 2, 0);
        for (std::uint32_t n = 1; n <= table.names.size(); ++n) place_feed(slots, keyed_hash(feed_of(table, n), keys), n);
        table.slots = std::move(slots);
    }
    return number;
}

// ---- Pairs ------------------------------------------------------------------

// User ids are numbers the client picks outright, and feed numbers follow
// the order in which names first appear, which clients can steer too: the
// pairs' hash is keyed as the names' is.
std::uint64_t pair_hash(std::uint64_t user, std::uint32_t feed, std::uint8_t digits, const HashKeys& keys) {
    const std::uint64_t h = folded_multiply(user ^ keys.pairs[0], ((std::uint64_t{feed} << 8) | digits) ^ keys.pairs[1]);
    return folded_multiply(h ^ keys.pairs[2], MIX);
}

std::size_t shard_of(std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - SHARD_BITS)); }

// The record's pair in its shard, made when new; its bytes and position
// counted. The caller holds the shard's lock where parts share it.
void count_in(Shard& shard, const PairSlot& record, std::uint64_t hash, const HashKeys& keys) {
    if (shard.slots.empty()) shard.slots.resize(FIRST_PAIR_SLOTS);
    assert(std::has_single_bit(shard.slots.size()));
    for (;;) {
        const std::size_t mask = shard.slots.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            PairSlot& slot = shard.slots[i];
            if (slot.digits == 0) {
                if ((shard.count + 1) * 4 > shard.slots.size() * 3) break;
                slot = record;
                ++shard.count;
                return;
            }
            if (slot.user != record.user || slot.feed != record.feed || slot.digits != record.digits) continue;
            const std::uint64_t before = slot.bytes;
            slot.bytes += record.bytes;
            if (slot.bytes < before) ++shard.carries[key_of(slot)];
            slot.latest_record = std::max(slot.latest_record, record.latest_record);
            return;
        }
        // Three quarters full: twice the room, then look again.
        decltype(shard.slots) grown(shard.slots.size() * 2);
        const std::size_t grown_mask = grown.size() - 1;
        for (const PairSlot& old : shard.slots) {
            if (old.digits == 0) continue;
            std::size_t at = pair_hash(old.user, old.feed, old.digits, keys) & grown_mask;
            while (grown[at].digits != 0) at = (at + 1) & grown_mask;
            grown[at] = old;
        }
        shard.slots = std::move(grown);
    }
}

// A batch into its shard, each slot fetched a few records ahead: the
// shards together are far larger than the processor's caches.
void flush_batch(SumTables& sums, std::size_t shard_index, const PairSlot* records, std::size_t count) {
    constexpr std::size_t AHEAD = 4;
    Shard& shard = sums.shards[shard_index];
    const std::lock_guard guard(shard.lock);
    std::uint64_t hashes[BATCH];
    assert(count <= BATCH);
    for (std::size_t i = 0; i < count; ++i) {
        hashes[i] = pair_hash(records[i].user, records[i].feed, records[i].digits, sums.keys);
        if (i < AHEAD && !shard.slots.empty()) __builtin_prefetch(&shard.slots[hashes[i] & (shard.slots.size() - 1)], 1);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (i + AHEAD < count && !shard.slots.empty()) {
            __builtin_prefetch(&shard.slots[hashes[i + AHEAD] & (shard.slots.size() - 1)], 1);
        }
        count_in(shard, records[i], hashes[i], sums.keys);
    }
}

void flush_all(PartTables& part) {
    for (std::size_t s = 0; s < SHARDS; ++s) {
        if (part.waiting[s] == 0) continue;
        flush_batch(*part.sums, s, &part.batches[s * BATCH], part.waiting[s]);
        part.waiting[s] = 0;
    }
}

// The part's number for the feed, from its cache or else the shared table.
std::uint32_t feed_number(PartTables& part, std::string_view name) {
    SumTables& sums = *part.sums;
    const std::uint64_t hash = keyed_hash(name, sums.keys);
    FeedCacheEntry* const set = &part.feeds[(hash & (FEED_CACHE / FEED_WAYS - 1)) * FEED_WAYS];
    for (std::size_t way = 0; way < FEED_WAYS; ++way) {
        const FeedCacheEntry& entry = set[way];
        if (entry.number != 0 && entry.hash == hash && same_name(entry.name, name)) return entry.number;
    }
    const std::lock_guard guard(sums.feed_lock);
    const std::uint32_t number = intern_feed(sums.feeds, name, hash, sums.keys);
    // The newest first; the oldest of the set goes.
    std::move_backward(set, set + FEED_WAYS - 1, set + FEED_WAYS);
    set[0] = {hash, feed_of(sums.feeds, number), number};
    return number;
}

bool count_record(PartTables& part, std::uint64_t& unbilled_requests, ByteCount& unbilled_bytes,
                  std::uint64_t& overlong_requests, ByteCount& overlong_bytes, const SegmentAttributes& attributes) {
    const std::uint64_t record_number = part.records_seen++;
    if (attributes.feed_name.empty()) return false;
    const std::string_view id = attributes.user_id;
    if (id.empty()) {
        ++unbilled_requests;
        unbilled_bytes += attributes.bytes;
        return false;
    }
    if (id.size() > MAX_USER_ID_DIGITS) {
        ++overlong_requests;
        overlong_bytes += attributes.bytes;
        return false;
    }
    std::uint64_t user = 0;
    for (const char c : id) {
        assert(c >= '0' && c <= '9');
        user = user * 10 + static_cast<std::uint64_t>(c - '0');
    }
    assert(record_number < (std::uint64_t{1} << PART_SHIFT));
    const PairSlot record{user, feed_number(part, attributes.feed_name), static_cast<std::uint8_t>(id.size()),
                          (std::uint64_t{part.index} << PART_SHIFT) | record_number, attributes.bytes};
    const std::size_t shard = shard_of(pair_hash(record.user, record.feed, record.digits, part.sums->keys));
    std::uint8_t& waiting = part.waiting[shard];
    part.batches[shard * BATCH + waiting] = record;
    if (++waiting == BATCH) {
        flush_batch(*part.sums, shard, &part.batches[shard * BATCH], BATCH);
        waiting = 0;
    }
    return true;
}

// Positions become numbers from the start: part i's records follow those
// of the parts before it.
void count_from_start(SumTables& sums) {
    if (sums.counted_from_start) return;
    if (sums.own_part) {
        flush_all(*sums.own_part);
        if (sums.part_records.empty()) sums.part_records.push_back(0);
        sums.part_records[0] = sums.own_part->records_seen;
        sums.own_part.reset();
    }
    std::vector<std::uint64_t> before(sums.part_records.size(), 0);
    std::exclusive_scan(sums.part_records.begin(), sums.part_records.end(), before.begin(), std::uint64_t{0});
    constexpr std::uint64_t LOCAL = (std::uint64_t{1} << PART_SHIFT) - 1;
    for (Shard& shard : sums.shards) {
        for (PairSlot& slot : shard.slots) {
            if (slot.digits == 0) continue;
            const std::uint64_t part = slot.latest_record >> PART_SHIFT;
            assert(part < before.size());
            slot.latest_record = before[part] + (slot.latest_record & LOCAL);
        }
    }
    sums.records_seen = std::accumulate(sums.part_records.begin(), sums.part_records.end(), std::uint64_t{0});
    sums.part_records.clear();
    sums.counted_from_start = true;
}

// "0042" from 42 and 4 digits.
void append_user(std::string& out, std::uint64_t user, std::uint8_t digits) {
    char text[MAX_USER_ID_DIGITS];
    for (std::size_t i = digits; i-- > 0; user /= 10) text[i] = static_cast<char>('0' + user % 10);
    out.append(text, digits);
}

}  // namespace

OrgStreamBandwidth::OrgStreamBandwidth() : tables(std::make_unique<SumTables>()) {}
OrgStreamBandwidth::~OrgStreamBandwidth() = default;
OrgStreamBandwidth::OrgStreamBandwidth(OrgStreamBandwidth&&) noexcept = default;
OrgStreamBandwidth& OrgStreamBandwidth::operator=(OrgStreamBandwidth&&) noexcept = default;

PartSums::PartSums() = default;
PartSums::~PartSums() = default;
PartSums::PartSums(PartSums&&) noexcept = default;
PartSums& PartSums::operator=(PartSums&&) noexcept = default;

void seed_sums(OrgStreamBandwidth& sums, std::uint64_t seed) {
    SumTables& tables = *sums.tables;
    assert(tables.feeds.names.empty() && !tables.own_part && tables.part_records.empty());
    tables.keys = hash_keys(seed);
}

void begin_part(PartSums& part, OrgStreamBandwidth& file, std::size_t index) {
    SumTables& sums = *file.tables;
    assert(!sums.counted_from_start && !sums.own_part && index < (std::size_t{1} << (64 - PART_SHIFT)));
    part.tables = std::make_unique<PartTables>();
    part.tables->sums = &sums;
    part.tables->owner = &file;
    part.tables->index = index;
    if (sums.part_records.size() <= index) sums.part_records.resize(index + 1, 0);
}

void end_part(PartSums& part) {
    if (!part.tables) return;
    PartTables& tables = *part.tables;
    flush_all(tables);
    tables.sums->part_records[tables.index] = tables.records_seen;
    OrgStreamBandwidth& file = *tables.owner;
    file.unbilled_requests += tables.unbilled_requests;
    file.unbilled_bytes += tables.unbilled_bytes;
    file.overlong_id_requests += tables.overlong_id_requests;
    file.overlong_id_bytes += tables.overlong_id_bytes;
    part.tables.reset();
}

bool add_request(PartSums& part, const SegmentAttributes& attributes) {
    PartTables& tables = *part.tables;
    return count_record(tables, tables.unbilled_requests, tables.unbilled_bytes, tables.overlong_id_requests,
                        tables.overlong_id_bytes, attributes);
}

bool add_request(OrgStreamBandwidth& bandwidth, const SegmentAttributes& attributes) {
    SumTables& sums = *bandwidth.tables;
    if (!sums.own_part) {
        assert(!sums.counted_from_start && sums.part_records.empty());
        sums.own_part = std::make_unique<PartTables>();
        sums.own_part->sums = &sums;
    }
    return count_record(*sums.own_part, bandwidth.unbilled_requests, bandwidth.unbilled_bytes,
                        bandwidth.overlong_id_requests, bandwidth.overlong_id_bytes, attributes);
}

void merge_sums(OrgStreamBandwidth& into, OrgStreamBandwidth& from) {
    SumTables& sums = *into.tables;
    SumTables& later = *from.tables;
    count_from_start(sums);
    count_from_start(later);
    // The later sums' feeds are numbered as they met them.
    std::vector<std::uint32_t> feeds(later.feeds.names.size() + 1, 0);
    for (std::uint32_t n = 1; n < feeds.size(); ++n) {
        const std::string_view name = feed_of(later.feeds, n);
        feeds[n] = intern_feed(sums.feeds, name, keyed_hash(name, sums.keys), sums.keys);
    }
    for (Shard& shard : later.shards) {
        for (const PairSlot& from_slot : shard.slots) {
            if (from_slot.digits == 0) continue;
            PairSlot record = from_slot;
            record.feed = feeds[from_slot.feed];
            record.latest_record += sums.records_seen;
            const std::uint64_t hash = pair_hash(record.user, record.feed, record.digits, sums.keys);
            Shard& to = sums.shards[shard_of(hash)];
            count_in(to, record, hash, sums.keys);
            if (const auto carry = shard.carries.find(key_of(from_slot)); carry != shard.carries.end()) {
                to.carries[key_of(record)] += carry->second;
            }
        }
        // Let go shard by shard: the later sums are never whole beside the grown ones.
        decltype(shard.slots)().swap(shard.slots);
        shard.carries.clear();
    }
    sums.records_seen += later.records_seen;
    into.unbilled_requests += from.unbilled_requests;
    into.unbilled_bytes += from.unbilled_bytes;
    into.overlong_id_requests += from.overlong_id_requests;
    into.overlong_id_bytes += from.overlong_id_bytes;
    from = OrgStreamBandwidth{};
}

std::vector<BandwidthPair> ordered_pairs(OrgStreamBandwidth& bandwidth) {
    SumTables& sums = *bandwidth.tables;
    count_from_start(sums);
    // Every pair once; each shard goes as soon as its pairs are out, so
    // that the shards and the list are never both whole. The carries, which
    // only sums past 2^64 bytes have, are kept aside.
    std::size_t count = 0;
    for (const Shard& shard : sums.shards) count += shard.count;
    std::vector<PairSlot, TableAllocator<PairSlot>> counted;
    counted.reserve(count);
    std::map<PairKey, std::uint64_t> carries;
    for (Shard& shard : sums.shards) {
        for (const PairSlot& slot : shard.slots) {
            if (slot.digits != 0) counted.push_back(slot);
        }
        carries.merge(shard.carries);
        decltype(shard.slots)().swap(shard.slots);
        shard.count = 0;
    }
    // Each user's pairs together, newest first; then the users by their
    // newest record. Positions are unique per record, so nothing ties.
    std::sort(counted.begin(), counted.end(), [](const PairSlot& a, const PairSlot& b) {
        if (a.user != b.user || a.digits != b.digits) return std::pair(a.user, a.digits) < std::pair(b.user, b.digits);
        return a.latest_record > b.latest_record;
    });
    struct User {
        std::uint64_t latest;
        std::size_t first, end;
    };
    std::vector<User> users;
    std::size_t text_size = 0;
    for (std::size_t i = 0; i < counted.size(); ++i) {
        if (i == 0 || counted[i].user != counted[i - 1].user ||
            counted[i].digits != counted[i - 1].digits) {
            if (!users.empty()) users.back().end = i;
            users.push_back({counted[i].latest_record, i, counted.size()});
            text_size += counted[i].digits;
        }
    }
    std::sort(users.begin(), users.end(), [](const User& a, const User& b) { return a.latest > b.latest; });
    // The ids' text must not move once the pairs point into it.
    sums.user_text.clear();
    sums.user_text.reserve(text_size);
    std::vector<BandwidthPair> pairs;
    pairs.reserve(counted.size());
    for (const User& user : users) {
        const std::size_t at = sums.user_text.size();
        append_user(sums.user_text, counted[user.first].user, counted[user.first].digits);
        const std::string_view id(sums.user_text.data() + at, sums.user_text.size() - at);
        for (std::size_t i = user.first; i < user.end; ++i) {
            ByteCount total = counted[i].bytes;
            if (!carries.empty()) {
                if (const auto carry = carries.find(key_of(counted[i])); carry != carries.end()) {
                    total += ByteCount{carry->second} << 64;
                }
            }
            pairs.push_back({id, stored_feed(sums.feeds, counted[i].feed), total});
        }
    }
    assert(sums.user_text.size() == text_size);
    std::vector<std::uint64_t>().swap(sums.feeds.slots);
    return pairs;
}

}  // namespace accounting
