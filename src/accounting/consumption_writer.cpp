#include "accounting/accounting.hpp"
#include "accounting/journal_buffer.hpp"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace accounting {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;
// SQLite's page cache for the job's connection: a few MiB plus a little per
// pair, so that the run's memory still grows only with its pairs. The
// stage reads and writes pages mostly in order, and its temporary tables
// take their own share of the pairs' budget.
constexpr std::size_t CACHE_BASE_KIB = 4 << 10;
constexpr std::size_t CACHE_BYTES_PER_PAIR = 32;
constexpr std::size_t CACHE_MAX_KIB = 64 << 10;
// About what a new row takes in the table's pages, free space included.
constexpr std::size_t NEW_ROW_BYTES = 64;

// The lookup of one pair. Only prepared, so that a missing table or key
// column fails in SQLite's own words before any work starts.
constexpr const char* SELECT_ROW =
    "SELECT * FROM trafficConsumption WHERE feed_name = ? AND user_id = ? AND date = ?";

// The pairs of one round, keyed as the table compares them (see key_column).
// Unique: a pair whose key equals an earlier pair's waits for the next round.
// Where the pairs' texts are already different keys and the join probes an
// index of the table, the keys are simply appended instead. Elsewhere they
// stay keyed even so: a table without such an index is joined by looking
// today's rows up here, and a plain table of keys would have the join build
// a second copy of them for that.
constexpr const char* CREATE_PAIR_KEYS =
    "CREATE TEMP TABLE pair_keys (pair_feed {feed}, pair_user {user}, seq INTEGER NOT NULL{unique}";
constexpr const char* UNIQUE_PAIR_KEYS = ", PRIMARY KEY (pair_feed, pair_user)) WITHOUT ROWID";
// The table's complete indexes, and the first two key columns of one.
constexpr const char* LIST_INDEXES = "SELECT name FROM pragma_index_list('trafficConsumption') WHERE partial = 0";
constexpr const char* LEADING_KEYS = "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno LIMIT 2";
constexpr const char* CREATE_MATCHED_ROWS = "CREATE TEMP TABLE matched_rows (row_id INTEGER PRIMARY KEY, total)";
constexpr const char* ADD_PAIR_KEY = "INSERT OR IGNORE INTO temp.pair_keys VALUES (?1, ?2, ?3)";
// The planner then knows how many pairs there are: with an index on the
// table it probes it once per pair, in key order; without, it reads the
// table once and looks each of today's rows up among the pairs.
constexpr const char* COUNT_PAIR_KEYS = "ANALYZE temp.pair_keys";
// The comparisons keep the table's column on the left, so that its
// collation applies, as in `feed_name = ?`.
constexpr const char* FIND_ROWS =
    "SELECT k.seq, trafficConsumption.rowid, trafficConsumption.* FROM temp.pair_keys AS k "
    "JOIN trafficConsumption ON feed_name = k.pair_feed AND user_id = k.pair_user AND date = ?1";
constexpr const char* CLEAR_PAIR_KEYS = "DELETE FROM temp.pair_keys";
constexpr const char* ADD_MATCHED_ROW = "INSERT INTO temp.matched_rows VALUES (?1, ?2)";
// Walks the matched rows in rowid order, so that each page is written once.
// OR FAIL: a failure rolls the whole transaction back anyway, and a
// statement that could be undone alone would first copy every page it
// changes into memory.
constexpr const char* UPDATE_TOTALS =
    "UPDATE OR FAIL trafficConsumption "
    "SET ndvr = (SELECT total FROM temp.matched_rows WHERE row_id = trafficConsumption.rowid) "
    "WHERE rowid IN (SELECT row_id FROM temp.matched_rows)";
// The matched rows' dates equal the pair's date as the table compares them;
// only a date that is stored otherwise (say with a trailing space under
// RTRIM) is rewritten. Leaving the others alone spares the index on the
// date a rewrite of every matched row.
constexpr const char* UPDATE_DATES =
    "UPDATE OR FAIL trafficConsumption SET date = ?1 "
    "WHERE rowid IN (SELECT row_id FROM temp.matched_rows) AND date IS NOT ?1 COLLATE BINARY";
