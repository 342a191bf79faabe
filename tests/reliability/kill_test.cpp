// The real binary killed with SIGKILL at many moments of a run on a large log,
// then run once normally, then once more after new lines: the totals must be
// exact wherever the kill fell, the COMMIT and every step after it included,
// and neither the checkpoint nor the positions file is ever left truncated.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <sstream>

#include "reliability_support.hpp"

namespace {

using namespace reliability;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr int SECONDS_IN_LOG = 60;
constexpr int HALFWAY = 30;

// Where a killed run had got to, judged from what it left behind.
enum class Stage {
    before_commit,  // nothing of it is in the database
    after_commit,   // its rows are in: its commit record lets the next run finish it
};

const char* name_of(Stage stage) {
    return stage == Stage::before_commit ? "before the commit" : "after the commit";
}

// Lines written after the killed run: every later run must count them once.
const std::string LATER_TIME = "15/Dec/2026:09:00:00 +0000";
std::string later_lines() {
    return text_line(LATER_TIME, "GET /live/segments/later.stream/segments_index/i?user_id=77", 1048576) + "\n" +
           text_line(LATER_TIME, "GET /live/segments/later.stream/segments_index/i?user_id=78", 524288) + "\n";
}
const Traffic LATER_TRAFFIC{{{"77", "later.stream"}, 1048576}, {{"78", "later.stream"}, 524288}};

struct Fixture {
    GeneratedLog log = generate_log(scaled(300000), 1000, 5, SECONDS_IN_LOG);
    TempDir shared;
    std::string log_path = shared.file("access.log");

    Fixture() { write_file(log_path, log.content); }

