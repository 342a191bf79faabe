// Consumption accounting: recognising segment-index requests, summing their
// traffic per user and feed, and writing the sums into the database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Where a request spelled other than plainly is decoded. Reused from record
// to record, so that decoding allocates only until the buffers have grown.
struct RequestScratch {
    std::string path;
    std::string feed;
    std::string user_id;
};

// Pure: looks only at the record and the format it was read in. The views
// point into the record or into `scratch`, and last until the next call with
// the same scratch.
SegmentAttributes get_attributes_per_request(const intake::AccessRecord& request, intake::LineFormat format,
                                             RequestScratch& scratch);

// The sums of one run per (user, stored feed name), with where each pair's
// latest record stands: walking the records newest first meets the keys in
// the order of their latest records, so the order of the console line and
// of the writes follows from those. The tables themselves are the business
// of sum_tables.hpp.
struct SumTables;
struct PartTables;
struct OrgStreamBandwidth {
    OrgStreamBandwidth();
    ~OrgStreamBandwidth();
    OrgStreamBandwidth(OrgStreamBandwidth&&) noexcept;
    OrgStreamBandwidth& operator=(OrgStreamBandwidth&&) noexcept;
    std::unique_ptr<SumTables> tables;
    // Segment requests billed to nobody: those that name no user, and those
    // whose user id is longer than any account's (MAX_USER_ID_DIGITS).
    std::uint64_t unbilled_requests = 0;
    ByteCount unbilled_bytes = 0;
    std::uint64_t overlong_id_requests = 0;
    ByteCount overlong_id_bytes = 0;
};

// Ids of more digits are billed to nobody: every id an SQLite integer can
// hold has at most 19, and a client could otherwise make the run hold and
// write ids as long as a request line, kilobytes a pair.
inline constexpr std::size_t MAX_USER_ID_DIGITS = 19;

// Keys the empty sums' tables with `seed`.
void seed_sums(OrgStreamBandwidth& sums, std::uint64_t seed);

// One part of a file's read, counted on its own thread into the file's sums,
// which it shares with the file's other parts: each pair is held once,
// whatever the number of parts. Its records go in in batches; the last ones
// when the part ends.
struct PartSums {
    PartSums();
    ~PartSums();
    PartSums(PartSums&&) noexcept;
    PartSums& operator=(PartSums&&) noexcept;
    std::unique_ptr<PartTables> tables;
};
// Makes `part` the `index`-th part (in file order) of `file`'s sums. Every
// part of a file begins before any is read.
void begin_part(PartSums& part, OrgStreamBandwidth& file, std::size_t index);
// Once the part's thread is done: its last records and counts into the
// file's sums. The parts end one after the other, in file order.
void end_part(PartSums& part);

// Counts one record that passed the time window. No I/O, no clock. Returns
// whether it was accounted (a feed and a user found); a segment request
// without a user, or with an overlong id, goes to the unbilled counts.
bool add_request(PartSums& part, const SegmentAttributes& attributes);
// The same, for sums that one thread fills alone.
bool add_request(OrgStreamBandwidth& sums, const SegmentAttributes& attributes);

// Adds the sums of the part of the log that follows `sums`'s part, as if
// its records had been counted into `sums` in order; empties `later`.
void merge_sums(OrgStreamBandwidth& sums, OrgStreamBandwidth& later);

// The names are views: into the sums' names for the pairs made below, which
// therefore must outlive the pairs.
struct BandwidthPair {
    std::string_view user_id;
    std::string_view feed_name;  // stored form, "cam7.stream"
    ByteCount bytes = 0;
};
// Users ordered by their latest record, newest first; each user's feeds
// likewise. Frees the pair table on the way (the names stay for the pairs),
// so that the table and the pairs are never both whole in memory: the sums
// count nothing more afterwards.
std::vector<BandwidthPair> ordered_pairs(OrgStreamBandwidth& sums);

// The billing formula (billing.cpp).
// The sum in MiB, as a double.
double mebibytes(ByteCount bytes);
// The sum in MiB rounded to five decimals, ties to even, computed exactly.
double round_to_five_decimals(ByteCount bytes);
// An amount as the console shows amounts: the shortest text that reads back
// as the same double, never in exponent form, always with a digit after the
// point: "1.5", "0.00029", "3.0".
void append_amount(std::string& out, double amount);
// The rounded amount of `bytes` so.
std::string rounded_mebibytes_text(ByteCount bytes);

// The console line's rendering (bandwidth_text.cpp).
// "{'42': {'cam7.stream': 1.0}}"
std::string render_bandwidth(const std::vector<BandwidthPair>& pairs);
// The same text added to `out`, which is first made large enough for it:
// for a busy day it is megabytes long.
void append_bandwidth(std::string& out, const std::vector<BandwidthPair>& pairs);

// The UTC date to write for the next pair, "YYYY-MM-DD".
using DateSource = std::function<std::string()>;
std::string utc_date_today();

// Why the database stage committed nothing.
struct DatabaseError {
    enum class Kind : std::uint8_t {
        sqlite,   // SQLite refused: `code` is its extended result code, `system_errno` the errno behind it (0: none)
        content,  // the table holds what the job cannot add to: no ndvr, a total that is not a number
        stopped,  // the caller's step before the COMMIT failed; it reports why
    };
    Kind kind = Kind::sqlite;
    int code = 0;
    int system_errno = 0;
    std::string path;     // the database file
    std::string message;  // SQLite's own words, or what is wrong with the table
};
// As the console shows it: "SQLite error occurred: ..." or "An error occurred: ...".
std::string describe(const DatabaseError& error);

// A row of trafficConsumption that the transaction changes, with its ndvr
// (read as a number) before and after it: found in either state at the next
// start, it tells whether the commit happened.
struct WitnessRow {
    std::string rowid_name;          // how the row is addressed: "rowid", "_rowid_" or "oid"
    std::int64_t rowid = 0;
    std::optional<double> before;    // none: the transaction inserts the row
    double after = 0;
};

// What the caller does on either side of the COMMIT, the database still
// open and the write lock held. `before_commit` gets a witness of the
// transaction (none when no row's ndvr changes, so that either outcome bills
// the same) and makes the record of the commit durable; when it returns
// false, nothing is committed. `after_commit` is called only when the COMMIT
// succeeded: the run puts its new state in place there, so that nothing (a
// signal, a stalled console, closing the database) comes between the two.
struct CommitHooks {
    std::function<bool(const std::optional<WitnessRow>&)> before_commit;
    std::function<void()> after_commit;
};

// Adds the pairs' rounded amounts to today's rows of trafficConsumption in one
// transaction; nothing is left changed when it fails.
[[nodiscard]] std::optional<DatabaseError> push_to_DB(const std::string& database_path,
                                                      const std::vector<BandwidthPair>& pairs,
                                                      const DateSource& today = utc_date_today,
                                                      const CommitHooks& hooks = {});

// The ndvr of a witness row now; none when the row is not there. The caller
// compares it with the witness's before and after. The failure when the
// database or the row cannot be read as a number.
struct WitnessRead {
    std::optional<double> ndvr;
    std::optional<DatabaseError> error;
};
// `read_only`: for a dry run, which opens the database as the table check does.
[[nodiscard]] WitnessRead read_witness(const std::string& database_path, const WitnessRow& witness, bool read_only);

}  // namespace accounting