constexpr const char* CLEAR_MATCHED_ROWS = "DELETE FROM temp.matched_rows";
constexpr const char* INSERT_ROW =
    "INSERT INTO trafficConsumption (rowid, feed_name, user_id, date, hls, ndvr, ws) VALUES (?1, ?2, ?3, ?4, 0.0, ?5, 0.0)";
constexpr const char* LARGEST_ROWID = "SELECT max(rowid) FROM trafficConsumption";
constexpr const char* LAST_AUTOINCREMENT =
    "SELECT seq FROM sqlite_sequence WHERE name = 'trafficConsumption' COLLATE NOCASE";

// Held for the whole of the database work of a run.
std::mutex db_lock;

// Failures inside the database work, told apart by where they come from.
struct DatabaseFailure {
    std::string detail;
};

DatabaseFailure sqlite_failure(sqlite3* connection) {
    return {std::string("SQLite error occurred: ") + sqlite3_errmsg(connection)};
}

DatabaseFailure other_failure(const std::string& description) {
    return {"An error occurred: " + description};
}

struct Connection {
    sqlite3* handle = nullptr;
    ~Connection() { sqlite3_close_v2(handle); }
};

struct Statement {
    sqlite3_stmt* handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

// Statements are prepared when first needed, so that the writes a run does
// not call for cannot fail it: a table without ndvr fails only a run that
// finds or adds a row.
bool prepare(sqlite3* connection, Statement& statement, const std::string& sql) {
    return statement.handle != nullptr ||
           sqlite3_prepare_v3(connection, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement.handle, nullptr) ==
               SQLITE_OK;
}

bool execute(sqlite3* connection, const std::string& sql) {
    return sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) ==
           SQLITE_OK;
}

bool run_to_end(sqlite3_stmt* statement) {
    const int status = sqlite3_step(statement);
    sqlite3_reset(statement);
    return status == SQLITE_DONE;
}

// The key column of pair_keys that holds a pair's text the way `column = ?`
// sees it: a column of INTEGER, REAL or NUMERIC affinity reads text that
// looks like a number as that number ('0042' equals 42), TEXT keeps text,
// and a column without affinity compares values as they are. The
// collation is the table's. SQLite's own rules give the affinity from the
// declared type.
struct KeyColumn {
    std::string declaration;  // of the same column in pair_keys
    bool plain;               // compares bytes: different texts never equal one value
};

std::optional<KeyColumn> key_column(sqlite3* connection, const char* column) {
    const char* declared = nullptr;
    const char* collation = nullptr;
    if (sqlite3_table_column_metadata(connection, nullptr, "trafficConsumption", column, &declared, &collation, nullptr,
                                      nullptr, nullptr) != SQLITE_OK) {
        return std::nullopt;
    }
    std::string type = declared ? declared : "";
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto has = [&](const char* word) { return type.find(word) != std::string::npos; };
    std::string declaration;
    if (has("INT")) {
        declaration = "NUMERIC";
    } else if (has("CHAR") || has("CLOB") || has("TEXT")) {
        declaration = "TEXT";
    } else if (!type.empty() && !has("BLOB")) {
        declaration = "NUMERIC";  // REAL, FLOAT, DOUBLE and the rest compare as NUMERIC does
    }
    const char* name = collation ? collation : "BINARY";
    const bool binary = strcasecmp(name, "BINARY") == 0;
    // BINARY is left implicit: SQLite then compares keys on its fast path.
    std::string quoted = "\"";
    for (const char* c = name; *c; ++c) quoted += *c == '"' ? "\"\"" : std::string(1, *c);
    return KeyColumn{binary ? declaration : declaration + " COLLATE " + quoted + "\"",
                     declaration != "NUMERIC" && binary};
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

// Column positions belong to the component that made the table; the total is
// found by its name, after the pair's number and the rowid.
int ndvr_column(sqlite3_stmt* rows) {
    const int columns = sqlite3_column_count(rows);
    for (int i = 2; i < columns; ++i) {
        if (strcasecmp(sqlite3_column_name(rows, i), "ndvr") == 0) return i;
    }
    return -1;
}

// The first eight bytes of a text as a number that orders as the text does,
// shorter texts padded with zero bytes.
std::uint64_t head_of(std::string_view text) {
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) head = head << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    return head;
}

