#include "accounting/sum_tables.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

namespace accounting {

constexpr std::size_t LARGE_PAGE = 2u << 20;

void* allocate_table(std::size_t bytes) {
    if (bytes < LARGE_PAGE) return ::operator new(bytes);
    const std::size_t rounded = (bytes + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE;
    void* const table = std::aligned_alloc(LARGE_PAGE, rounded);
    if (!table) throw std::bad_alloc();
    // Only a hint: without transparent huge pages the table works the same.
    ::madvise(table, rounded, MADV_HUGEPAGE);
    return table;
}

void free_table(void* table, std::size_t bytes) noexcept {
    if (bytes < LARGE_PAGE) {
        ::operator delete(table);
    } else {
        std::free(table);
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
    keys.pairs = split_mix(seed);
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

constexpr std::size_t FIRST_SLOTS = 1024;

// The name with its suffix, as stored.
std::string_view stored_name_of(const NameTable& table, std::uint32_t number) {
    const std::uint64_t start = table.starts[number - 1];
    return std::string_view(table.text.data() + start, table.starts[number] - start);
}

std::string_view name_of(const NameTable& table, std::uint32_t number) {
    const std::string_view stored = stored_name_of(table, number);
    return stored.substr(0, stored.size() - table.suffix.size());
}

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

std::size_t name_count(const NameTable& table) { return table.starts.empty() ? 0 : table.starts.size() - 1; }

constexpr std::uint64_t TAG_MASK = 0xFFFFFFFF00000000ull;

void place_name(std::vector<std::uint64_t>& slots, std::uint64_t hash, std::uint32_t number) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = (hash & TAG_MASK) | number;
}

// The name's number + 1, storing it first when it is new.
std::uint32_t intern(NameTable& table, std::string_view name, const HashKeys& keys) {
    if (table.slots.empty()) {
        table.slots.assign(FIRST_SLOTS, 0);
        table.starts.assign(1, 0);
    }
    const std::uint64_t hash = keyed_hash(name, keys);
    const std::size_t mask = table.slots.size() - 1;
    std::size_t i = hash & mask;
    for (std::uint64_t slot; (slot = table.slots[i]) != 0; i = (i + 1) & mask) {
        const auto number = static_cast<std::uint32_t>(slot);
        if ((slot & TAG_MASK) == (hash & TAG_MASK) && same_name(name_of(table, number), name)) return number;
    }
    table.text.append(name).append(table.suffix);
    table.starts.push_back(table.text.size());
    const auto number = static_cast<std::uint32_t>(name_count(table));
    table.slots[i] = (hash & TAG_MASK) | number;
    if (name_count(table) * 4 > table.slots.size() * 3) {
        std::vector<std::uint64_t> slots(table.slots.size() * 2, 0);
        for (std::uint32_t n = 1; n <= name_count(table); ++n) place_name(slots, keyed_hash(name_of(table, n), keys), n);
        table.slots = std::move(slots);
    }
    return number;
}

std::uint64_t pair_key(std::uint32_t user, std::uint32_t feed) { return (std::uint64_t{user} << 32) | feed; }

// Pair numbers follow the order in which names first appear, which clients
// can steer as well: the pairs' hash is keyed too.
std::size_t pair_index(std::uint64_t key, std::size_t size, std::uint64_t secret) {
    return static_cast<std::size_t>(folded_multiply(key ^ secret, MIX) * MIX >> (64 - std::countr_zero(size)));
}

PairSlot& find_pair(SumTables& sums, std::uint32_t user, std::uint32_t feed) {
    if (sums.pairs.empty()) sums.pairs.resize(FIRST_SLOTS);
    const std::size_t mask = sums.pairs.size() - 1;
    for (std::size_t i = pair_index(pair_key(user, feed), sums.pairs.size(), sums.keys.pairs);; i = (i + 1) & mask) {
        PairSlot& slot = sums.pairs[i];
        if (slot.user == user && slot.feed == feed) return slot;
        if (slot.user != 0) continue;
        if ((sums.pair_count + 1) * 4 <= sums.pairs.size() * 3) {
            slot.user = user;
            slot.feed = feed;
            ++sums.pair_count;
            return slot;
        }
        // Three quarters full: twice the room, then look again.
        decltype(sums.pairs) grown(sums.pairs.size() * 2);
        const std::size_t grown_mask = grown.size() - 1;
        for (const PairSlot& old : sums.pairs) {
            if (old.user == 0) continue;
            std::size_t at = pair_index(pair_key(old.user, old.feed), grown.size(), sums.keys.pairs);
            while (grown[at].user != 0) at = (at + 1) & grown_mask;
            grown[at] = old;
        }
        sums.pairs = std::move(grown);
        return find_pair(sums, user, feed);
    }
}

void add_bytes(SumTables& sums, PairSlot& slot, std::uint64_t bytes) {
    const std::uint64_t before = slot.bytes;
    slot.bytes += bytes;
    if (slot.bytes < before) ++sums.carries[pair_key(slot.user, slot.feed)];
}

ByteCount total_of(const SumTables& sums, const PairSlot& slot) {
    const auto& carries = sums.carries;
    ByteCount total = slot.bytes;
    if (!carries.empty()) {
        if (const auto carry = carries.find(pair_key(slot.user, slot.feed)); carry != carries.end()) {
            total += ByteCount{carry->second} << 64;
        }
    }
    return total;
}

// Sorts the pairs' slots (free ones already left out) into the output order
// and turns them into pairs.
std::vector<BandwidthPair> order(const SumTables& sums, std::span<PairSlot> slots) {
    std::vector<std::uint64_t> user_latest(name_count(sums.users) + 1, 0);
    for (const PairSlot& slot : slots) user_latest[slot.user] = std::max(user_latest[slot.user], slot.latest_record);
    // Positions are unique per record, so users never tie and stay grouped.
    std::sort(slots.begin(), slots.end(), [&](const PairSlot& a, const PairSlot& b) {
        if (a.user != b.user) return user_latest[a.user] > user_latest[b.user];
        return a.latest_record > b.latest_record;
    });
    std::vector<BandwidthPair> pairs;
    pairs.reserve(slots.size());
    for (const PairSlot& slot : slots) {
        pairs.push_back({name_of(sums.users, slot.user), stored_name_of(sums.feeds, slot.feed), total_of(sums, slot)});
    }
    return pairs;
}

void count_waiting(SumTables& sums) {
    const PairSlot record = sums.waiting;
    if (record.user == 0) return;
    sums.waiting = PairSlot{};
    PairSlot& slot = find_pair(sums, record.user, record.feed);
    add_bytes(sums, slot, record.bytes);
    slot.latest_record = record.latest_record;
}

}  // namespace

OrgStreamBandwidth::OrgStreamBandwidth() : tables(std::make_unique<SumTables>()) {}
OrgStreamBandwidth::~OrgStreamBandwidth() = default;
OrgStreamBandwidth::OrgStreamBandwidth(OrgStreamBandwidth&&) noexcept = default;
OrgStreamBandwidth& OrgStreamBandwidth::operator=(OrgStreamBandwidth&&) noexcept = default;

void seed_sums(OrgStreamBandwidth& sums, std::uint64_t seed) {
    SumTables& tables = *sums.tables;
    assert(tables.users.slots.empty() && tables.feeds.slots.empty() && tables.pairs.empty());
    tables.keys = hash_keys(seed);
}

bool add_request(OrgStreamBandwidth& bandwidth, const SegmentAttributes& attributes) {
    SumTables& sums = *bandwidth.tables;
    const std::uint64_t record_number = sums.records_seen++;
    if (attributes.feed_name.empty()) return false;
    if (attributes.user_id.empty()) {
        ++bandwidth.unbilled_requests;
        bandwidth.unbilled_bytes += attributes.bytes;
        return false;
    }
    const std::uint32_t user = intern(sums.users, attributes.user_id, sums.keys);
    const std::uint32_t feed = intern(sums.feeds, attributes.feed_name, sums.keys);
    if (!sums.pairs.empty()) __builtin_prefetch(&sums.pairs[pair_index(pair_key(user, feed), sums.pairs.size(), sums.keys.pairs)], 1);
    count_waiting(sums);
    sums.waiting = PairSlot{user, feed, record_number, attributes.bytes};
    return true;
}

void merge_sums(OrgStreamBandwidth& into, OrgStreamBandwidth& from) {
    SumTables& sums = *into.tables;
    SumTables& later = *from.tables;
    count_waiting(sums);
    count_waiting(later);
    std::vector<std::uint32_t> users(name_count(later.users) + 1), feeds(name_count(later.feeds) + 1);
    for (std::uint32_t n = 1; n < users.size(); ++n) users[n] = intern(sums.users, name_of(later.users, n), sums.keys);
    for (std::uint32_t n = 1; n < feeds.size(); ++n) feeds[n] = intern(sums.feeds, name_of(later.feeds, n), sums.keys);
    for (const PairSlot& from : later.pairs) {
        if (from.user == 0) continue;
        PairSlot& slot = find_pair(sums, users[from.user], feeds[from.feed]);
        add_bytes(sums, slot, from.bytes);
        if (const auto carry = later.carries.find(pair_key(from.user, from.feed)); carry != later.carries.end()) {
            sums.carries[pair_key(slot.user, slot.feed)] += carry->second;
        }
        slot.latest_record = sums.records_seen + from.latest_record;
    }
    sums.records_seen += later.records_seen;
    into.unbilled_requests += from.unbilled_requests;
    into.unbilled_bytes += from.unbilled_bytes;
    from = OrgStreamBandwidth{};
}

std::vector<BandwidthPair> ordered_pairs(OrgStreamBandwidth& bandwidth) {
    SumTables& sums = *bandwidth.tables;
    count_waiting(sums);
    // The slots move to the front of the table's own memory, which then
    // shrinks to them before the pairs are made.
    auto& slots = sums.pairs;
    std::size_t used = 0;
    for (const PairSlot& slot : slots) {
        if (slot.user != 0) slots[used++] = slot;
    }
    slots.resize(used);
    slots.shrink_to_fit();
    std::vector<BandwidthPair> pairs = order(sums, slots);
    decltype(sums.pairs)().swap(slots);
    sums.pair_count = 0;
    for (NameTable* names : {&sums.users, &sums.feeds}) std::vector<std::uint64_t>().swap(names->slots);
    return pairs;
}

}  // namespace accounting
