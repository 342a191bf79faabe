#include "accounting/bulk_plan.hpp"

#include <strings.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "accounting/connection.hpp"
#include "accounting/pair_index.hpp"
#include "accounting/table_schema.hpp"

namespace accounting {
namespace {

// The pairs of one round, keyed as the table compares them (see TableShape).
// Unique: a pair whose key equals an earlier pair's waits for the next round.
constexpr const char* CREATE_PAIR_KEYS =
    "CREATE TEMP TABLE pair_keys (pair_feed {feed}, pair_user {user}, seq INTEGER NOT NULL, "
    "PRIMARY KEY (pair_feed, pair_user)) WITHOUT ROWID";
constexpr const char* CREATE_MATCHED_ROWS = "CREATE TEMP TABLE matched_rows (row_id INTEGER PRIMARY KEY, total)";
constexpr const char* ADD_PAIR_KEY = "INSERT OR IGNORE INTO temp.pair_keys VALUES (?1, ?2, ?3)";
// The planner then knows how many pairs there are: with an index on the
// table it probes it once per pair, in key order; without, it reads the
// table once and looks each of today's rows up among the pairs.
constexpr const char* COUNT_PAIR_KEYS = "ANALYZE temp.pair_keys";
// The comparisons keep the table's column on the left, so that its
// collation applies, as in `feed_name = ?`.
constexpr const char* FIND_ROWS =
    "SELECT k.seq, trafficConsumption.{rowid}, trafficConsumption.* FROM temp.pair_keys AS k "
    "JOIN trafficConsumption ON feed_name = k.pair_feed AND user_id = k.pair_user AND date = ?1";
constexpr const char* CLEAR_PAIR_KEYS = "DELETE FROM temp.pair_keys";
// Without an index to probe, the join reads the whole table anyway. Where the
// table also compares both keys as bytes (TEXT, BINARY collation, UTF-8),
// today's rows are read straight away and matched to the pairs here, which
// spares the key table, its sort and its analysis.
constexpr const char* TODAYS_ROWS =
    "SELECT {rowid}, feed_name, user_id, trafficConsumption.* FROM trafficConsumption WHERE date = ?1";
// An index whose first column is a key's serves the join. Even so, reading
// today's rows straight away costs less while the table holds at most
// SCAN_ROWS_PER_PAIR rows a pair: a probe of the index for each pair costs
// about as much as reading that many rows in order.
constexpr std::int64_t SCAN_ROWS_PER_PAIR = 20;
// Each of min and max alone reads one end of the table; together in one
// SELECT they would read all of it.
constexpr const char* ROWID_SPAN =
    "SELECT (SELECT max({rowid}) FROM trafficConsumption) - (SELECT min({rowid}) FROM trafficConsumption) + 1";
constexpr const char* KEY_INDEXES =
    "SELECT count(*) FROM pragma_index_list('trafficConsumption') AS l, pragma_index_info(l.name) AS i "
    "WHERE i.seqno = 0 AND lower(i.name) IN ('feed_name', 'user_id')";
constexpr const char* ADD_MATCHED_ROW = "INSERT INTO temp.matched_rows VALUES (?1, ?2)";
// Walks the matched rows in rowid order, so that each page is written once.
// OR FAIL: a failure rolls the whole transaction back anyway, and a
// statement that could be undone alone would first copy every page it
// changes into memory.
constexpr const char* UPDATE_TOTALS =
    "UPDATE OR FAIL trafficConsumption "
    "SET ndvr = (SELECT total FROM temp.matched_rows WHERE row_id = trafficConsumption.{rowid}) "
    "WHERE {rowid} IN (SELECT row_id FROM temp.matched_rows)";
// The matched rows' dates equal the pair's date as the table compares them;
// only a date that is stored otherwise (say with a trailing space under
// RTRIM) is rewritten. Leaving the others alone spares the index on the
// date a rewrite of every matched row.
constexpr const char* UPDATE_DATES =
    "UPDATE OR FAIL trafficConsumption SET date = ?1 "
    "WHERE {rowid} IN (SELECT row_id FROM temp.matched_rows) AND date IS NOT ?1 COLLATE BINARY";
constexpr const char* CLEAR_MATCHED_ROWS = "DELETE FROM temp.matched_rows";
constexpr const char* INSERT_ROW =
    "INSERT INTO trafficConsumption ({rowid}, feed_name, user_id, date, hls, ndvr, ws) "
    "VALUES (?2, ?3, ?4, ?1, 0.0, ?5, 0.0)";
// New rows go in this many to a statement, each with four parameters of its
// own after the shared date (?1): a statement's own cost is then paid once
// for them all. OR FAIL, as for the updates: a failure rolls the whole
// transaction back, and a statement that could be undone alone would keep a
// journal of its own.
constexpr int ROWS_PER_INSERT = 32;
std::string insert_rows_sql(const std::string& rowid, int rows) {
    std::string sql = "INSERT OR FAIL INTO trafficConsumption (" + rowid + ", feed_name, user_id, date, hls, ndvr, ws) VALUES ";
    for (int r = 0; r < rows; ++r) {
        const int at = 2 + 4 * r;
        sql += (r ? ", (?" : "(?") + std::to_string(at) + ", ?" + std::to_string(at + 1) + ", ?" + std::to_string(at + 2) +
               ", ?1, 0.0, ?" + std::to_string(at + 3) + ", 0.0)";
    }
    return sql;
}
constexpr const char* LARGEST_ROWID = "SELECT max({rowid}) FROM trafficConsumption";
constexpr const char* LAST_AUTOINCREMENT =
    "SELECT seq FROM sqlite_sequence WHERE name = 'trafficConsumption' COLLATE NOCASE";

// Pairs written together at most: the key table and the stage's own lists
// grow with them, and together with SQLite's cache they must stay within the
// run's memory bound. A day of a million pairs is written in two parts;
// without an index on the keys each part reads the table once.
constexpr std::size_t MOST_PAIRS_AT_ONCE = std::size_t{1} << 19;

// Rows kept as candidate witnesses of the commit: one whose ndvr the
// transaction changes is enough, and nearly always the first is one.
constexpr std::size_t MOST_WITNESSES = 4;

std::string with_rowid(std::string sql, const std::string& rowid) {
    for (std::size_t at; (at = sql.find("{rowid}")) != std::string::npos;) sql.replace(at, 7, rowid);
    return sql;
}

// A total held as text (a column of TEXT affinity stores the job's own
// amounts so) is read when it is a plain decimal number: an optional '-',
// digits, and optionally '.' and more digits, such as "1.5" or "-2". Any
// other text ("1e5", " 1.5", "abc", ""), a NULL or a blob is not a number.
std::optional<double> plain_decimal(std::string_view text) {
    const auto digits_from = [&](std::size_t i) {
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i;
    };
    const std::size_t start = text.starts_with('-') ? 1 : 0;
    std::size_t end = digits_from(start);
    if (end == start) return std::nullopt;
    if (end < text.size() && text[end] == '.') {
        const std::size_t fraction = end + 1;
        end = digits_from(fraction);
        if (end == fraction) return std::nullopt;
    }
    if (end != text.size()) return std::nullopt;
    double value = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc() || stop != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> stored_total(sqlite3_stmt* row, int column) {
    switch (sqlite3_column_type(row, column)) {
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            return sqlite3_column_double(row, column);
        case SQLITE_TEXT: {
            // The text first: its length is then that of its UTF-8 form.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
            return plain_decimal(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column))));
        }
        default:
            return std::nullopt;
    }
}