    // A fresh database and its own copy of the log, which grows later; with
    // `halfway`, a checkpoint from an earlier run that stopped in the middle
    // of this log (an older version of the job, which kept no positions).
    std::unique_ptr<Host> host(bool halfway) const {
        auto made = std::make_unique<Host>();
        std::filesystem::copy_file(log_path, made->log);
        if (halfway) write_file(made->checkpoint, checkpoint_content(time_of(log, HALFWAY)));
        return made;
    }
    Environment environment(const Host& host) const { return host.environment(); }
    // The totals after the killed run and one normal run, wherever the kill fell.
    Totals expected(bool halfway) const {
        Totals totals;
        add_run(totals, halfway ? traffic_from(log, HALFWAY) : log.all);
        return totals;
    }
};

// The checkpoint and the positions after a kill: the old ones, or the new ones, whole.
void expect_whole_files(const Fixture& fixture, const Host& host, bool halfway, const std::string& label) {
    const std::string old = halfway ? checkpoint_content(time_of(fixture.log, HALFWAY)) : "";
    const std::string moved = checkpoint_content(fixture.log.last_time);
    if (std::filesystem::exists(host.checkpoint + ".positions")) {
        const std::string positions = read_file(host.checkpoint + ".positions");
        EXPECT_NE(positions.find("\"offset\": " + std::to_string(fixture.log.content.size()) + ","),
                  std::string::npos)
            << label << ": positions hold " << positions;
    }
    if (!std::filesystem::exists(host.checkpoint)) {
        EXPECT_FALSE(halfway) << label << ": the old checkpoint is gone";
        return;
    }
    const std::string content = read_file(host.checkpoint);
    EXPECT_TRUE(content == moved || (halfway && content == old)) << label << ": checkpoint holds '" << content << "'";
}

// The normal run after a kill, and what it must leave: every line counted
// once, the checkpoint moved, no temporary file left, and one INFO line when
// there was something to finish or to clear. Then lines written later, which
// the run after them counts exactly once.
Stage finish_after_kill(const Fixture& fixture, const Host& host, bool halfway, const std::string& label) {
    const std::string record = host.checkpoint + ".commit";
    // Left by a run killed before its renames were done: something to
    // finish or to clear, which the next run says in one INFO line.
    const bool leftovers = std::filesystem::exists(host.checkpoint + ".tmp") ||
                           std::filesystem::exists(host.checkpoint + ".positions.tmp");
    // The database starts empty. Opening it rolls a hot journal back, as the
    // next run would.
    const Stage stage = read_totals(host.db).empty() ? Stage::before_commit : Stage::after_commit;
    const Finished normal = test_support::run_binary({}, fixture.environment(host));
    EXPECT_EQ(normal.status, 0) << label << "\n" << normal.standard_error;
    Totals totals = read_totals(host.db);
    EXPECT_EQ(totals, fixture.expected(halfway)) << label << ": " << name_of(stage) << "\n" << normal.standard_error;
    EXPECT_EQ(read_file(host.checkpoint), checkpoint_content(fixture.log.last_time)) << label;
    int notices = 0;
    for (const std::string& message : normal.messages) {
        if (message.find("The commit record '" + record + "'") != std::string::npos ||
            message.find("left by a run that ended before its commit") != std::string::npos) {
            ++notices;
            EXPECT_EQ(message.rfind("INFO - ", 0), 0u) << label << ": " << message;
        }
    }
    EXPECT_EQ(notices, leftovers ? 1 : 0) << label << "\n" << normal.standard_error;

    std::ofstream(host.log, std::ios::app) << later_lines();
    const Finished later = test_support::run_binary({}, fixture.environment(host));
    EXPECT_EQ(later.status, 0) << label << "\n" << later.standard_error;
    add_run(totals, LATER_TRAFFIC);
    EXPECT_EQ(read_totals(host.db), totals) << label << ": the later lines";
    EXPECT_EQ(read_file(host.checkpoint), checkpoint_content(LATER_TIME)) << label;
    for (const char* suffix : {".tmp", ".positions.tmp"}) {
        EXPECT_FALSE(std::filesystem::exists(host.checkpoint + suffix)) << label << ": " << suffix << " left";
    }
    return stage;
}

// One system call of a traced run.
struct Call {
    std::string name;
    std::string first_argument;  // a file descriptor or a quoted path
    std::string line;            // as strace wrote it
    double start = 0;            // seconds
    double duration = 0;
};

std::vector<Call> read_trace(const std::string& path) {
    std::vector<Call> calls;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // 1797326992.844035 unlink("/tmp/x/q.db-journal") = 0 <0.000426>
        const std::size_t space = line.find(' ');
        const std::size_t paren = line.find('(', space);
        if (space == std::string::npos || paren == std::string::npos) continue;
        Call call;
        call.line = line;
        call.start = std::stod(line.substr(0, space));
        call.name = line.substr(space + 1, paren - space - 1);
        const std::size_t argument_end = line.find_first_of(",)", paren);
        call.first_argument = line.substr(paren + 1, argument_end - paren - 1);
        if (const std::size_t open = line.rfind('<'); open != std::string::npos) {
            call.duration = std::stod(line.substr(open + 1));
        }
        calls.push_back(call);
    }
    return calls;
}

// Kill exactly at the `occurrence`-th call (from 1) of `syscall`, before it runs.
struct KillPoint {
    std::string label;
    std::string syscall;
    int occurrence;
};

// Every traced call from the first write of the checkpoint aside to the end
// of the run: the whole commit, the record, the COMMIT and the renames and
// syncs after it included.
std::vector<KillPoint> kill_points(const std::vector<Call>& calls) {
    std::map<std::string, int> seen;
    std::vector<KillPoint> points;
    bool started = false;
    for (const Call& call : calls) {
        const int occurrence = ++seen[call.name];
        started = started || (call.name == "write" && call.line.find("last_bandwidth_check") != std::string::npos);
        if (started) points.push_back({call.line.substr(call.line.find(' ') + 1, 100), call.name, occurrence});
    }
    return points;
}

