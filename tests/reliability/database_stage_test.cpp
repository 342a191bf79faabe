// The database stage on the real binary: tables whose rowid hides behind a
// column's name, and the memory a run of a million pairs takes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>
#include <utility>

#include "reliability_support.hpp"

namespace {

using namespace reliability;
using test_support::execute_sql;
using test_support::query_rows;
using test_support::read_file;
using test_support::write_file;

const std::string T1 = "15/Dec/2026:07:40:01 +0000";

std::string segment_line(const std::string& feed, const std::string& user, std::uint64_t bytes) {
    return text_line(T1, "GET /live/segments/" + feed + ".stream/segments_index/seg.ts?user_id=" + user, bytes) + "\n";
}

// A column named rowid (or _rowid_, or oid) is read and written wherever
// the statement names it; the job addresses rows by a name that no column
// takes, and refuses a table where every name is taken.
TEST(DatabaseStage, ColumnsThatShadowTheRowid) {
    struct Case {
        const char* name;
        std::vector<std::string> shadows;  // columns that take the rowid's names
        bool integer_key;                  // an INTEGER PRIMARY KEY first, the rowid under a name of its own
        bool refused;
    };
    const Case cases[] = {
        {"a column named rowid", {"rowid"}, false, false},
        {"rowid and _rowid_ in other letter cases", {"RowId", "_ROWID_"}, false, false},
        {"rowid and oid beside an INTEGER PRIMARY KEY", {"rowid", "oid"}, true, false},
        {"all three names taken", {"rowid", "_rowid_", "oid"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        std::filesystem::remove(host.db);
        // The shadowing columns hold the same number in both rows, so a name
        // that reaches a column instead of the rowid writes one pair's total
        // into both rows.
        std::string columns = c.integer_key ? "id INTEGER PRIMARY KEY, " : "";
        for (const std::string& shadow : c.shadows) columns += shadow + " INTEGER, ";
        std::string rows;
        for (const auto& [feed, user] : {std::pair{"a", "1"}, std::pair{"b", "2"}}) {
            rows += "INSERT INTO trafficConsumption VALUES (" + std::string(c.integer_key ? "NULL, " : "");
            for (std::size_t i = 0; i < c.shadows.size(); ++i) rows += "7, ";
            rows += "'" + std::string(feed) + ".stream', '" + user + "', '" + test_support::utc_today() +
                    "', 0.0, 1.0, 0.0);";
        }
        const std::string create = "CREATE TABLE trafficConsumption (" + columns +
                                   "feed_name TEXT, user_id TEXT, date TEXT, hls REAL, ndvr REAL, ws REAL);";
        execute_sql(host.db, create + rows);
        write_file(host.log, segment_line("a", "1", 1048576) + segment_line("c", "3", 2097152));
        const std::string before = read_file(host.db);

        const Finished run = host.run();
        if (c.refused) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.messages.back(),
                      "ERROR - Error in inserting in DB: An error occurred: table trafficConsumption has columns named "
                      "rowid, _rowid_ and oid, which hide the rows' rowid");
            EXPECT_TRUE(read_file(host.db) == before) << "the database file changed";
            EXPECT_FALSE(std::filesystem::exists(host.checkpoint));
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.standard_error;
        EXPECT_EQ(query_rows(host.db, "SELECT feed_name, user_id, ndvr FROM trafficConsumption ORDER BY feed_name"),
                  (std::vector<std::vector<std::string>>{
                      {"a.stream", "1", "2.0"}, {"b.stream", "2", "1.0"}, {"c.stream", "3", "2.0"}}));
    }
}

// 16 MiB and 128 bytes a (user, feed) pair hold for a million pairs, into a
// table that has rows of earlier days and of today for some of them. The
// log (about 130 MB) is read in as many parts as the test may use cores, up
// to eight: the parts share one table, so the bound holds whatever their
// number.
TEST(DatabaseStage, MillionPairsStayWithinTheMemoryBound) {
#ifdef RELIABILITY_SANITIZED
    GTEST_SKIP() << "shadow memory and the allocator's quarantine would be measured too";
#endif
    constexpr int USERS = 10000, FEEDS = 100;
    constexpr std::size_t PAIRS = std::size_t{USERS} * FEEDS;
    Host host;
    execute_sql(host.db,
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
                "INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) "
                "SELECT 'f' || (i % 100) || '.stream', i / 100, CASE WHEN i % 10 = 0 THEN '" +
                    test_support::utc_today() + "' ELSE '2025-06-01' END, 0.0, 1.0, 0.0 FROM n");
    // Every pair once, in random order, written out in blocks.
    std::vector<std::uint32_t> order(PAIRS);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
    {
        const int fd = ::open(host.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string block;
        for (std::size_t i = 0; i < PAIRS; ++i) {
            block += segment_line("f" + std::to_string(order[i] % FEEDS), std::to_string(order[i] / FEEDS), 150 + i);
            if (block.size() > (1 << 20) || i + 1 == PAIRS) {
                ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
                block.clear();
            }
        }
        ::close(fd);
    }
    const std::string peak_file = host.dir.file("peak");
    Child child = start({PEAK_RSS_BINARY, peak_file, SEGMENT_ACCOUNTING_BINARY}, host.environment());
    const Finished run = finish(child, std::chrono::minutes(3));
    ASSERT_EQ(run.status, 0) << run.standard_error.substr(run.standard_error.size() - std::min<std::size_t>(2000, run.standard_error.size()));
    EXPECT_EQ(query_rows(host.db, "SELECT count(*) FROM trafficConsumption")[0][0], std::to_string(PAIRS + 90000));
    const long peak_kib = std::stol(read_file(peak_file));
    const long bound_kib = (16l << 10) + static_cast<long>(128 * PAIRS / 1024);
    std::cout << "peak RSS " << peak_kib << " KiB of " << bound_kib << " KiB, " << run.seconds << " s\n";
    EXPECT_LE(peak_kib, bound_kib);
}

}  // namespace