namespace {

// Column positions belong to the component that made the table; the total is
// found by its name, after the pair's number and the rowid.
int ndvr_column(sqlite3_stmt* rows, int first) {
    const int columns = sqlite3_column_count(rows);
    for (int i = first; i < columns; ++i) {
        if (strcasecmp(sqlite3_column_name(rows, i), "ndvr") == 0) return i;
    }
    return -1;
}

// What a round knows of a pair.
enum class PairKind : std::uint8_t { WAITING, LATER, MATCHED };

// A row that matched a pair, with its ndvr; later the pair's new total.
struct MatchedRow {
    std::int64_t row;
    std::uint32_t seq;
    bool number;
    double value;
};

// Writes the pairs the way one SELECT and one UPDATE or INSERT per pair, in
// pair order, would leave the table, with one read of the matching rows and
// one update of them.
//
// Pairs whose keys the table sees as different touch different rows, so
// their order matters only for the rowids of new rows. Two pairs the table
// sees as one key ('42' and '042' in a column of INTEGER affinity, 'A' and
// 'a' under NOCASE) are written one after the other: the later waits for
// the next round and then finds the row the earlier one wrote.
struct BulkWriter {
    sqlite3* connection;
    const std::vector<BandwidthPair>& pairs;
    std::vector<WitnessRow>& witnesses;
    // Until the first round has written, every row is as the transaction
    // found it: only that round's rows can witness the commit.
    bool first_round = true;
    TableShape shape{};
    bool bytes_keys = false;    // the keys compare as bytes: see TODAYS_ROWS
    bool keys_indexed = false;  // an index serves the join
    std::int64_t rowid_span = 0;  // at least the table's rows
    Statement todays_rows{}, add_key{}, count_keys{}, find_rows{}, clear_keys{}, add_matched{}, update_totals{}, update_dates{},
        clear_matched{}, insert_row{}, insert_rows{};