// The pairs `seqs` in the order of their texts, feed first, as an index on
// the keys holds them when they are stored as text. A round has a few
// hundred feeds and up to millions of pairs, so each pair is sorted by
// numbers: its feed's rank and the head of its user id. Only ids that share
// their first eight bytes are compared whole.
std::vector<std::uint32_t> in_text_order(const std::vector<BandwidthPair>& pairs, const std::vector<std::uint32_t>& seqs) {
    // Names are stored once each: a feed is mostly known by where its text is.
    struct PlaceHash {
        std::size_t operator()(std::string_view text) const {
            return std::hash<const void*>()(text.data()) ^ text.size();
        }
    };
    struct SamePlace {
        bool operator()(std::string_view a, std::string_view b) const {
            return a.data() == b.data() && a.size() == b.size();
        }
    };
    std::unordered_map<std::string_view, std::uint32_t, PlaceHash, SamePlace> place_of;
    std::vector<std::string_view> places;
    std::vector<std::uint32_t> feed_place;
    feed_place.reserve(seqs.size());
    for (const std::uint32_t seq : seqs) {
        const auto [known, added] = place_of.try_emplace(pairs[seq].feed_name, static_cast<std::uint32_t>(places.size()));
        if (added) places.push_back(pairs[seq].feed_name);
        feed_place.push_back(known->second);
    }
    std::vector<std::uint32_t> by_name(places.size());
    for (std::uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
    std::sort(by_name.begin(), by_name.end(), [&](std::uint32_t a, std::uint32_t b) { return places[a] < places[b]; });
    std::vector<std::uint32_t> rank(places.size());
    for (std::size_t i = 0; i < by_name.size(); ++i) {
        const bool same = i > 0 && places[by_name[i]] == places[by_name[i - 1]];
        rank[by_name[i]] = same ? rank[by_name[i - 1]] : static_cast<std::uint32_t>(i);
    }

    struct Key {
        std::uint32_t feed;
        std::uint32_t seq;
        std::uint64_t user_head;
    };
    std::vector<Key> keys;
    keys.reserve(seqs.size());
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        keys.push_back({rank[feed_place[i]], seqs[i], head_of(pairs[seqs[i]].user_id)});
    }
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.feed != b.feed) return a.feed < b.feed;
        if (a.user_head != b.user_head) return a.user_head < b.user_head;
        return pairs[a.seq].user_id < pairs[b.seq].user_id;
    });
    std::vector<std::uint32_t> ordered;
    ordered.reserve(keys.size());
    for (const Key& key : keys) ordered.push_back(key.seq);
    return ordered;
}

