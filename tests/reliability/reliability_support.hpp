// Shared by the reliability tests: child processes that can be killed or
// measured, a large generated log with its exact expected totals, and the
// database totals read back as doubles.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "accounting/accounting.hpp"
#include "support/test_support.hpp"

namespace reliability {

using Environment = std::map<std::string, std::string>;

using test_support::Child;
using test_support::drain_until;
using test_support::finish;
using test_support::Finished;
using test_support::start;
using test_support::start_job;
bool have_strace();
Child start_job_under_strace(const std::vector<std::string>& strace_options, const Environment& environment,
                             const std::string& working_directory = {});

// Traffic per (user id, stored feed name), in bytes.
using PairKey = std::pair<std::string, std::string>;
using Traffic = std::map<PairKey, accounting::ByteCount>;
// ndvr per (user id, feed name), as the database holds it.
using Totals = std::map<PairKey, double>;

// What the database should hold after one more run that counts `traffic`:
// each pair gains its amount rounded to five decimals, as the job adds it.
void add_run(Totals& totals, const Traffic& traffic);
// Every row of trafficConsumption (those matching `where`, when given); a
// pair found twice fails the test.
Totals read_totals(const std::string& database, const std::string& where = "");

// The sanitizers slow the job several times over; their build runs the same
// cases on shorter logs so that the suite stays within a minute or two.
constexpr std::size_t scaled(std::size_t lines) {
#ifdef RELIABILITY_SANITIZED
    return lines / 5;
#else
    return lines;
#endif
}

// A log of `lines` segment requests spread evenly over `seconds` seconds from
// 15/Dec/2026:HOUR:00:00 +0000, for many users and feeds, with its traffic
// second by second.
struct GeneratedLog {
    std::string content;
    int hour = 0;
    std::vector<Traffic> per_second;
    Traffic all;
    std::string last_time;  // the time text of the last line
};
GeneratedLog generate_log(std::size_t lines, int users, int feeds, int seconds, int hour = 7);
// The time text of a second of the log.
std::string time_of(const GeneratedLog& log, int second);
// The traffic of the lines stamped at or after that second.
Traffic traffic_from(const GeneratedLog& log, int second);

using test_support::Host;

// The first column of the first row of a query, as text; waits out another
// writer's lock like the job does.
std::string query_value(const std::string& database, const std::string& sql);

using test_support::text_line;
std::string checkpoint_content(const std::string& time);

}  // namespace reliability