    std::optional<DatabaseError> prepare_all() {
        if (auto failure = probe_table(connection, shape)) return failure;
        if (shape.feed_key == "TEXT" && shape.user_key == "TEXT") {
            Statement indexes, encoding;
            if (!prepare(connection, indexes, KEY_INDEXES) || sqlite3_step(indexes.get()) != SQLITE_ROW ||
                !prepare(connection, encoding, "PRAGMA encoding") || sqlite3_step(encoding.get()) != SQLITE_ROW) {
                return sqlite_error(connection);
            }
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(encoding.get(), 0));
            bytes_keys = name && strcasecmp(name, "UTF-8") == 0;
            keys_indexed = sqlite3_column_int64(indexes.get(), 0) != 0;
        }
        if (bytes_keys && !prepare(connection, todays_rows, with_rowid(TODAYS_ROWS, shape.rowid))) {
            return sqlite_error(connection);
        }
        if (bytes_keys && keys_indexed) {
            Statement span;
            if (!prepare(connection, span, with_rowid(ROWID_SPAN, shape.rowid)) || sqlite3_step(span.get()) != SQLITE_ROW) {
                return sqlite_error(connection);
            }
            rowid_span = sqlite3_column_int64(span.get(), 0);
        }
        std::string create = CREATE_PAIR_KEYS;
        create.replace(create.find("{feed}"), 6, shape.feed_key);
        create.replace(create.find("{user}"), 6, shape.user_key);
        if (!execute(connection, create) || !execute(connection, CREATE_MATCHED_ROWS)) return sqlite_error(connection);
        const std::pair<Statement*, const char*> statements[] = {
            {&add_key, ADD_PAIR_KEY},       {&count_keys, COUNT_PAIR_KEYS},  {&find_rows, FIND_ROWS},
            {&clear_keys, CLEAR_PAIR_KEYS}, {&add_matched, ADD_MATCHED_ROW}, {&clear_matched, CLEAR_MATCHED_ROWS},
        };
        for (const auto& [statement, sql] : statements) {
            if (!prepare(connection, *statement, with_rowid(sql, shape.rowid))) return sqlite_error(connection);
        }
        return std::nullopt;
    }

