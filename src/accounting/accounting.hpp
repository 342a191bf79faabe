// Consumption accounting: recognising segment-index requests, summing their
// traffic per user and feed, and writing the sums into the database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "intake/intake.hpp"

namespace accounting {

__extension__ typedef unsigned __int128 ByteCount;  // sums of 63-bit counts cannot overflow it

// Smaller segment-index responses are not accounted.
inline constexpr std::uint64_t MINIMUM_BYTES = 150;

// Why one record is accounted. All views empty when it is not.
struct SegmentAttributes {
    std::string_view feed_name;  // without the ".stream" ending
    std::string_view user_id;    // ASCII digits, leading zeros kept; may be empty
    std::string_view body_bytes;
    std::string_view time;
    std::uint64_t bytes = 0;     // body_bytes as a number
};

// Pure: looks only at the record.
SegmentAttributes get_attributes_per_request(const intake::AccessRecord& request);

// The sums of one run per (user, stored feed name). Kept in a hash map with
// each pair's latest position in the log beside it: walking the records
// newest first meets the keys in the order of their latest positions, so the
// order of the console line and of the writes follows from those positions.
struct PairTotal {
    ByteCount bytes = 0;
    std::uint64_t latest = 0;  // ordinal of the pair's latest record in the log
};
struct OrgStreamBandwidth {
    std::unordered_map<std::string, PairTotal> totals;  // key: user id, '/', feed name
    std::uint64_t next_position = 0;
    std::string key;  // reused to look pairs up without allocating per record
};

// Counts one record that passed the time window. No I/O, no clock.
void add_request(OrgStreamBandwidth& sums, const SegmentAttributes& attributes);

struct BandwidthPair {
    std::string user_id;
    std::string feed_name;  // stored form, "cam7.stream"
    ByteCount bytes = 0;
};
// Users ordered by their latest record, newest first; each user's feeds likewise.
std::vector<BandwidthPair> ordered_pairs(const OrgStreamBandwidth& sums);

// The sum in MiB, as a double.
double mebibytes(ByteCount bytes);
// The sum in MiB rounded to five decimals, ties to even, computed exactly.
double round_to_five_decimals(ByteCount bytes);
// "{'42': {'cam7.stream': 1.0}}"
std::string render_bandwidth(const std::vector<BandwidthPair>& pairs);

// The UTC date to write for the next pair, "YYYY-MM-DD".
using DateSource = std::function<std::string()>;
std::string utc_date_today();

struct WriteOutcome {
    std::string error;  // empty on success; otherwise the failure's detail
};
// Adds the pairs' rounded amounts to today's rows of trafficConsumption in one
// transaction; nothing is left changed when it fails.
WriteOutcome push_to_DB(const std::string& database_path, const std::vector<BandwidthPair>& pairs,
                        const DateSource& today = utc_date_today);

}  // namespace accounting