TEST(Kill, AtEverySyscallOfTheCommit) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed (tools/debian-packages.txt lists it)";
    const Fixture fixture;
    const std::vector<std::string> traced{"-e", "trace=write,fsync,fdatasync,pwrite64,unlink,rename"};
    for (const bool halfway : {false, true}) {
        // A normal run under strace shows where the kills go.
        const auto reference = fixture.host(halfway);
        const std::string trace = reference->dir.file("trace");
        std::vector<std::string> options{"-ttt", "-T", "-o", trace};
        options.insert(options.end(), traced.begin(), traced.end());
        Child child = start_job_under_strace(options, fixture.environment(*reference));
        const Finished traced_run = finish(child);
        ASSERT_EQ(traced_run.status, 0) << traced_run.standard_error;
        const std::vector<KillPoint> points = kill_points(read_trace(trace));
        ASSERT_GE(points.size(), 20u) << read_file(trace);

        std::map<Stage, int> stages;
        for (const KillPoint& point : points) {
            const std::string label =
                point.syscall + " #" + std::to_string(point.occurrence) + " " + point.label +
                (halfway ? " (from a checkpoint)" : " (first run)");
            const auto host = fixture.host(halfway);
            std::vector<std::string> inject = traced;
            inject.push_back("-e");
            inject.push_back("inject=" + point.syscall + ":signal=SIGKILL:when=" + std::to_string(point.occurrence));
            Child killed_child = start_job_under_strace(inject, fixture.environment(*host));
            const Finished killed = finish(killed_child);
            EXPECT_EQ(killed.status, 128 + SIGKILL) << label << "\n" << killed.standard_error;
            expect_whole_files(fixture, *host, halfway, label);
            ++stages[finish_after_kill(fixture, *host, halfway, label)];
        }
        std::cout << points.size() << " kills" << (halfway ? " from a checkpoint" : "") << ": "
                  << stages[Stage::before_commit] << " before the commit, " << stages[Stage::after_commit]
                  << " after it\n";
        // Both sides of the commit were hit.
        EXPECT_GT(stages[Stage::before_commit], 0);
        EXPECT_GT(stages[Stage::after_commit], 0);
    }
}