    // The rowid SQLite gives the next row inserted without one: one past the
    // largest, or 1 in an empty table; with AUTOINCREMENT, also past the
    // largest ever used, and at least 1. Empty when none is left past the
    // largest, where SQLite picks rowids at random. False on a failure.
    bool next_rowid(std::optional<std::int64_t>& next) {
        Statement largest;
        if (!prepare(connection, largest, with_rowid(LARGEST_ROWID, shape.rowid)) ||
            sqlite3_step(largest.get()) != SQLITE_ROW) {
            return false;
        }
        std::int64_t last = sqlite3_column_int64(largest.get(), 0);  // 0 for the NULL of an empty table
        bool autoincrement = false;
        if (!autoincrements(connection, shape, autoincrement)) return false;
        if (autoincrement) {
            Statement counted;
            if (!prepare(connection, counted, LAST_AUTOINCREMENT)) return false;
            const int status = sqlite3_step(counted.get());
            if (status != SQLITE_ROW && status != SQLITE_DONE) return false;
            const std::int64_t used = status == SQLITE_ROW ? sqlite3_column_int64(counted.get(), 0) : 0;
            last = std::max<std::int64_t>({last, used, 0});
        }
        next.reset();
        if (last < INT64_MAX) next = last + 1;
        return true;
    }

    // The pairs [first, end), all written with `date`.
    std::optional<DatabaseError> write_group(std::size_t first, std::size_t end, const std::string& date) {
        const auto count = static_cast<std::int64_t>(end - first);
        const bool scan = bytes_keys && (!keys_indexed || rowid_span / SCAN_ROWS_PER_PAIR <= count);
        return scan ? write_scanned(first, end, date) : write_joined(first, end, date);
    }

    std::optional<DatabaseError> write_joined(std::size_t first, std::size_t end, const std::string& date) {
        std::vector<PairKind> kinds(end - first);
        std::vector<std::uint32_t> round(end - first);
        for (std::size_t i = first; i < end; ++i) round[i - first] = static_cast<std::uint32_t>(i);
        while (!round.empty()) {
            std::vector<std::uint32_t> later;
            if (auto failure = write_round(round, later, kinds, first, date)) return failure;
            round = std::move(later);
        }
        return std::nullopt;
    }

    // The order of the keys' texts, feed first, as an index on the keys
    // holds them when they are stored as text.
    void sort_by_text(std::vector<std::uint32_t>& seqs) const {
        std::sort(seqs.begin(), seqs.end(), [&](std::uint32_t a, std::uint32_t b) {
            return std::tie(pairs[a].feed_name, pairs[a].user_id) < std::tie(pairs[b].feed_name, pairs[b].user_id);
        });
    }

    bool add_pair_key(std::uint32_t seq) {
        return bind_text(add_key.get(), 1, pairs[seq].feed_name) && bind_text(add_key.get(), 2, pairs[seq].user_id) &&
               sqlite3_bind_int64(add_key.get(), 3, seq) == SQLITE_OK && run_to_end(add_key.get());
    }

    std::optional<DatabaseError> write_round(const std::vector<std::uint32_t>& round, std::vector<std::uint32_t>& later,
                                             std::vector<PairKind>& kinds, std::size_t first, const std::string& date) {
        std::vector<std::uint32_t> by_text = round;
        sort_by_text(by_text);
        if (auto failure = add_keys(round, by_text, later, kinds, first)) return failure;
        if (auto failure = update_matching_rows(kinds, first, date)) return failure;
        return add_new_rows(round, by_text, kinds, first, date);
    }