// Whether an index of the table leads with feed_name and user_id, in either
// order, each compared as bytes: the join then probes it once per pair.
bool keyed_by_pair(sqlite3* connection) {
    Statement indexes, keys;
    if (!prepare(connection, indexes, LIST_INDEXES) || !prepare(connection, keys, LEADING_KEYS)) return false;
    while (sqlite3_step(indexes.handle) == SQLITE_ROW) {
        const auto* index = reinterpret_cast<const char*>(sqlite3_column_text(indexes.handle, 0));
        if (sqlite3_bind_text(keys.handle, 1, index, -1, SQLITE_TRANSIENT) != SQLITE_OK) return false;
        bool feed = false, user = false;
        while (sqlite3_step(keys.handle) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(keys.handle, 0));
            const auto* collation = reinterpret_cast<const char*>(sqlite3_column_text(keys.handle, 1));
            if (name == nullptr || collation == nullptr || strcasecmp(collation, "BINARY") != 0) continue;
            feed = feed || strcasecmp(name, "feed_name") == 0;
            user = user || strcasecmp(name, "user_id") == 0;
        }
        sqlite3_reset(keys.handle);
        if (feed && user) return true;
    }
    return false;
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
    std::size_t cache_bytes;
    bool plain_keys = false;  // both key columns compare as bytes (see KeyColumn)
    Statement add_key, count_keys, find_rows, clear_keys, add_matched, update_totals, update_dates, clear_matched,
        insert_row;

    std::optional<DatabaseFailure> prepare_all() {
        {
            Statement lookup;
            if (!prepare(connection, lookup, SELECT_ROW)) return sqlite_failure(connection);
        }
        const std::optional<KeyColumn> feed = key_column(connection, "feed_name");
        const std::optional<KeyColumn> user = key_column(connection, "user_id");
        if (!feed || !user) return sqlite_failure(connection);
        std::string create = CREATE_PAIR_KEYS;
        create.replace(create.find("{feed}"), 6, feed->declaration);
        create.replace(create.find("{user}"), 6, user->declaration);
        plain_keys = feed->plain && user->plain;
        create.replace(create.find("{unique}"), 8, plain_keys && keyed_by_pair(connection) ? ")" : UNIQUE_PAIR_KEYS);
        if (!execute(connection, create) || !execute(connection, CREATE_MATCHED_ROWS)) return sqlite_failure(connection);
        const std::pair<Statement*, const char*> statements[] = {
            {&add_key, ADD_PAIR_KEY},       {&count_keys, COUNT_PAIR_KEYS},   {&find_rows, FIND_ROWS},
            {&clear_keys, CLEAR_PAIR_KEYS}, {&add_matched, ADD_MATCHED_ROW}, {&clear_matched, CLEAR_MATCHED_ROWS},
        };
        for (const auto& [statement, sql] : statements) {
            if (!prepare(connection, *statement, sql)) return sqlite_failure(connection);
        }
        return std::nullopt;
    }

    // The largest rowid, none in an empty table. False on a failure.
    bool largest_rowid(std::optional<std::int64_t>& largest) {
        Statement query;
        if (!prepare(connection, query, LARGEST_ROWID) || sqlite3_step(query.handle) != SQLITE_ROW) return false;
        largest.reset();
        if (sqlite3_column_type(query.handle, 0) != SQLITE_NULL) largest = sqlite3_column_int64(query.handle, 0);
        return true;
    }

    // The rowid SQLite gives the next row inserted without one: one past the
    // largest, or 1 in an empty table; with AUTOINCREMENT, also past the
    // largest ever used, and at least 1. Empty when none is left past the
    // largest, where SQLite picks rowids at random. False on a failure.
    bool next_rowid(std::optional<std::int64_t> largest, std::optional<std::int64_t>& next) {
        std::int64_t last = largest.value_or(0);
        int autoincrement = 0;
        if (sqlite3_table_column_metadata(connection, nullptr, "trafficConsumption", "rowid", nullptr, nullptr, nullptr,
                                          nullptr, &autoincrement) != SQLITE_OK) {
            return false;
        }
        if (autoincrement) {
            Statement counted;
            if (!prepare(connection, counted, LAST_AUTOINCREMENT)) return false;
            const int status = sqlite3_step(counted.handle);
            if (status != SQLITE_ROW && status != SQLITE_DONE) return false;
            const std::int64_t used = status == SQLITE_ROW ? sqlite3_column_int64(counted.handle, 0) : 0;
            last = std::max<std::int64_t>({last, used, 0});
        }
        next.reset();
        if (last < INT64_MAX) next = last + 1;
        return true;
    }

    // The pairs [first, end), all written with `date`.
    std::optional<DatabaseFailure> write_date(std::size_t first, std::size_t end, const std::string& date) {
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

    bool add_pair_key(std::uint32_t seq) {
        return bind_text(add_key.handle, 1, pairs[seq].feed_name) && bind_text(add_key.handle, 2, pairs[seq].user_id) &&
               sqlite3_bind_int64(add_key.handle, 3, seq) == SQLITE_OK && run_to_end(add_key.handle);
    }

    std::optional<DatabaseFailure> write_round(const std::vector<std::uint32_t>& round, std::vector<std::uint32_t>& later,
                                               std::vector<PairKind>& kinds, std::size_t first,
                                               const std::string& date) {
        std::optional<std::int64_t> largest;
        if (!largest_rowid(largest)) return sqlite_failure(connection);
        std::vector<std::uint32_t> by_text;
        if (!largest && plain_keys) {
            // An empty table matches no pair, and pairs whose keys compare
            // as bytes are different keys: each is a new row (a busy first day).
            for (const std::uint32_t seq : round) kinds[seq - first] = PairKind::WAITING;
        } else {
            by_text = in_text_order(pairs, round);
            if (auto failure = add_keys(round, by_text, later, kinds, first)) return failure;
            if (auto failure = update_matching_rows(kinds, first, date)) return failure;
        }
        return add_new_rows(round, by_text, largest, kinds, first, date);
    }

    // The keys of the round's pairs into pair_keys. They go in in the order
    // of their text, so that the key table grows at its end and the join
    // probes an index on the keys page after page. Where the table sees two
    // texts as one key, the first in pair order must be the one written now:
    // such a clash starts the keys over in pair order.
    std::optional<DatabaseFailure> add_keys(const std::vector<std::uint32_t>& round,
                                            const std::vector<std::uint32_t>& by_text,
                                            std::vector<std::uint32_t>& later, std::vector<PairKind>& kinds,
                                            std::size_t first) {
        bool clash = false;
        for (const std::uint32_t seq : by_text) {
            kinds[seq - first] = PairKind::WAITING;
            if (!add_pair_key(seq)) return sqlite_failure(connection);
            if (sqlite3_changes(connection) == 0) {
                clash = true;
                break;
            }
        }
        if (clash) {
            if (!run_to_end(clear_keys.handle)) return sqlite_failure(connection);
            for (const std::uint32_t seq : round) {
                kinds[seq - first] = PairKind::WAITING;
                if (!add_pair_key(seq)) return sqlite_failure(connection);
                if (sqlite3_changes(connection) == 0) {
                    kinds[seq - first] = PairKind::LATER;
                    later.push_back(seq);
                }
            }
        }
        if (!run_to_end(count_keys.handle)) return sqlite_failure(connection);
        return std::nullopt;
    }

    // The rows that match the keys in pair_keys get their pair's new total.
    std::optional<DatabaseFailure> update_matching_rows(std::vector<PairKind>& kinds, std::size_t first,
                                                        const std::string& date) {
        // One read of the matching rows.
        std::vector<MatchedRow> matched;
        sqlite3_stmt* const rows = find_rows.handle;
        if (!bind_text(rows, 1, date)) return sqlite_failure(connection);
        int status;
        int ndvr = -1;
        while ((status = sqlite3_step(rows)) == SQLITE_ROW) {
            if (ndvr < 0 && (ndvr = ndvr_column(rows)) < 0) {
                sqlite3_reset(rows);
                return other_failure("table trafficConsumption has no column ndvr");
            }
            const std::optional<double> total = stored_total(rows, ndvr);
            matched.push_back({sqlite3_column_int64(rows, 1), static_cast<std::uint32_t>(sqlite3_column_int64(rows, 0)),
                               total.has_value(), total.value_or(0)});
        }
        sqlite3_reset(rows);
        if (status != SQLITE_DONE || !run_to_end(clear_keys.handle)) return sqlite_failure(connection);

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
                return other_failure("the ndvr of the row for feed '" + std::string(pair.feed_name) + "', user '" +
                                     std::string(pair.user_id) + "' and date " + date + " is not a number");
            }
            matched[i].value += round_to_five_decimals(pair.bytes);
            kinds[matched[i].seq - first] = PairKind::MATCHED;
        }
        if (!matched.empty()) {
            std::sort(matched.begin(), matched.end(),
                      [](const MatchedRow& a, const MatchedRow& b) { return a.row < b.row; });
            for (const MatchedRow& m : matched) {
                if (sqlite3_bind_int64(add_matched.handle, 1, m.row) != SQLITE_OK ||
                    sqlite3_bind_double(add_matched.handle, 2, m.value) != SQLITE_OK || !run_to_end(add_matched.handle)) {
                    return sqlite_failure(connection);
                }
            }
            std::vector<MatchedRow>().swap(matched);
            if (!prepare(connection, update_totals, UPDATE_TOTALS) || !run_to_end(update_totals.handle) ||
                !prepare(connection, update_dates, UPDATE_DATES) || !bind_text(update_dates.handle, 1, date) ||
                !run_to_end(update_dates.handle) || !run_to_end(clear_matched.handle)) {
                return sqlite_failure(connection);
            }
        }
        return std::nullopt;
    }

    std::optional<DatabaseFailure> add_new_rows(const std::vector<std::uint32_t>& round,
                                                const std::vector<std::uint32_t>& by_text,
                                                std::optional<std::int64_t> largest, const std::vector<PairKind>& kinds,
                                                std::size_t first, const std::string& date) {
        // New rows one statement each: a bulk insert would first copy them
        // into memory for the same work. They get the rowids that inserts in
        // pair order give, the next rowid each. Into a table smaller than the
        // run's additions (a busy first day) they go in in pair order and
        // SQLite numbers them itself: the rows are appended, and the index is
        // small enough to stay in the cache. Into a larger table they go in
        // in the order of their keys, so that a large index on the keys is
        // written page after page instead of at random, each numbered by its
        // rank among the new rows in pair order. Those rowids land at random
        // among the table's last pages, which SQLite writes out first when
        // its cache is full (they need no journal), to read and write them
        // again and again. So the rows go in in batches of consecutive ranks
        // whose pages take half the cache, each batch in key order: a few
        // passes over the index instead.
        std::vector<std::uint32_t> rank(kinds.size());
        std::uint32_t fresh = 0;
        for (const std::uint32_t seq : round) {
            if (kinds[seq - first] == PairKind::WAITING) rank[seq - first] = fresh++;
        }
        if (fresh == 0) return std::nullopt;
        std::optional<std::int64_t> next;
        if (!next_rowid(largest, next)) return sqlite_failure(connection);
        const bool in_key_order = static_cast<std::uint64_t>(std::max<std::int64_t>(largest.value_or(0), 0)) > fresh;
        if (!prepare(connection, insert_row, INSERT_ROW) || !bind_text(insert_row.handle, 4, date)) {
            return sqlite_failure(connection);
        }
        const std::uint64_t batch =
            in_key_order ? std::max<std::uint64_t>(1, cache_bytes / 2 / NEW_ROW_BYTES) : std::uint64_t{fresh};
        for (std::uint64_t from = 0; from < fresh; from += batch) {
            if (auto failure = add_rows(in_key_order ? by_text : round, rank, kinds, first, from, from + batch,
                                        in_key_order ? next : std::nullopt)) {
                return failure;
            }
        }
        return std::nullopt;
    }

    // The new rows of rank [from, to), in the order of `seqs`: numbered from
    // `next` by rank when given, else by SQLite.
    std::optional<DatabaseFailure> add_rows(const std::vector<std::uint32_t>& seqs,
                                            const std::vector<std::uint32_t>& rank, const std::vector<PairKind>& kinds,
                                            std::size_t first, std::uint64_t from, std::uint64_t to,
                                            std::optional<std::int64_t> next) {
        sqlite3_stmt* const insert = insert_row.handle;
        for (const std::uint32_t seq : seqs) {
            if (kinds[seq - first] != PairKind::WAITING) continue;
            const std::uint32_t i = rank[seq - first];
            if (i < from || i >= to) continue;
            const BandwidthPair& pair = pairs[seq];
            // Past the largest rowid SQLite picks one at random, as it would for each insert.
            const bool numbered = next && i <= static_cast<std::uint64_t>(INT64_MAX - *next);
            if ((numbered ? sqlite3_bind_int64(insert, 1, *next + i) : sqlite3_bind_null(insert, 1)) != SQLITE_OK ||
                !bind_text(insert, 2, pair.feed_name) || !bind_text(insert, 3, pair.user_id) ||
                sqlite3_bind_double(insert, 5, round_to_five_decimals(pair.bytes)) != SQLITE_OK || !run_to_end(insert)) {
                return sqlite_failure(connection);
            }
        }
        return std::nullopt;
    }
};

