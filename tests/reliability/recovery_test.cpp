// What the start of a run does with what a run cut short left: a commit
// record whose witness row is in neither state, a damaged record, and the
// files a dry run must leave alone. (Kill.AtEverySyscallOfTheCommit covers
// the records that resolve.)
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "reliability_support.hpp"

namespace {

using namespace reliability;
using test_support::read_file;
using test_support::write_file;

const std::string TIME = "15/Dec/2026:07:40:00 +0000";

struct Scene {
    Host host;
    std::string record = host.checkpoint + ".commit";

    Scene() {
        write_file(host.log, text_line(TIME, "GET /live/segments/cam7.stream/segments_index/i?user_id=1", 1048576) +
                                 "\n" +
                                 text_line(TIME, "GET /live/segments/cam8.stream/segments_index/i?user_id=2", 524288) +
                                 "\n");
        // An earlier run's row: the run updates it, and a row the run
        // updates witnesses its commit before one it inserts.
        test_support::execute_sql(host.db, "INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) "
                                           "VALUES ('cam7.stream', '1', '" + test_support::utc_today() +
                                               "', 0.0, 2.5, 0.0)");
    }
    // A run killed right after its COMMIT, at its second rename: the
    // positions are in place, the checkpoint not.
    void kill_after_commit() const {
        Child child = start_job_under_strace({"-e", "trace=rename", "-e", "inject=rename:signal=SIGKILL:when=2"},
                                             host.environment());
        const Finished killed = finish(child);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.standard_error;
        ASSERT_TRUE(std::filesystem::exists(record));
    }
    std::map<std::string, std::string> files() const { return test_support::directory_snapshot(host.dir.path()); }
};

TEST(Recovery, RefusesARecordItCannotDecide) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed (tools/debian-packages.txt lists it)";
    const struct {
        const char* name;
        std::function<void(const Scene&)> spoil;
        std::string error;  // in the run's only ERROR line
    } cases[] = {
        {"the witness row changed since",
         [](const Scene& s) { test_support::execute_sql(s.host.db, "UPDATE trafficConsumption SET ndvr = 7.25"); },
         "as the witness of the last run's commit, and that row has the ndvr 7.25: neither "},
        {"the witness row gone",
         [](const Scene& s) { test_support::execute_sql(s.host.db, "DELETE FROM trafficConsumption"); },
         "and that row is not there: neither "},
        {"a record of another kind", [](const Scene& s) { write_file(s.record, "{\"version\": 2}\n"); },
         "' is damaged: it does not hold what the job writes there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Scene scene;
        scene.kill_after_commit();
        c.spoil(scene);
        const auto before = scene.files();
        const Finished refused = test_support::run_binary({}, scene.host.environment());
        EXPECT_EQ(refused.status, 1) << refused.standard_error;
        ASSERT_FALSE(refused.messages.empty());
        const std::string& last = refused.messages.back();
        EXPECT_EQ(last.rfind("ERROR - The commit record file '" + scene.record + "'", 0), 0u) << last;
        EXPECT_NE(last.find(c.error), std::string::npos) << last;
        for (std::size_t i = 0; i + 1 < refused.messages.size(); ++i) {
            EXPECT_EQ(refused.messages[i].rfind("INFO - ", 0), 0u) << refused.standard_error;
        }
        EXPECT_EQ(scene.files(), before) << "a refused run changed a file";
    }
}

// The witness names its row.
TEST(Recovery, TheRefusalNamesTheRow) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed (tools/debian-packages.txt lists it)";
    const Scene scene;
    scene.kill_after_commit();
    const std::string rowid = test_support::query_rows(scene.host.db, "SELECT min(rowid) FROM trafficConsumption")[0][0];
    test_support::execute_sql(scene.host.db, "UPDATE trafficConsumption SET ndvr = 7.25");
    const Finished refused = test_support::run_binary({}, scene.host.environment());
    EXPECT_NE(refused.messages.back().find("names row " + rowid + " of trafficConsumption in '" + scene.host.db + "'"),
              std::string::npos)
        << refused.messages.back();
}

// A dry run reads while a run may be committing: another run's temporary
// files and record are that run's, and a dry run that removed the
// checkpoint's temporary file would make its rename fail after the COMMIT.
TEST(Recovery, ADryRunTouchesNoFileOfAnotherRun) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed (tools/debian-packages.txt lists it)";
    const struct {
        const char* name;
        std::function<void(const Scene&)> leave;
        std::string notice;
    } cases[] = {
        {"temporary files of a run before its commit",
         [](const Scene& s) {
             write_file(s.host.checkpoint + ".tmp", "{\"last_bandwidth_check\": \"" + TIME + "\"}");
             write_file(s.host.checkpoint + ".positions.tmp", "{\"version\": 2, \"files\": []}\n");
             write_file(s.record, "{\"version\": 1, \"witn");
         },
         "A run that ended before its commit left "},
        {"a record whose commit happened", [](const Scene& s) { s.kill_after_commit(); },
         "its commit happened (row "},
        {"a record whose commit did not happen",
         [](const Scene& s) {
             s.kill_after_commit();
             test_support::execute_sql(s.host.db, "UPDATE trafficConsumption SET ndvr = 2.5");
         },
         "its commit did not happen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Scene scene;
        c.leave(scene);
        const auto before = scene.files();
        const Finished dry = test_support::run_binary({"--dry-run"}, scene.host.environment());
        EXPECT_EQ(dry.status, 0) << dry.standard_error;
        EXPECT_NE(dry.standard_error.find(c.notice), std::string::npos) << dry.standard_error;
        EXPECT_EQ(scene.files(), before) << "the dry run changed a file";
    }
}

}  // namespace

namespace {

// The record of a run that ended in order stays until the next start; a
// checkpoint or positions file changed or removed since by an operator is
// theirs, and is not put back. (Only a file that the run made, none being
// there before, cannot be told from one a power loss took.)
TEST(Recovery, KeepsWhatAnOperatorChangedAfterARun) {
    const Scene scene;
    for (const char* time : {"15/Dec/2026:07:40:00 +0000", "15/Dec/2026:07:41:00 +0000"}) {
        std::ofstream(scene.host.log, std::ios::app)
            << text_line(time, "GET /live/segments/cam9.stream/segments_index/i?user_id=3", 1048576) << "\n";
        const Finished run = test_support::run_binary({}, scene.host.environment());
        ASSERT_EQ(run.status, 0) << run.standard_error;
    }
    ASSERT_TRUE(std::filesystem::exists(scene.record));
    const std::string positions = scene.host.checkpoint + ".positions";
    std::filesystem::remove(scene.host.checkpoint);
    write_file(positions, "{\"version\": 3, \"files\": []}\n");
    const Finished next = test_support::run_binary({"--dry-run"}, scene.host.environment());
    EXPECT_EQ(next.status, 0) << next.standard_error;
    const Finished real = test_support::run_binary({}, scene.host.environment());
    EXPECT_EQ(real.status, 0) << real.standard_error;
    for (const Finished* run : {&next, &real}) {
        EXPECT_NE(run->standard_error.find("File '" + scene.host.checkpoint + "' does not exist."), std::string::npos)
            << run->standard_error;
        EXPECT_EQ(run->standard_error.find("commit record"), std::string::npos) << run->standard_error;
    }
}

}  // namespace