    // The keys of the round's pairs into pair_keys. They go in in the order
    // of their text, so that the key table grows at its end and the join
    // probes an index on the keys page after page. Where the table sees two
    // texts as one key, the first in pair order must be the one written now:
    // such a clash starts the keys over in pair order.
    std::optional<DatabaseError> add_keys(const std::vector<std::uint32_t>& round,
                                          const std::vector<std::uint32_t>& by_text, std::vector<std::uint32_t>& later,
                                          std::vector<PairKind>& kinds, std::size_t first) {
        bool clash = false;
        for (const std::uint32_t seq : by_text) {
            kinds[seq - first] = PairKind::WAITING;
            if (!add_pair_key(seq)) return sqlite_error(connection);
            if (sqlite3_changes(connection) == 0) {
                clash = true;
                break;
            }
        }
        if (clash) {
            if (!run_to_end(clear_keys.get())) return sqlite_error(connection);
            for (const std::uint32_t seq : round) {
                kinds[seq - first] = PairKind::WAITING;
                if (!add_pair_key(seq)) return sqlite_error(connection);
                if (sqlite3_changes(connection) == 0) {
                    kinds[seq - first] = PairKind::LATER;
                    later.push_back(seq);
                }
            }
        }
        if (!run_to_end(count_keys.get())) return sqlite_error(connection);
        return std::nullopt;
    }

    // The rows that match the keys in pair_keys get their pair's new total.
    std::optional<DatabaseError> update_matching_rows(std::vector<PairKind>& kinds, std::size_t first,
                                                      const std::string& date) {
        // One read of the matching rows.
        std::vector<MatchedRow> matched;
        sqlite3_stmt* const rows = find_rows.get();
        if (!bind_text(rows, 1, date)) return sqlite_error(connection);
        int status;
        int ndvr = -1;
        while ((status = sqlite3_step(rows)) == SQLITE_ROW) {
            if (ndvr < 0 && (ndvr = ndvr_column(rows, 2)) < 0) {
                sqlite3_reset(rows);
                return content_error("table trafficConsumption has no column ndvr");
            }
            const std::optional<double> total = stored_total(rows, ndvr);
            const auto seq = static_cast<std::uint32_t>(sqlite3_column_int64(rows, 0));
            // The join returns the keys this round put in, and nothing else.
            assert(seq >= first && seq - first < kinds.size() && kinds[seq - first] == PairKind::WAITING);
            matched.push_back({sqlite3_column_int64(rows, 1), seq, total.has_value(), total.value_or(0)});
        }
        sqlite3_reset(rows);
        if (status != SQLITE_DONE || !run_to_end(clear_keys.get())) return sqlite_error(connection);
        return update_matched(matched, kinds, first, date);
    }

    // The table compares the keys as bytes: where the pairs' texts are all
    // distinct, one read of today's rows finds each pair's rows. The pairs
    // without one get new rows, in the order of their keys where an index
    // holds them (see add_new_rows).
    std::optional<DatabaseError> write_scanned(std::size_t first, std::size_t end, const std::string& date) {
        std::vector<PairKind> kinds(end - first, PairKind::WAITING);
        std::vector<MatchedRow> matched;
        {
            const PairIndex index = index_pairs(pairs, first, end);
            if (index.repeated) return write_joined(first, end, date);
            sqlite3_stmt* const rows = todays_rows.get();
            if (!bind_text(rows, 1, date)) return sqlite_error(connection);
            int status;
            int ndvr = -1;
            while ((status = sqlite3_step(rows)) == SQLITE_ROW) {
                // A blob or NULL never equals a pair's text; TEXT affinity stores nothing else.
                if (sqlite3_column_type(rows, 1) != SQLITE_TEXT || sqlite3_column_type(rows, 2) != SQLITE_TEXT) continue;
                const auto* feed = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
                const auto feed_size = static_cast<std::size_t>(sqlite3_column_bytes(rows, 1));
                const auto* user = reinterpret_cast<const char*>(sqlite3_column_text(rows, 2));
                const auto user_size = static_cast<std::size_t>(sqlite3_column_bytes(rows, 2));
                const std::int64_t seq = find_pair(index, {feed, feed_size}, {user, user_size});
                if (seq < 0) continue;
                if (ndvr < 0 && (ndvr = ndvr_column(rows, 3)) < 0) {
                    sqlite3_reset(rows);
                    return content_error("table trafficConsumption has no column ndvr");
                }
                const std::optional<double> total = stored_total(rows, ndvr);
                matched.push_back({sqlite3_column_int64(rows, 0), static_cast<std::uint32_t>(seq), total.has_value(),
                                   total.value_or(0)});
            }
            sqlite3_reset(rows);
            if (status != SQLITE_DONE) return sqlite_error(connection);
        }
        if (auto failure = update_matched(matched, kinds, first, date)) return failure;
        std::vector<std::uint32_t> in_order, fresh;
        in_order.reserve(end - first);
        for (std::size_t i = first; i < end; ++i) {
            in_order.push_back(static_cast<std::uint32_t>(i));
            if (keys_indexed && kinds[i - first] == PairKind::WAITING) fresh.push_back(static_cast<std::uint32_t>(i));
        }
        if (!keys_indexed) return add_new_rows(in_order, in_order, kinds, first, date);
        sort_by_text(fresh);
        return add_new_rows(in_order, fresh, kinds, first, date);
    }

