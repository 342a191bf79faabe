// The bulk database stage against the plain algorithm it replaces: one SELECT
// and then one UPDATE or INSERT per pair, in pair order. Both run on the same
// randomized tables; every row, rowid and stored type must come out the same,
// and so must every failure.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <strings.h>

#include <cstdio>
#include <random>
#include <regex>
#include <set>

#include "accounting/accounting.hpp"
#include "support/test_support.hpp"

namespace {

using accounting::BandwidthPair;
using test_support::TempDir;

// Prepared rows use both dates, so a pair dated the next day can meet an existing row as well as
// insert a new one.
constexpr const char* TODAY = "2026-12-15";
constexpr const char* TOMORROW = "2026-12-16";

// The reference: the per-pair statements, with the total read by column
// name and a plain decimal text read as its number.
std::string per_pair_push(const std::string& database, const std::vector<BandwidthPair>& pairs,
                          const accounting::DateSource& today) {
    // The handles start as null because the cleanup at the end runs on every path, and SQLite
    // accepts a null handle in finalize and close.
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* write = nullptr;
    // Doubles as the failure flag: once it is non-empty the loop stops, COMMIT is skipped and the
    // transaction is rolled back.
    std::string error;
    const auto sqlite_error = [&] { return std::string("SQLite error occurred: ") + sqlite3_errmsg(db); };
    // There is no create flag, so a missing file is an error and not a new empty database. The
    // busy timeout is set before the transaction begins, since BEGIN IMMEDIATE takes the write
    // lock at once and may have to wait for it. A plain BEGIN takes no lock, which is enough for a
    // run without pairs.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = sqlite_error();
    } else if (sqlite3_busy_timeout(db, 5000),
               sqlite3_exec(db, pairs.empty() ? "BEGIN" : "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite_error();
    }
    // Each pair is written before the next is looked up. If user_id is an INTEGER column, "42"
    // inserts a row and a later "042" for the same feed finds that row and adds to it.
    for (std::size_t i = 0; error.empty() && i < pairs.size(); ++i) {
        const BandwidthPair& pair = pairs[i];
        // The clock is asked once for each pair, and that one answer serves both the lookup and
        // the write, so a change of day cannot split them.
        const std::string feed(pair.feed_name), user(pair.user_id), date = today();
        // Only the amount of this run is rounded. The sum with the stored total further down is
        // kept as it comes out.
        const double amount = accounting::round_to_five_decimals(pair.bytes);
        // Prepared at the first pair and then reused. A run without pairs therefore succeeds even
        // if the table does not exist.
        if (!select && sqlite3_prepare_v2(db, "SELECT * FROM trafficConsumption WHERE feed_name = ? AND user_id = ? AND date = ?",
                                          -1, &select, nullptr) != SQLITE_OK) {
            error = sqlite_error();
            break;
        }
        // All keys are bound as text and the column's affinity decides what they equal: '042'
        // finds 42 in an INTEGER column but not in a TEXT one.
        sqlite3_bind_text(select, 1, feed.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(select, 2, user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(select, 3, date.c_str(), -1, SQLITE_TRANSIENT);
        // Only the first matching row is read. If several rows share the key, its total is the
        // base for all of them.
        const int status = sqlite3_step(select);
        // Both statements number their parameters alike, ?1 total, ?2 date, ?3 feed and ?4 user,
        // so the same binds below serve whichever is chosen. INSERT is the default and a found row
        // switches to UPDATE.
        const char* sql = "INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) VALUES (?3, ?4, ?2, 0.0, ?1, 0.0)";
        double value = amount;
        if (status == SQLITE_ROW) {
            // The position is looked up by name because the scenarios shuffle the columns; SQLite
            // column names ignore case, hence strcasecmp.
            int ndvr = -1;
            for (int c = 0; c < sqlite3_column_count(select); ++c) {
                if (strcasecmp(sqlite3_column_name(select, c), "ndvr") == 0) ndvr = c;
            }
            // Reached only when a row was found. Without a row, a missing column is reported by
            // preparing the INSERT instead.
            if (ndvr < 0) {
                error = "An error occurred: table trafficConsumption has no column ndvr";
                break;
            }
            // The type must be read before the text: sqlite3_column_text may convert the value,
            // after which the reported type no longer describes what is stored.
            const int type = sqlite3_column_type(select, ndvr);
            // Null for a stored NULL. The pattern below looks at it only after the type is known
            // to be text.
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(select, ndvr));
            if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
                value = sqlite3_column_double(select, ndvr) + amount;
            } else if (type == SQLITE_TEXT && std::regex_match(text, std::regex("-?[0-9]+(\\.[0-9]+)?"))) {
                value = std::strtod(text, nullptr) + amount;
            } else {
                error = "An error occurred: the ndvr of the row for feed '" + feed + "', user '" + user + "' and date " +
                        date + " is not a number";
                break;
            }
            // There is no limit to one row, so every row with this key receives the same new
            // total.
            sql = "UPDATE trafficConsumption SET ndvr = ?1, date = ?2 WHERE feed_name = ?3 AND user_id = ?4 AND date = ?2";
        } else if (status != SQLITE_DONE) {
            error = sqlite_error();
            break;
        }
        // Ends the read before the write starts. SQLite also refuses new binds on a statement that
        // has been stepped and not reset, so the next pair depends on this.
        sqlite3_reset(select);
        // Prepared anew for each pair because the text switches between INSERT and UPDATE; it is
        // finalized at the end of the same pass.
        if (sqlite3_prepare_v2(db, sql, -1, &write, nullptr) != SQLITE_OK) {
            error = sqlite_error();
            break;
        }
        sqlite3_bind_double(write, 1, value);
        sqlite3_bind_text(write, 2, date.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(write, 3, feed.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(write, 4, user.c_str(), -1, SQLITE_TRANSIENT);
        // The message is fetched before finalize, while it still belongs to the failed step.
        if (sqlite3_step(write) != SQLITE_DONE) error = sqlite_error();
        sqlite3_finalize(write);
    }
    sqlite3_finalize(select);
    if (error.empty() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) error = sqlite_error();
    // A failed COMMIT can leave the transaction open, while some errors make SQLite roll back by
    // itself. Autocommit being off tells that there is still something to roll back.
    if (!error.empty() && db && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return error;
}

// Every row of a query with its rowid, each value with its storage class and
// its exact value (a real as its bits).
std::string dump(const std::string& database, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* query = nullptr;
    std::string out;
    // A failed prepare becomes the output. Two databases that both lack the queried table thus
    // compare as equal, and one that lacks it differs from one that has it.
    if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) != SQLITE_OK) out = sqlite3_errmsg(db);
    while (query && sqlite3_step(query) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(query); ++c) {
            char real[32];
            switch (sqlite3_column_type(query, c)) {
                // The prefix keeps storage classes apart: the integer 2 is i2, the text 2 is t'2',
                // and a real starts with r.
                case SQLITE_INTEGER: out += "i" + std::to_string(sqlite3_column_int64(query, c)); break;
                case SQLITE_FLOAT:
                    // Hexadecimal output keeps every bit, so 0.1 + 0.2 and 0.3 come out different
                    // where a short decimal form would hide it.
                    std::snprintf(real, sizeof real, "r%a", sqlite3_column_double(query, c));
                    out += real;
                    break;
                case SQLITE_TEXT: out += "t'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(query, c))) + "'"; break;
                case SQLITE_NULL: out += "null"; break;
                default: out += "blob"; break;
            }
            out += c + 1 < sqlite3_column_count(query) ? "|" : "\n";
        }
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return out;
}

// Uses _rowid_ because a scenario may have ordinary columns named rowid or oid, which take those
// names over. Putting it first in the output makes the numbering of inserted rows part of the
// comparison.
std::string table_rows(const std::string& database) {
    return dump(database, "SELECT _rowid_, * FROM trafficConsumption ORDER BY _rowid_");
}

// One random table, its rows and a run's pairs, written as SQL.
struct Scenario {
    std::string setup;  // creates and fills the table
    // The strings the pairs are built from; they stay with the scenario for as long as its pairs
    // are used.
    std::vector<std::string> users, feeds;
    std::vector<BandwidthPair> pairs;
    // An index into pairs. With three pairs and a value of 1, the first is dated today and the
    // other two the next day; a value equal to the number of pairs leaves them all on today.
    std::size_t tomorrow_from = 0;  // pairs from this one on are dated the next day
    std::string summary;            // for failure messages
};

// `text_keys`: key columns that compare as bytes (TEXT affinity, BINARY
// collation), where the stage matches today's rows itself.
Scenario make_scenario(std::mt19937_64& random, bool text_keys = false) {
    const auto pick = [&](const auto& choices) { return choices[random() % std::size(choices)]; };
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    Scenario s;

    // Key columns of every affinity; a text one sometimes compares without case.
    const char* key_types[] = {"INTEGER", "TEXT", "NUMERIC", "", "VARCHAR(20)", "REAL"};
    std::string feed_type = pick(key_types), user_type = pick(key_types);
    if (text_keys) {
        const char* text_types[] = {"TEXT", "VARCHAR(20)", "text COLLATE BINARY"};
        feed_type = pick(text_types);
        user_type = pick(text_types);
    } else if (chance(30)) {
        (chance(50) ? feed_type : user_type) += " COLLATE NOCASE";
    }
    const char* total_types[] = {"REAL", "", "TEXT", "INTEGER", "NUMERIC"};
    const char* date_types[] = {"TEXT", "", "NUMERIC"};
    std::vector<std::string> columns = {"feed_name " + feed_type, "user_id " + user_type,
                                        "date " + std::string(pick(date_types)),
                                        "hls REAL", "ndvr " + std::string(pick(total_types)), "ws REAL"};
    if (chance(30)) columns.push_back("note TEXT DEFAULT 'x'");
    // Columns that take the rowid's names, holding numbers of other rows.
    const char* shadows[] = {"rowid INTEGER DEFAULT 1", "ROWID DEFAULT 2", "oid TEXT DEFAULT '3'"};
    if (chance(15)) columns.push_back(pick(shadows));
    std::shuffle(columns.begin(), columns.end(), random);
    const char* ids[] = {"", "id INTEGER PRIMARY KEY, ", "id INTEGER PRIMARY KEY AUTOINCREMENT, "};
    const std::string id = pick(ids);
    std::string create = "CREATE TABLE trafficConsumption (" + id;
    for (std::size_t i = 0; i < columns.size(); ++i) create += (i ? ", " : "") + columns[i];
    create += ");";
    const bool wal = chance(50), index = chance(50);
    s.setup = std::string(wal ? "PRAGMA journal_mode = WAL;" : "PRAGMA journal_mode = DELETE;") + "BEGIN;" + create;
    if (index) s.setup += "CREATE INDEX by_key ON trafficConsumption (feed_name, user_id, date);";

    // Rows: none at all (a first day), duplicate keys, keys equal only under
    // the column's rules, NULLs, other dates, totals that are integers, reals
    // and text.
    const char* row_feeds[] = {"'a.stream'", "'A.stream'", "'b.stream'", "'cam7.stream'", "NULL", "7"};
    const char* row_users[] = {"'42'", "'042'", "42", "'7'", "'0007'", "100", "'100'", "NULL",
                               "'100000000000000000000'", "'99999999999999999999'"};
    const char* row_dates[] = {"'2026-12-15'", "'2026-12-15'", "'2026-12-16'", "'2026-12-14'", "NULL"};
    const char* totals[] = {"3", "1.5", "0.1", "'1.5'", "'-2'", "'007.250'", "2.00001", "-0.5", "1e300"};
    const char* bad_totals[] = {"'lots'", "'1e3'", "NULL", "' 1'", "x'01'"};
    const int rows = chance(8) ? 0 : static_cast<int>(random() % 40);
    std::int64_t next_id = 1;
    for (int r = 0; r < rows; ++r) {
        next_id += 1 + static_cast<std::int64_t>(random() % 3);
        const bool explicit_id = !id.empty() && chance(20);
        s.setup += "INSERT INTO trafficConsumption (" + std::string(explicit_id ? "rowid, " : "") +
                   "feed_name, user_id, date, hls, ndvr, ws) VALUES (" +
                   (explicit_id ? std::to_string(chance(10) ? -next_id : next_id) + ", " : "") + pick(row_feeds) +
                   ", " + pick(row_users) + ", " + pick(row_dates) + ", 0.5, " +
                   (chance(8) ? pick(bad_totals) : pick(totals)) + ", 0.25);";
    }

    // Rows deleted at the end: a plain table reuses their rowids, one with
    // AUTOINCREMENT does not.
    if (chance(25)) s.setup += "DELETE FROM trafficConsumption WHERE rowid >= (SELECT max(rowid) - 2 FROM trafficConsumption);";
    s.setup += "COMMIT;";

    // Pairs as the sums give them: distinct as text, user ids of digits.
    const char* pair_users[] = {"42", "042", "0042", "7", "0007", "100", "8", "100000000000000000000",
                                "99999999999999999999"};
    const char* pair_feeds[] = {"a.stream", "A.stream", "b.stream", "cam7.stream", "c.stream"};
    const std::uint64_t sizes[] = {150, 16384, 49152, 1048576, 1572864};
    std::vector<std::pair<std::string, std::string>> keys;
    for (const char* user : pair_users) {
        for (const char* feed : pair_feeds) keys.emplace_back(user, feed);
    }
    std::shuffle(keys.begin(), keys.end(), random);
    keys.resize(random() % 14);
    s.users.reserve(keys.size());
    s.feeds.reserve(keys.size());
    for (const auto& [user, feed] : keys) {
        s.users.push_back(user);
        s.feeds.push_back(feed);
        const std::uint64_t bytes = chance(70) ? pick(sizes) : 150 + random() % 20000000;
        s.pairs.push_back({s.users.back(), s.feeds.back(), bytes});
    }
    s.tomorrow_from = chance(20) ? random() % (keys.size() + 1) : keys.size();
    s.summary = s.setup + "\npairs:";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        s.summary += " (" + keys[i].first + ", " + keys[i].second + ", " +
                     std::to_string(static_cast<std::uint64_t>(s.pairs[i].bytes)) + ")";
    }
    s.summary += "\nthe next day from pair " + std::to_string(s.tomorrow_from);
    return s;
}

void compare_on_random_tables(bool text_keys, int rounds) {
    TempDir dir;
    std::mt19937_64 random(20261215);
    int failures = 0, with_pairs = 0;
    for (int round = 0; round < rounds; ++round) {
        const Scenario s = make_scenario(random, text_keys);
        SCOPED_TRACE("round " + std::to_string(round) + ":\n" + s.summary);
        const std::string expected_db = dir.file("per_pair_" + std::to_string(round) + ".db");
        const std::string actual_db = dir.file("bulk_" + std::to_string(round) + ".db");
        test_support::execute_sql(expected_db, s.setup);
        test_support::execute_sql(actual_db, s.setup);
        const std::string schema = dump(actual_db, "SELECT * FROM sqlite_master");
        const std::string journal = dump(actual_db, "PRAGMA journal_mode");

        // Both ask the clock once per pair, in pair order.
        std::size_t asked = 0;
        const accounting::DateSource clock = [&] { return std::string(asked++ < s.tomorrow_from ? TODAY : TOMORROW); };
        const std::string expected_error = per_pair_push(expected_db, s.pairs, clock);
        asked = 0;
        const std::optional<accounting::DatabaseError> failure = accounting::push_to_DB(actual_db, s.pairs, clock);
        const std::string actual_error = failure ? accounting::describe(*failure) : std::string();
        EXPECT_EQ(actual_error, expected_error);
        if (expected_error.empty()) {
            EXPECT_EQ(asked, s.pairs.size());
        }
        EXPECT_EQ(table_rows(actual_db), table_rows(expected_db));
        EXPECT_EQ(dump(actual_db, "SELECT * FROM sqlite_sequence"), dump(expected_db, "SELECT * FROM sqlite_sequence"));
        EXPECT_EQ(dump(actual_db, "SELECT * FROM sqlite_master"), schema);
        EXPECT_EQ(dump(actual_db, "PRAGMA journal_mode"), journal);
        failures += !expected_error.empty();
        with_pairs += !s.pairs.empty();
        if (::testing::Test::HasFailure()) break;
    }
    // The tables must exercise both outcomes.
    EXPECT_GT(failures, rounds / 30);
    EXPECT_GT(with_pairs - failures, rounds / 2);
}

TEST(BulkStageAgainstPerPair, SameRowsRowidsAndFailuresOnRandomTables) { compare_on_random_tables(false, 300); }

// Today's rows read and matched by the stage itself, on tables whose keys
// compare as bytes.
TEST(BulkStageAgainstPerPair, TodaysRowsMatchedByTheirText) { compare_on_random_tables(true, 200); }

// More new rows than the cache holds pages for: they go in in key order and
// must still be numbered as inserts in pair order would number them.
TEST(BulkStageAgainstPerPair, ManyNewRowsIntoALargerTable) {
    TempDir dir;
    // Every fiftieth row is dated today: i = 50 gives f50.stream with user 350, and i = 3050 gives
    // the same key again. Updates therefore have to reach many rows for one key, while most pairs
    // find none and insert.
    const std::string setup =
        "CREATE TABLE trafficConsumption (id INTEGER PRIMARY KEY, feed_name TEXT NOT NULL, user_id TEXT NOT NULL, "
        "date TEXT NOT NULL, hls REAL NOT NULL DEFAULT 0.0, ndvr REAL NOT NULL DEFAULT 0.0, "
        "ws REAL NOT NULL DEFAULT 0.0);"
        "CREATE INDEX by_key ON trafficConsumption (feed_name, user_id, date);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO trafficConsumption (feed_name, user_id, date, ndvr) "
        "SELECT 'f' || (i % 100) || '.stream', i * 7 % 3000, CASE WHEN i % 50 = 0 THEN '2026-12-15' ELSE '2025-06-01' END, "
        "1.5 FROM n;";
    // Pairs in an order unrelated to their keys, a few of them with a row of today.
    std::mt19937_64 random(7);
    std::vector<std::string> users, feeds;
    for (int i = 0; i < 80000; ++i) {
        users.push_back(std::to_string(random() % 3000));
        feeds.push_back("f" + std::to_string(random() % 100) + ".stream");
    }
    std::vector<BandwidthPair> pairs;
    std::set<std::pair<std::string, std::string>> seen;
    for (std::size_t i = 0; i < users.size(); ++i) {
        // Repeated draws are dropped, keeping the first, because the pairs of a run are distinct.
        // The growing byte count gives distant pairs different amounts, so a mix-up between them
        // shows in the totals.
        if (seen.insert({users[i], feeds[i]}).second) pairs.push_back({users[i], feeds[i], 1048576 + i});
    }
    const std::string expected_db = dir.file("per_pair.db");
    const std::string actual_db = dir.file("bulk.db");
    test_support::execute_sql(expected_db, setup);
    test_support::execute_sql(actual_db, setup);
    const accounting::DateSource clock = [] { return std::string(TODAY); };
    ASSERT_EQ(per_pair_push(expected_db, pairs, clock), "");
    ASSERT_FALSE(accounting::push_to_DB(actual_db, pairs, clock));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two dumps of more than 100000
    // rows.
    EXPECT_TRUE(table_rows(actual_db) == table_rows(expected_db));
}

}  // namespace