// The connection's PRAGMA synchronous: 0 when it never syncs.
int synchronous_level(sqlite3* connection) {
    Statement query;
    if (!prepare(connection, query, "PRAGMA synchronous") || sqlite3_step(query.handle) != SQLITE_ROW) return 0;
    return sqlite3_column_int(query.handle, 0);
}

std::optional<DatabaseFailure> write_all(sqlite3* connection, const std::vector<BandwidthPair>& pairs,
                                         const DateSource& today) {
    // With rows to write, take the write lock at the start so that the busy
    // timeout covers it: a deferred transaction that reads first may be
    // refused the write lock at once when another connection holds it.
    // With nothing to write the deferred form touches no table and no lock.
    const char* begin = pairs.empty() ? "BEGIN TRANSACTION" : "BEGIN IMMEDIATE TRANSACTION";
    if (!execute(connection, begin)) return sqlite_failure(connection);
    if (!pairs.empty()) {
        // The cache is this connection's own. Set once the lock is held,
        // since the pragma reads the schema and would wait for the lock a
        // second time; a failure only costs speed.
        const std::size_t kib =
            std::min(CACHE_MAX_KIB, CACHE_BASE_KIB + pairs.size() * CACHE_BYTES_PER_PAIR / 1024);
        execute(connection, "PRAGMA cache_size = -" + std::to_string(kib));
        BulkWriter writer{connection, pairs, kib * 1024, false, {}, {}, {}, {}, {}, {}, {}, {}, {}};
        if (auto failure = writer.prepare_all()) return failure;
        // The clock is read for every pair; the pairs it dates alike are
        // written together.
        std::size_t first = 0;
        std::string date = today();
        for (std::size_t i = 1; i <= pairs.size(); ++i) {
            std::string next = i < pairs.size() ? today() : std::string();
            if (i < pairs.size() && next == date) continue;
            if (auto failure = writer.write_date(first, i, date)) return failure;
            first = i;
            date = std::move(next);
        }
    }
    if (!execute(connection, "COMMIT")) return sqlite_failure(connection);
    return std::nullopt;
}

}  // namespace

