/*
 * Makes a synthetic access log together with the exact traffic in it, and compares that traffic
 * with what the job left in its SQLite database. A test takes bytes from generate_log, or the tail
 * of them from traffic_from, folds them into expected totals with add_run once per run, and sets
 * these against read_totals. Both sides are maps under the same key of user and feed, so they
 * compare directly. Database errors are reported as non-fatal test failures, and the caller still
 * gets a value back.
 */
#include "reliability_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace reliability {

// Tests the same absolute path that start_job_under_strace runs, so PATH plays no part in the
// answer.
bool have_strace() { return ::access("/usr/bin/strace", X_OK) == 0; }

Child start_job_under_strace(const std::vector<std::string>& strace_options, const Environment& environment,
                             const std::string& working_directory) {
    // The trace goes to /dev/null because strace writes it to standard error by default, where it
    // would mix with the console lines the Child captures.
    std::vector<std::string> argv{"/usr/bin/strace", "-qq", "-o", "/dev/null"};
    argv.insert(argv.end(), strace_options.begin(), strace_options.end());
    argv.push_back("--");
    argv.push_back(SEGMENT_ACCOUNTING_BINARY);
    Environment env = environment;
    // The leak checker stops threads with ptrace itself, which fails under a
    // tracer; a run that ends normally under strace would report that instead.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // An existing "a=1" becomes "a=1:detect_leaks=0"; the addition comes last because a later
    // option overrides an earlier one. Setting the variable here also stops child_environment from
    // passing on the test run's own value, and replaces one given in `environment`.
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    return start(argv, env, working_directory);
}

// Rounding comes before adding, so two runs need two calls: rounding their joint bytes once can
// give another last digit. Calls should follow the order of the runs, as sums of doubles depend on
// it.
void add_run(Totals& totals, const Traffic& traffic) {
    for (const auto& [pair, bytes] : traffic) {
        const double amount = accounting::round_to_five_decimals(bytes);
        const auto found = totals.find(pair);
        if (found == totals.end()) {
            totals.emplace(pair, amount);
        } else {
            found->second += amount;
        }
    }
}

Totals read_totals(const std::string& database, const std::string& where) {
    Totals totals;
    sqlite3* connection = nullptr;
    // Read-write, like the job's own connection: a journal left hot by a killed
    // run is rolled back first, as the job's next run would see it.
    if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails, and it has to be closed;
        // closing a null one does nothing.
        sqlite3_close(connection);
        ADD_FAILURE() << "cannot open " << database;
        return totals;
    }
    sqlite3_busy_timeout(connection, 5000);
    sqlite3_stmt* statement = nullptr;
    const std::string sql =
        "SELECT user_id, feed_name, ndvr FROM trafficConsumption" + (where.empty() ? "" : " WHERE " + where);
    if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        // The message belongs to the connection, so it is read before the close.
        ADD_FAILURE() << sqlite3_errmsg(connection);
        sqlite3_close(connection);
        return totals;
    }
    int status;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
        const PairKey key{reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))};
        // The key leaves out the date, so a pair with rows on two dates fails here as well unless
        // `where` picks one. The first value is kept.
        if (!totals.emplace(key, sqlite3_column_double(statement, 2)).second) {
            ADD_FAILURE() << "two rows for user " << key.first << " and feed " << key.second;
        }
    }
    // The loop also stops on an error such as a lock held too long; without this check a partial
    // read would pass for the full totals.
    if (status != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(connection);
    // The statement goes first: sqlite3_close refuses a connection that still has one.
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return totals;
}

// Gives "NULL" for a null column and an empty string after a failure. A query without a row counts
// as a failure too, and so does a missing database, which a read-only open does not create.
std::string query_value(const std::string& database, const std::string& sql) {
    sqlite3* connection = nullptr;
    std::string value;
    if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(connection, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 0);
            value = text ? reinterpret_cast<const char*>(text) : "NULL";
        } else {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(connection);
        }
        sqlite3_finalize(statement);
    } else {
        ADD_FAILURE() << "cannot open " << database;
    }
    sqlite3_close(connection);
    return value;
}


// Tests compare this with the checkpoint byte for byte, so the space after the colon and the
// absent line end matter.
std::string checkpoint_content(const std::string& time) {
    return "{\"last_bandwidth_check\": \"" + time + "\"}";
}

// Second 2402 of hour 7 gives 2402 / 60 = 40 and 2402 % 60 = 2, hence 07:40:02. Minutes do not
// carry into the hour, so `second` has to stay below 3600.
std::string time_of(const GeneratedLog& log, int second) {
    char time[64];
    std::snprintf(time, sizeof time, "15/Dec/2026:%02d:%02d:%02d +0000", log.hour % 100, (second / 60) % 100,
                  second % 60);
    return time;
}

// Second 0 gives the same sums as log.all; a second past the end gives an empty map.
Traffic traffic_from(const GeneratedLog& log, int second) {
    Traffic traffic;
    for (std::size_t s = static_cast<std::size_t>(second); s < log.per_second.size(); ++s) {
        for (const auto& [pair, bytes] : log.per_second[s]) traffic[pair] += bytes;
    }
    return traffic;
}

// The fixed seed makes equal arguments give an equal log, so a failure can be repeated. `users`
// and `feeds` must be above zero, being divisors below.
GeneratedLog generate_log(std::size_t lines, int users, int feeds, int seconds, int hour) {
    GeneratedLog log;
    log.hour = hour;
    log.per_second.resize(static_cast<std::size_t>(seconds));
    std::mt19937_64 random(20261215);
    log.content.reserve(lines * 170);
    std::string time;
    for (std::size_t i = 0; i < lines; ++i) {
        // Ten lines over four seconds get 0 0 0 1 1 2 2 2 3 3. The value never falls, which keeps
        // the log in time order, and stays below `seconds` because i < lines, so it is a valid
        // index into per_second.
        const int second = static_cast<int>(i * static_cast<std::size_t>(seconds) / lines);
        // The time text is rebuilt when the second changes; testing i == 0 first keeps i - 1 from
        // wrapping round.
        if (i == 0 || second != static_cast<int>((i - 1) * static_cast<std::size_t>(seconds) / lines)) {
            time = time_of(log, second);
        }
        const std::string user = std::to_string(random() % static_cast<unsigned>(users));
        const std::string feed = "f" + std::to_string(random() % static_cast<unsigned>(feeds));
        const std::uint64_t bytes = 150 + random() % 4000000;
        log.content += text_line(time, "GET /live/segments/" + feed + ".stream/segments_index/seg" +
                                           std::to_string(i) + ".ts?user_id=" + user,
                                 bytes);
        log.content += '\n';
        // The key repeats the ".stream" part of the request path, since feeds are stored under
        // that full name.
        const PairKey key{user, feed + ".stream"};
        log.all[key] += bytes;
        log.per_second[static_cast<std::size_t>(second)][key] += bytes;
    }
    log.last_time = time;
    return log;
}

}  // namespace reliability