    // The matched rows get their pair's new total.
    std::optional<DatabaseError> update_matched(std::vector<MatchedRow>& matched, std::vector<PairKind>& kinds,
                                                std::size_t first, const std::string& date) {
        if (first_round) {
            for (const MatchedRow& m : matched) {
                if (witnesses.size() == MOST_WITNESSES) break;
                if (m.number) witnesses.push_back({shape.rowid, m.row, m.value, 0});
            }
        }
        // Each pair's lowest rowid holds the base of its new total, which all
        // of its rows receive; pairs are checked in pair order.
        std::sort(matched.begin(), matched.end(), [](const MatchedRow& a, const MatchedRow& b) {
            return a.seq != b.seq ? a.seq < b.seq : a.row < b.row;
        });
        for (std::size_t i = 0, group = 0; i < matched.size(); ++i) {
            if (i > 0 && matched[i].seq == matched[group].seq) {
                matched[i].value = matched[group].value;
                continue;
            }
            group = i;
            const BandwidthPair& pair = pairs[matched[i].seq];
            if (!matched[i].number) {
                return content_error("the ndvr of the row for feed '" + std::string(pair.feed_name) + "', user '" +
                                     std::string(pair.user_id) + "' and date " + date + " is not a number");
            }
            matched[i].value += round_to_five_decimals(pair.bytes);
            kinds[matched[i].seq - first] = PairKind::MATCHED;
        }
        if (matched.empty()) return std::nullopt;
        std::sort(matched.begin(), matched.end(), [](const MatchedRow& a, const MatchedRow& b) { return a.row < b.row; });
        for (const MatchedRow& m : matched) {
            if (sqlite3_bind_int64(add_matched.get(), 1, m.row) != SQLITE_OK ||
                sqlite3_bind_double(add_matched.get(), 2, m.value) != SQLITE_OK || !run_to_end(add_matched.get())) {
                return sqlite_error(connection);
            }
        }
        std::vector<MatchedRow>().swap(matched);
        if (!prepare(connection, update_totals, with_rowid(UPDATE_TOTALS, shape.rowid)) ||
            !run_to_end(update_totals.get()) ||
            !prepare(connection, update_dates, with_rowid(UPDATE_DATES, shape.rowid)) ||
            !bind_text(update_dates.get(), 1, date) || !run_to_end(update_dates.get()) ||
            !run_to_end(clear_matched.get())) {
            return sqlite_error(connection);
        }
        return std::nullopt;
    }

