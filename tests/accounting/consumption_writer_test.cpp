/*
 * Runs push_to_DB on SQLite files made in a temporary directory and compares the table, or the
 * file's bytes, with what should be there afterwards. A test sets up a schema and rows, pushes
 * pairs of user, feed and byte count, then reads the rows back as text. Byte counts reach the ndvr
 * column in units of 1048576, so 262144 adds 0.25. One push is one transaction: the failure cases
 * check the message as well as that nothing was written. The date comes from a function handed in,
 * which lets tests fix it or move it on between pairs.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "accounting/accounting.hpp"
#include "support/test_support.hpp"

namespace {

using accounting::BandwidthPair;
using test_support::consumption_rows;
using test_support::execute_sql;
using test_support::make_database;
using test_support::TempDir;
using test_support::write_file;

// The SQL and the expected rows below spell this day out again, so they have to change together
// with it.
constexpr const char* TODAY = "2026-12-15";
// Takes the place of the system clock, so that a test run over midnight cannot change the date of
// the rows.
const accounting::DateSource fixed_today = [] { return std::string(TODAY); };

// The failure as the console shows it; empty on success.
std::string detail(const std::optional<accounting::DatabaseError>& error) {
    return error ? accounting::describe(*error) : std::string();
}

// Gives "" for success, so that a test can compare the outcome as a string and a failed check
// prints the database's message.
std::string push(const std::string& database, const std::vector<BandwidthPair>& pairs) {
    return detail(accounting::push_to_DB(database, pairs, fixed_today));
}

TEST(PushToDb, InsertsAndUpdatesTodaysRows) {
    TempDir dir;
    const std::string db = dir.file("q.db");
    make_database(db);
    // Only the first row is today's row for user 42 on this feed. The others differ by the day or
    // by the leading zero of '042' and must come out unchanged. The 2.5 and 3.5 beside ndvr show
    // that an update leaves hls and ws alone.
    execute_sql(db,
                "INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) VALUES "
                "('cam7.stream', '42', '2026-12-15', 2.5, 1.5, 3.5),"
                "('cam7.stream', '42', '2026-12-14', 0.0, 9.0, 0.0),"
                "('cam7.stream', '042', '2026-12-15', 0.0, 1.0, 0.0)");
    // 262144 bytes are 0.25, which takes 1.5 to 1.75. 16384 and 49152 bytes are exactly 0.015625
    // and 0.046875, ties at five decimals that go to the even digit: 0.01562 and 0.04688. Rounding
    // half up would give 0.01563 for the first.
    ASSERT_EQ(push(db, {{"42", "cam7.stream", 262144}, {"42", "lobby.stream", 150}, {"7", "cam7.stream", 16384},
                        {"8", "cam7.stream", 49152}}),
              "");
    EXPECT_EQ(consumption_rows(db), (std::vector<std::string>{
                                        "cam7.stream|042|2026-12-15|0.0|1.0|0.0",
                                        "cam7.stream|42|2026-12-14|0.0|9.0|0.0",
                                        "cam7.stream|42|2026-12-15|2.5|1.75|3.5",
                                        "cam7.stream|7|2026-12-15|0.0|0.01562|0.0",
                                        "cam7.stream|8|2026-12-15|0.0|0.04688|0.0",
                                        "lobby.stream|42|2026-12-15|0.0|0.00014|0.0",
                                    }));
    // Only the run's amount is rounded: the total is base + rounded amount.
    ASSERT_EQ(push(db, {{"42", "lobby.stream", 150}}), "");
    // 150 bytes are 0.000143..., rounded to 0.00014 in each run, hence 0.00028 after two. Rounding
    // the sum of the exact amounts would give 0.00029.
    EXPECT_EQ(test_support::query_rows(db, "SELECT ndvr FROM trafficConsumption WHERE feed_name = 'lobby.stream'")[0][0],
              "0.00028");
}

// Both rows match feed, user and date. The total is taken from the first, 1.0 + 1.0 = 2.0, and the
// update by key writes it over the second row's 5.0 too, instead of making that 6.0.
TEST(PushToDb, TwoMatchingRowsBothGetTheFirstRowsTotal) {
    TempDir dir;
    const std::string db = dir.file("q.db");
    make_database(db);
    execute_sql(db,
                "INSERT INTO trafficConsumption (id, feed_name, user_id, date, hls, ndvr, ws) VALUES "
                "(1, 'a.stream', '1', '2026-12-15', 0.0, 1.0, 0.0), (2, 'a.stream', '1', '2026-12-15', 0.0, 5.0, 0.0)");
    ASSERT_EQ(push(db, {{"1", "a.stream", 1048576}}), "");
    EXPECT_EQ(consumption_rows(db), (std::vector<std::string>{"a.stream|1|2026-12-15|0.0|2.0|0.0",
                                                              "a.stream|1|2026-12-15|0.0|2.0|0.0"}));
}

// A table of exactly the six named columns has ws, not ndvr, sixth.
TEST(PushToDb, ReadsTheTotalByColumnName) {
    TempDir dir;
    const std::string db = dir.file("q.db");
    // Read by position, the sixth column would give 100.0 as the base and 101.0 as the total.
    execute_sql(db,
                "CREATE TABLE trafficConsumption (feed_name TEXT, user_id TEXT, date TEXT, hls REAL, ndvr REAL, ws REAL);"
                "INSERT INTO trafficConsumption VALUES ('a.stream', '1', '2026-12-15', 0.0, 1.0, 100.0)");
    ASSERT_EQ(push(db, {{"1", "a.stream", 1048576}}), "");
    EXPECT_EQ(consumption_rows(db), (std::vector<std::string>{"a.stream|1|2026-12-15|0.0|2.0|100.0"}));
}

// A column of TEXT affinity stores the job's own totals as text; a plain
// decimal text is read as its number, any other text is not a number.
TEST(PushToDb, TotalsStoredAsText) {
    TempDir dir;
    const std::string db = dir.file("q.db");
    execute_sql(db, "CREATE TABLE trafficConsumption (feed_name TEXT, user_id TEXT, date TEXT, hls REAL, ndvr TEXT, ws REAL)");
    // The first run inserts 1.5, which the column keeps as the text '1.5'. The second has to read
    // that text as a number to reach 2.5, or the job would fail on its own output.
    ASSERT_EQ(push(db, {{"1", "a.stream", 1572864}}), "");
    ASSERT_EQ(push(db, {{"1", "a.stream", 1048576}}), "");
    EXPECT_EQ(test_support::query_rows(db, "SELECT ndvr, typeof(ndvr) FROM trafficConsumption"),
              (std::vector<std::vector<std::string>>{{"2.5", "text"}}));

    // Accepted are an optional minus sign, digits and, after a point, at least one more digit;
    // 0.25 is then added, so '-2' gives -1.75 and '007.250' gives 7.5. x'31' holds the byte of the
    // digit 1 but is a blob, not text, and so is refused.
    const struct {
        const char* stored;
        const char* total;  // nullptr: not a number
    } cases[] = {
        {"'1.5'", "1.75"}, {"'-2'", "-1.75"}, {"'007.250'", "7.5"}, {"'0'", "0.25"},
        {"'1e3'", nullptr}, {"' 1.5'", nullptr}, {"'1.5 '", nullptr}, {"'1.'", nullptr},
        {"'.5'", nullptr},  {"'+1'", nullptr},   {"''", nullptr},     {"'-'", nullptr},
        {"x'31'", nullptr},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("case.db");
        // The cases share one path, and CREATE TABLE would fail on the table left by the case
        // before.
        std::filesystem::remove(path);
        // Columns declared without a type have no affinity, so SQLite keeps the quoted values as
        // text and x'31' as a blob.
        execute_sql(path, std::string("CREATE TABLE trafficConsumption (feed_name, user_id, date, hls, ndvr, ws);"
                                      "INSERT INTO trafficConsumption VALUES ('a.stream', '1', '2026-12-15', 0, ") +
                              c.stored + ", 0)");
        const std::string error = push(path, {{"1", "a.stream", 262144}});
        if (c.total) {
            EXPECT_EQ(error, "") << c.stored;
            EXPECT_EQ(test_support::query_rows(path, "SELECT ndvr FROM trafficConsumption")[0][0], c.total) << c.stored;
        } else {
            EXPECT_EQ(error,
                      "An error occurred: the ndvr of the row for feed 'a.stream', user '1' and date 2026-12-15 is not a number")
                << c.stored;
        }
    }
}

// '42' and '042' are two pairs of the sums, but one key to a user_id column
// of INTEGER affinity: the second adds to the row the first wrote, as two
// lookups one after the other would.
TEST(PushToDb, PairsTheTableSeesAsOneKey) {
    TempDir dir;
    const std::string db = dir.file("q.db");
    execute_sql(db,
                "CREATE TABLE trafficConsumption (feed_name TEXT COLLATE NOCASE, user_id INTEGER, date TEXT, hls REAL, "
                "ndvr REAL, ws REAL)");
    // '42' inserts 1.0 and '042' raises that row to 1.5; 'Cam7.stream' inserts 1.0 and
    // 'CAM7.stream' raises it to 1.25, the row keeping the spelling that came first. Looking up
    // all pairs before writing would miss the rows this same run inserts and leave four rows
    // instead of two.
    ASSERT_EQ(push(db, {{"42", "cam7.stream", 1048576}, {"7", "Cam7.stream", 1048576}, {"042", "cam7.stream", 524288},
                        {"7", "CAM7.stream", 262144}}),
              "");
    EXPECT_EQ(test_support::query_rows(db, "SELECT rowid, feed_name, user_id, ndvr FROM trafficConsumption ORDER BY rowid"),
              (std::vector<std::vector<std::string>>{{"1", "cam7.stream", "42", "1.5"},
                                                     {"2", "Cam7.stream", "7", "1.25"}}));
}

TEST(PushToDb, ReadsTheDateForEachPair) {
    TempDir dir;
    const std::string db = dir.file("q.db");
    make_database(db);
    // The clock moves to the next day after its first call, as in a run over midnight. A single
    // date read at the start would put both rows on the 15th, and a second call for the first pair
    // would put its row on the 16th.
    int calls = 0;
    ASSERT_EQ(detail(accounting::push_to_DB(
                  db, {{"1", "a.stream", 1048576}, {"2", "a.stream", 1048576}},
                  [&] { return ++calls == 1 ? std::string("2026-12-15") : std::string("2026-12-16"); })),
              "");
    EXPECT_EQ(consumption_rows(db), (std::vector<std::string>{"a.stream|1|2026-12-15|0.0|1.0|0.0",
                                                              "a.stream|2|2026-12-16|0.0|1.0|0.0"}));
}

TEST(PushToDb, FailuresLeaveNothingWritten) {
    TempDir dir;
    // Where a stored total is bad, it belongs to the second pair, so the run fails after the first
    // pair was dealt with, and that work must leave no trace.
    const std::vector<BandwidthPair> pairs{{"1", "a.stream", 1048576}, {"2", "b.stream", 1048576}};
    const struct {
        const char* name;
        const char* setup;  // SQL; nullptr: the file is not a database
        std::string error;
    } cases[] = {
        {"no table", "CREATE TABLE other (x)", "SQLite error occurred: no such table: trafficConsumption"},
        {"not a database", nullptr, "SQLite error occurred: file is not a database"},
        {"total is text",
         "CREATE TABLE trafficConsumption (feed_name, user_id, date, hls, ndvr, ws);"
         "INSERT INTO trafficConsumption VALUES ('b.stream', '2', '2026-12-15', 0, 'lots', 0)",
         "An error occurred: the ndvr of the row for feed 'b.stream', user '2' and date 2026-12-15 is not a number"},
        {"total is null",
         "CREATE TABLE trafficConsumption (feed_name, user_id, date, hls, ndvr, ws);"
         "INSERT INTO trafficConsumption VALUES ('b.stream', '2', '2026-12-15', 0, NULL, 0)",
         "An error occurred: the ndvr of the row for feed 'b.stream', user '2' and date 2026-12-15 is not a number"},
        {"no ndvr column",
         "CREATE TABLE trafficConsumption (feed_name, user_id, date, hls, ws);"
         "INSERT INTO trafficConsumption VALUES ('a.stream', '1', '2026-12-15', 0, 0)",
         "An error occurred: table trafficConsumption has no column ndvr"},
    };
    for (const auto& c : cases) {
        const std::string db = dir.file(std::string(c.name) + ".db");
        if (c.setup) {
            execute_sql(db, c.setup);
        } else {
            // These bytes lack SQLite's file header. An empty file would not do here, since SQLite
            // takes it for a new database.
            write_file(db, std::string(4096, 'x'));
        }
        const std::string before = test_support::read_file(db);
        EXPECT_EQ(push(db, pairs), c.error) << c.name;
        EXPECT_EQ(test_support::read_file(db), before) << c.name;
        // With nothing to write, no table is touched and the run succeeds.
        EXPECT_EQ(push(db, {}), "") << c.name;
    }
}

// A failure after the transaction has outgrown the cache: pages were already
// written to the database, and the rollback reads their old content back
// from the journal.
TEST(PushToDb, FailureAfterPagesReachedTheFileLeavesItAsBefore) {
    TempDir dir;
    const std::string db = dir.file("q.db");
    make_database(db);
    // Earlier days for the same keys, so that today's rows land all over the
    // index; a row of the next day whose total is not a number.
    execute_sql(db,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                "INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) "
                "SELECT 'f' || (i % 100) || '.stream', i % 2000, '2025-01-' || (10 + i % 20), 0.0, 1.5, 0.0 FROM n;"
                "INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) "
                "VALUES ('f0.stream', '0', '2026-12-16', 0.0, 'lots', 0.0)");
    std::vector<std::string> users, feeds;
    // Users 0 to 1999 on each of the feeds f0 to f49 give 100000 different keys. None has a row
    // for today yet, so each pair inserts one.
    for (int i = 0; i < 100000; ++i) {
        users.push_back(std::to_string(i % 2000));
        feeds.push_back("f" + std::to_string(i / 2000) + ".stream");
    }
    std::vector<BandwidthPair> pairs;
    for (std::size_t i = 0; i < users.size(); ++i) pairs.push_back({users[i], feeds[i], 1048576});
    // Repeats the first key, but the clock gives it the next day, where the stored total is
    // 'lots'. The failure thus comes after 100000 inserts.
    pairs.push_back({"0", "f0.stream", 1048576});
    std::size_t asked = 0;
    // Counts on one call for each pair: the first 100000 calls give TODAY and the one after them
    // gives 2026-12-16.
    const accounting::DateSource clock = [&] { return std::string(asked++ < users.size() ? TODAY : "2026-12-16"); };
    const std::string before = test_support::read_file(db);
    EXPECT_EQ(detail(accounting::push_to_DB(db, pairs, clock)),
              "An error occurred: the ndvr of the row for feed 'f0.stream', user '0' and date 2026-12-16 is not a "
              "number");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print the contents of both files on a
    // mismatch.
    EXPECT_TRUE(test_support::read_file(db) == before) << "the database differs from before the run";
    // A finished rollback removes the journal. One left behind would make the next connection roll
    // back again.
    EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
}

TEST(PushToDb, PathThatCannotBeOpened) {
    TempDir dir;
    const std::string db = dir.file("missing/q.db");
    // No pairs are given and the error still comes, so the database is opened even when there is
    // nothing to write.
    const std::optional<accounting::DatabaseError> error = accounting::push_to_DB(db, {}, fixed_today);
    ASSERT_TRUE(error);
    EXPECT_EQ(detail(error), "SQLite error occurred: unable to open database file");
    EXPECT_EQ(error->kind, accounting::DatabaseError::Kind::sqlite);
    EXPECT_EQ(error->code, SQLITE_CANTOPEN);
    // SQLITE_CANTOPEN covers many causes; the system's error number tells that a part of the path
    // does not exist.
    EXPECT_EQ(error->system_errno, ENOENT);
    EXPECT_EQ(error->path, db);
}

TEST(PushToDb, ReadOnlyFile) {
    TempDir dir;
    const std::string db = dir.file("q.db");
    make_database(db);
    // Root ignores permission bits, so the file is made immutable instead.
    if (std::system(("chattr +i '" + db + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "chattr +i not available";
    // Both outcomes are only stored here and checked once the flag is off again.
    const auto pushed = push(db, {{"1", "a.stream", 1048576}});
    const auto empty = push(db, {});
    // Left immutable, the file would outlive its temporary directory.
    EXPECT_EQ(std::system(("chattr -i '" + db + "'").c_str()), 0);
    // SQLite opens a file it may not write as read-only, so the error comes with the first write
    // and the run without pairs succeeds.
    EXPECT_EQ(pushed, "SQLite error occurred: attempt to write a readonly database");
    EXPECT_EQ(empty, "");
    EXPECT_TRUE(consumption_rows(db).empty());
}

TEST(PushToDb, LockHeldLongerThanTheBusyTimeout) {
    TempDir dir;
    const std::string db = dir.file("q.db");
    make_database(db);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    // An exclusive lock keeps out readers as well as writers, so the push has to wait whichever it
    // tries first.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = push(db, {{"1", "a.stream", 1048576}});
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lock has to go before the checks, since consumption_rows reads the same database.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(outcome, "SQLite error occurred: database is locked");
    // The wait has to be about five seconds. The lower bound leaves 100 ms for a wait that ends a
    // little early; the upper one allows for a slow machine but not for a second full wait.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(8));
    EXPECT_TRUE(consumption_rows(db).empty());
}

}  // namespace