std::string utc_date_today() {
    // Asked once per pair: hundreds of thousands of times within a second or two.
    thread_local std::time_t last_second = -1;
    thread_local char text[16];
    const std::time_t now = std::time(nullptr);
    if (now != last_second) {
        std::tm utc;
        gmtime_r(&now, &utc);
        std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
        last_second = now;
    }
    return text;
}

WriteOutcome push_to_DB(const std::string& database_path, const std::vector<BandwidthPair>& pairs,
                        const DateSource& today) {
    const std::lock_guard<std::mutex> hold(db_lock);
    // SQLite counts its memory under one process-wide mutex, taken on every
    // allocation: a few percent of the stage, for figures the job never
    // reads. It can only be turned off before SQLite's first use, and is
    // left as it is when the process used SQLite before.
    static std::once_flag statistics_off;
    std::call_once(statistics_off, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    Connection connection;
    // The file must exist already: it belongs to another component. The
    // connection is used under db_lock only, so it needs no mutex of its own.
    buffer_journals(false);
    if (sqlite3_open_v2(database_path.c_str(), &connection.handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        journal_buffering_vfs()) != SQLITE_OK) {
        return {sqlite_failure(connection.handle).detail};
    }
    // The journal is opened by the first write of the transaction, after this.
    buffer_journals(synchronous_level(connection.handle) > 0);
    sqlite3_busy_timeout(connection.handle, BUSY_TIMEOUT_MS);
    // The run's own tables of pairs and rows stay in this process's memory,
    // never in the database file or a file beside it.
    execute(connection.handle, "PRAGMA temp_store = MEMORY");
    std::optional<DatabaseFailure> failure = write_all(connection.handle, pairs, today);
    if (!failure) return {};
    if (sqlite3_get_autocommit(connection.handle) == 0) {
        sqlite3_exec(connection.handle, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return {failure->detail};
}

}  // namespace accounting