    // New rows one statement each: a bulk insert would first copy them into
    // memory for the same work. They get the rowids that inserts in pair
    // order give, the next rowid each, but go in in the order of their keys,
    // so that a large index on the keys is written page after page instead
    // of at random. Rows that go in in pair order (`by_text` is `round`)
    // let SQLite number them itself, which gives the same rowids and
    // appends each row without looking for its place.
    std::optional<DatabaseError> add_new_rows(const std::vector<std::uint32_t>& round,
                                              const std::vector<std::uint32_t>& by_text,
                                              const std::vector<PairKind>& kinds, std::size_t first,
                                              const std::string& date) {
        // Every round ends here; its rows can witness the commit only when it is the first.
        const bool witnessing = std::exchange(first_round, false);
        const bool in_pair_order = &by_text == &round;
        std::vector<std::uint32_t> rank(kinds.size());
        std::uint32_t fresh = 0;
        for (const std::uint32_t seq : round) {
            if (kinds[seq - first] == PairKind::WAITING) rank[seq - first] = fresh++;
        }
        if (fresh == 0) return std::nullopt;
        std::optional<std::int64_t> next;
        if ((!in_pair_order && !next_rowid(next)) || !prepare(connection, insert_row, with_rowid(INSERT_ROW, shape.rowid)) ||
            !bind_text(insert_row.get(), 1, date)) {
            return sqlite_error(connection);
        }
        if (!prepare(connection, insert_rows, insert_rows_sql(shape.rowid, ROWS_PER_INSERT)) ||
            !bind_text(insert_rows.get(), 1, date)) {
            return sqlite_error(connection);
        }
        // Binds one row as parameters `at` to `at + 3`.
        const auto bind_row = [&](sqlite3_stmt* insert, int at, std::uint32_t seq) {
            const std::uint32_t i = rank[seq - first];
            const BandwidthPair& pair = pairs[seq];
            // Past the largest rowid SQLite picks one at random, as it would for each insert.
            const bool numbered = next && i <= static_cast<std::uint64_t>(INT64_MAX - *next);
            if (witnessing && numbered && witnesses.size() < MOST_WITNESSES) {
                witnesses.push_back({shape.rowid, *next + i, std::nullopt, 0});
            }
            return (numbered ? sqlite3_bind_int64(insert, at, *next + i) : sqlite3_bind_null(insert, at)) == SQLITE_OK &&
                   bind_text(insert, at + 1, pair.feed_name) && bind_text(insert, at + 2, pair.user_id) &&
                   sqlite3_bind_double(insert, at + 3, round_to_five_decimals(pair.bytes)) == SQLITE_OK;
        };
        std::vector<std::uint32_t> batch;
        batch.reserve(ROWS_PER_INSERT);
        const auto flush = [&]() {
            if (batch.size() == ROWS_PER_INSERT) {
                for (int r = 0; r < ROWS_PER_INSERT; ++r) {
                    if (!bind_row(insert_rows.get(), 2 + 4 * r, batch[static_cast<std::size_t>(r)])) return false;
                }
                if (!run_to_end(insert_rows.get())) return false;
            } else {
                for (const std::uint32_t seq : batch) {
                    if (!bind_row(insert_row.get(), 2, seq) || !run_to_end(insert_row.get())) return false;
                }
            }
            batch.clear();
            return true;
        };
        for (const std::uint32_t seq : by_text) {
            if (kinds[seq - first] != PairKind::WAITING) continue;
            batch.push_back(seq);
            if (batch.size() == ROWS_PER_INSERT && !flush()) return sqlite_error(connection);
        }
        if (!flush()) return sqlite_error(connection);
        return std::nullopt;
    }
};

}  // namespace

std::optional<DatabaseError> write_in_bulk(sqlite3* connection, const std::vector<BandwidthPair>& pairs,
                                           const DateSource& today, std::vector<WitnessRow>& witnesses) {
    // Pairs are numbered in 32 bits; four billion pairs would not fit in memory.
    assert(pairs.size() < UINT32_MAX);
    BulkWriter writer{connection, pairs, witnesses};
    if (auto failure = writer.prepare_all()) return failure;
    // The clock is read for every pair; the pairs it dates alike are written
    // together, so a run that crosses midnight writes its later pairs with
    // the new date.
    std::size_t first = 0;
    std::string date = today();
    for (std::size_t i = 1; i <= pairs.size(); ++i) {
        std::string next = i < pairs.size() ? today() : std::string();
        if (i < pairs.size() && next == date && i - first < MOST_PAIRS_AT_ONCE) continue;
        if (auto failure = writer.write_group(first, i, date)) return failure;
        first = i;
        date = std::move(next);
    }
    return std::nullopt;
}

}  // namespace accounting