TEST(Kill, AtSpreadMoments) {
    const Fixture fixture;
    // How long a whole run takes here, to spread the kills over it and a
    // little past it (a run slowed by the machine's load gets further): the
    // quicker of two, the first paying for a cold cache.
    double whole = 1e9;
    for (int i = 0; i < 2; ++i) {
        const auto timing = fixture.host(false);
        const Finished run = test_support::run_binary({}, fixture.environment(*timing));
        ASSERT_EQ(run.status, 0) << run.standard_error;
        whole = std::min(whole, run.seconds);
    }

    constexpr int KILLS = 16;
    std::map<std::string, int> seen;
    for (int i = 0; i < KILLS; ++i) {
        const bool halfway = i % 2 == 1;
        const auto delay = std::chrono::duration<double>(whole * 1.6 * (i + 0.5) / KILLS);
        const std::string label = "kill after " + std::to_string(delay.count()) + " s";
        const auto host = fixture.host(halfway);
        Child child = start_job(fixture.environment(*host));
        drain_until(child, child.started + std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
        ::kill(child.pid, SIGKILL);
        const Finished killed = finish(child);
        expect_whole_files(fixture, *host, halfway, label);
        // What it left tells roughly where it was.
        const bool journal = std::filesystem::exists(host->db + "-journal");
        const bool prepared = std::filesystem::exists(host->checkpoint + ".tmp");
        const Stage stage = finish_after_kill(fixture, *host, halfway, label);
        std::string where = name_of(stage);
        if (killed.status == 0) {
            where = "finished before the kill";
        } else if (stage == Stage::before_commit) {
            where = journal ? "inside the transaction" : prepared ? "checkpoint prepared" : "reading the log";
        }
        ++seen[where];
    }
    std::cout << "kills at spread moments over a run of " << whole << " s:";
    for (const auto& [where, count] : seen) std::cout << " " << where << " " << count << ";";
    std::cout << "\n";
}

// A run whose transaction outgrows SQLite's cache writes pages to the
// database before its commit, each time after syncing the journal that holds
// their old content. Killed at any such write, the next opening of the
// database rolls the run back to the very bytes of before, and the next run
// counts everything once.
TEST(Kill, InsideATransactionThatOutgrowsTheCache) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed (tools/debian-packages.txt lists it)";
    const GeneratedLog log = generate_log(scaled(200000), 1000, 100, SECONDS_IN_LOG);
    // Rows of earlier days for the same users and feeds: the run's new keys
    // land all over their index, whose old pages go to the journal.
    const Host base;
    write_file(base.log, log.content);
    test_support::execute_sql(base.db,
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
                              "INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) "
                              "SELECT 'f' || (i % 100) || '.stream', i * 7 % 1000, '2025-01-' || (10 + i % 20), "
                              "0.0, 1.5, 0.0 FROM n");
    const std::string before = read_file(base.db);
    const auto copy_of_base = [&] {
        auto host = std::make_unique<Host>();
        std::filesystem::copy_file(base.log, host->log, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(base.db, host->db, std::filesystem::copy_options::overwrite_existing);
        return host;
    };

    const std::vector<std::string> traced{"-e", "trace=pwrite64,fdatasync,unlink"};
    const auto reference = copy_of_base();
    const std::string trace = reference->dir.file("trace");
    std::vector<std::string> options{"-ttt", "-T", "-o", trace};
    options.insert(options.end(), traced.begin(), traced.end());
    Child child = start_job_under_strace(options, reference->environment());
    const Finished traced_run = finish(child);
    ASSERT_EQ(traced_run.status, 0) << traced_run.standard_error;

    // The database's descriptor is the one synced last before the journal goes.
    const std::vector<Call> calls = read_trace(trace);
    std::string database_fd;
    for (const Call& call : calls) {
        if (call.name == "unlink") break;
        if (call.name == "fdatasync") database_fd = call.first_argument;
    }
    std::vector<int> page_writes;
    int pwrites = 0, journal_writes_after_a_page = 0;
    for (const Call& call : calls) {
        if (call.name == "unlink") break;
        if (call.name != "pwrite64") continue;
        ++pwrites;
        if (call.first_argument == database_fd) {
            page_writes.push_back(pwrites);
        } else if (!page_writes.empty()) {
            ++journal_writes_after_a_page;
        }
    }
    // The journal grew after pages reached the database: the cache spilled.
    ASSERT_GT(journal_writes_after_a_page, 0) << read_file(trace);

    for (const double share : {0.0, 0.25, 0.5, 0.75}) {
        const int occurrence = page_writes[static_cast<std::size_t>(share * static_cast<double>(page_writes.size()))];
        const std::string label = "database page write " + std::to_string(occurrence) + " of the run's pwrite64 calls";
        const auto host = copy_of_base();
        std::vector<std::string> inject = traced;
        inject.push_back("-e");
        inject.push_back("inject=pwrite64:signal=SIGKILL:when=" + std::to_string(occurrence));
        Child killed_child = start_job_under_strace(inject, host->environment());
        const Finished killed = finish(killed_child);
        EXPECT_EQ(killed.status, 128 + SIGKILL) << label << "\n" << killed.standard_error;
        EXPECT_TRUE(std::filesystem::exists(host->db + "-journal")) << label;

        // The first connection that may write rolls the hot journal back.
        test_support::execute_sql(host->db, "SELECT count(*) FROM trafficConsumption");
        EXPECT_EQ(test_support::query_rows(host->db, "PRAGMA integrity_check"),
                  (std::vector<std::vector<std::string>>{{"ok"}}))
            << label;
        EXPECT_TRUE(read_file(host->db) == before) << label << ": the database differs from before the run";

        const Finished normal = test_support::run_binary({}, host->environment());
        EXPECT_EQ(normal.status, 0) << label << "\n" << normal.standard_error;
        Totals expected;
        add_run(expected, log.all);
        EXPECT_EQ(read_totals(host->db, "date > '2025-12-31'"), expected) << label;
    }
}

}  // namespace
