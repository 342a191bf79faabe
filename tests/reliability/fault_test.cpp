// Faults of the database and of the checkpoint's directory on whole runs of
// the real binary: each run that meets one ends with status 1 and one clear
// ERROR line, commits nothing, creates nothing and leaves the checkpoint as it
// was; the next run after the fault is cleared counts that traffic.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "reliability_support.hpp"

namespace {

using namespace reliability;
using test_support::read_file;
using test_support::write_file;

const std::string SEGMENT = "/live/segments/cam7.stream/segments_index/seg.ts";
// Falls between the first log line (06:59:59) and the second (07:40:01), so a run that starts from
// this checkpoint leaves out exactly one line.
const std::string OLD_TIME = "15/Dec/2026:07:00:00 +0000";
// The time of the newest log line, and so the checkpoint that a successful run must leave.
const std::string LAST_TIME = "15/Dec/2026:07:40:03 +0000";

// True only for exit status 0. The callers treat false from `chattr +i` as "cannot run here" and
// ignore the result of `chattr -i`, so error output is dropped.
bool shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// One host with an earlier run behind it: a checkpoint in its own directory,
// the lock file that run left, and a row of today for user 1.
struct Scene {
    // Must stay the first member: the initializers of the paths below use host.dir, and members
    // are initialized in order of declaration.
    Host host;
    std::string state = host.dir.file("state");
    std::string checkpoint = state + "/last_bandwidth_check.json";
    // Kept apart from `checkpoint` so that a fault can hand the job a bad path while the checks
    // still look at the real file.
    std::string checkpoint_setting = checkpoint;   // LAST_RUN_TIME_PATH
    std::string working = host.dir.file("working");  // the job's working directory, empty
    sqlite3* holder = nullptr;  // another connection holding the database
    // The three flags tell the destructor which mounts are still in place. They are set only after
    // a successful mount, and a case that unmounts by itself resets its own.
    bool mounted = false;
    bool checkpoint_mounted = false;
    bool positions_mounted = false;

    Scene() {
        std::filesystem::create_directory(state);
        std::filesystem::create_directory(working);
        write_file(checkpoint, checkpoint_content(OLD_TIME));
        write_file(checkpoint + ".lock", "");
        write_file(host.log, text_line("15/Dec/2026:06:59:59 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) + "\n" +
                                 text_line("15/Dec/2026:07:40:01 +0000", "GET " + SEGMENT + "?user_id=1", 1048576) +
                                 "\n" + text_line("15/Dec/2026:07:40:02 +0000", "GET " + SEGMENT + "?user_id=2", 524288) +
                                 "\n" +
                                 text_line(LAST_TIME, "PUT /live/segments/lobby.stream/segments_index/s.ts?user_id=1 HTTP/1.1",
                                           3145728) + "\n");
        test_support::execute_sql(host.db, "INSERT INTO trafficConsumption (feed_name, user_id, date, hls, ndvr, ws) "
                                           "VALUES ('cam7.stream', '1', '" + test_support::utc_today() + "', 0, 2.5, 0)");
    }
    ~Scene() {
        if (holder) sqlite3_close(holder);
        shell("chattr -i '" + state + "' '" + host.db + "'");
        if (checkpoint_mounted) ::umount2(checkpoint.c_str(), MNT_DETACH);
        if (positions_mounted) ::umount2((checkpoint + ".positions").c_str(), MNT_DETACH);
        if (mounted) ::umount2(state.c_str(), MNT_DETACH);
    }
    Environment environment() const {
        Environment env = host.environment();
        env["LAST_RUN_TIME_PATH"] = checkpoint_setting;
        return env;
    }
    // The traffic after the old checkpoint: the first line is older.
    static Traffic counted() {
        return {{{"1", "cam7.stream"}, 1048576}, {{"2", "cam7.stream"}, 524288}, {{"1", "lobby.stream"}, 3145728}};
    }
    static Totals before() { return {{{"1", "cam7.stream"}, 2.5}}; }

    // A small tmpfs over the checkpoint's directory, holding what it held.
    bool mount_tmpfs(const std::string& options) {
        // The mount hides the files the constructor wrote, so they are written again inside it. It
        // stays until the destructor, which means that the run after the fault works on the tmpfs
        // too.
        if (::mount("tmpfs", state.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
        mounted = true;
        write_file(checkpoint, checkpoint_content(OLD_TIME));
        write_file(checkpoint + ".lock", "");
        return true;
    }
};

// One row of a test's table. run_case calls `apply`, then the failing run, then `clear`, each time
// on a Scene of its own, so cases cannot affect one another.
struct Fault {
    const char* name;
    // Puts the fault in place; returns why the case cannot run here, or empty.
    std::function<std::string(Scene&)> apply;
    // Runs after the failed run has been checked, and must leave the old checkpoint at its usual
    // path for the run that follows. It may hold checks of its own.
    std::function<void(Scene&)> clear;
    std::vector<std::string> strace;  // when set, the faulty run goes under strace with these options
    std::string error;                // the start of the run's last console line
    // Left empty it matches any line, since every string ends with the empty string.
    std::string detail = {};          // the system's own words, at its end
    bool committed = false;           // the rows are committed although the run fails
};

void run_case(const Fault& fault) {
    SCOPED_TRACE(fault.name);
    Scene scene;
    std::string database_before = read_file(scene.host.db);
    if (const std::string why = fault.apply(scene); !why.empty()) {
        std::cout << "skipped '" << fault.name << "': " << why << "\n";
        return;
    }
    // Closing any descriptor of the file would drop the holder's POSIX locks.
    if (!scene.holder) database_before = read_file(scene.host.db);
    Child child = fault.strace.empty() ? start_job(scene.environment(), {}, scene.working)
                                       : start_job_under_strace(fault.strace, scene.environment(), scene.working);
    const Finished failed = finish(child);
    EXPECT_EQ(failed.status, 1) << failed.standard_error;
    if (scene.holder) {
        EXPECT_GE(failed.seconds, 4.9) << "gave up before the busy timeout";
    }
    ASSERT_FALSE(failed.messages.empty());
    EXPECT_EQ(failed.messages.back().substr(0, fault.error.size()), fault.error) << failed.standard_error;
    EXPECT_TRUE(failed.messages.back().ends_with(fault.detail)) << failed.messages.back();
    for (std::size_t i = 0; i + 1 < failed.messages.size(); ++i) {
        EXPECT_EQ(failed.messages[i].rfind("INFO - ", 0), 0u) << "one ERROR line only:\n" << failed.standard_error;
    }
    if (!fault.committed) {
        EXPECT_TRUE(read_file(scene.host.db) == database_before) << "the database file changed";
    }
    for (const auto& made : std::filesystem::directory_iterator(scene.working)) {
        ADD_FAILURE() << "made in the working directory: " << made.path();
    }
    fault.clear(scene);
    scene.checkpoint_setting = scene.checkpoint;

    Totals expected = Scene::before();
    if (std::filesystem::exists(scene.checkpoint)) {
        EXPECT_EQ(read_file(scene.checkpoint), checkpoint_content(OLD_TIME));
    }
    EXPECT_FALSE(std::filesystem::exists(scene.checkpoint + ".tmp"));
    if (fault.committed) add_run(expected, Scene::counted());
    EXPECT_EQ(read_totals(scene.host.db), expected);

    // A run that committed left its record: the next run finishes it and
    // counts nothing of it again.
    const Finished next = test_support::run_binary({}, scene.environment());
    EXPECT_EQ(next.status, 0) << next.standard_error;
    if (!fault.committed) add_run(expected, Scene::counted());
    EXPECT_EQ(read_totals(scene.host.db), expected);
    EXPECT_EQ(read_file(scene.checkpoint), checkpoint_content(LAST_TIME));
}

// Follows the contract of `apply`: an empty string means the case can run.
std::string needs_strace() { return have_strace() ? "" : "strace is not installed"; }

TEST(Faults, Database) {
    const std::string prefix = "ERROR - Error in inserting in DB: SQLite error occurred: ";
    const Fault faults[] = {
        {"locked by another writer for longer than the busy timeout",
         [](Scene& s) {
             EXPECT_EQ(sqlite3_open(s.host.db.c_str(), &s.holder), SQLITE_OK);
             EXPECT_EQ(sqlite3_exec(s.holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
             return std::string();
         },
         [](Scene& s) {
             sqlite3_exec(s.holder, "ROLLBACK", nullptr, nullptr, nullptr);
             sqlite3_close(s.holder);
             s.holder = nullptr;
         },
         {}, prefix + "database is locked"},
        {"read-only (immutable file)",
         [](Scene& s) {
             return shell("chattr +i '" + s.host.db + "'") ? "" : std::string("chattr +i is not available here");
         },
         [](Scene& s) { shell("chattr -i '" + s.host.db + "'"); }, {}, prefix + "attempt to write a readonly database"},
        {"not a database",
         [](Scene& s) {
             std::filesystem::rename(s.host.db, s.host.db + ".aside");
             write_file(s.host.db, std::string(8192, 'x'));
             return std::string();
         },
         [](Scene& s) { std::filesystem::rename(s.host.db + ".aside", s.host.db); }, {},
         prefix + "file is not a database"},
        {"I/O error when the journal is synced", [](Scene&) { return needs_strace(); }, [](Scene&) {},
         {"-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=2"}, prefix + "disk I/O error"},
        {"disk full while the pages are written", [](Scene&) { return needs_strace(); }, [](Scene&) {},
         {"-e", "trace=pwrite64", "-e", "inject=pwrite64:error=ENOSPC:when=3+"}, prefix + "database or disk is full"},
    };
    for (const Fault& fault : faults) run_case(fault);
}

// Whatever would make the checkpoint's rename fail after the commit is found
// before the lock file is made: a run that committed and then failed would be
// counted again by every later run.
TEST(Faults, CheckpointPath) {
    const Fault faults[] = {
        {"empty path",
         [](Scene& s) {
             s.checkpoint_setting = "";
             return std::string();
         },
         [](Scene&) {}, {},
         "ERROR - The checkpoint path (LAST_RUN_TIME_PATH) is empty: it must name a file, such as "
         "/etc/quimra/last_bandwidth_check.json."},
        {"path ending in '/'",
         [](Scene& s) {
             s.checkpoint_setting = s.state + "/";
             return std::string();
         },
         [](Scene&) {}, {}, "ERROR - The checkpoint path '", "/state/' ends in '/': it must name a file."},
        {"a directory",
         [](Scene& s) {
             s.checkpoint_setting = s.state;
             return std::string();
         },
         [](Scene&) {}, {}, "ERROR - The checkpoint path '", "/state' is a directory: it must name a file."},
        {"a symbolic link to a directory",
         [](Scene& s) {
             // The link itself is not a directory, so this case needs a check that follows it.
             std::filesystem::create_directory_symlink(s.state, s.host.dir.file("link"));
             s.checkpoint_setting = s.host.dir.file("link");
             return std::string();
         },
         [](Scene&) {}, {}, "ERROR - The checkpoint path '", "/link' is a directory: it must name a file."},
        // The rename would fail with EBUSY, on every run.
        {"a bind-mounted file",
         [](Scene& s) {
             const std::string source = s.host.dir.file("mounted.json");
             // Same content as the file it covers, so only the mount sets this case apart from a
             // normal run.
             write_file(source, checkpoint_content(OLD_TIME));
             if (::mount(source.c_str(), s.checkpoint.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                 return std::string("cannot bind-mount here");
             }
             s.checkpoint_mounted = true;
             return std::string();
         },
         [](Scene& s) {
             ::umount2(s.checkpoint.c_str(), MNT_DETACH);
             s.checkpoint_mounted = false;
         },
         {}, "ERROR - The checkpoint file '",
         "' is a mount point, which cannot be replaced: mount its directory instead."},
        // Renamed into place just before the checkpoint, with the same EBUSY.
        {"a bind-mounted positions file",
         [](Scene& s) {
             const std::string source = s.host.dir.file("mounted.positions");
             write_file(source, "{\"version\": 1, \"files\": []}\n");
             // A bind mount needs an existing target, hence the empty file.
             write_file(s.checkpoint + ".positions", "");
             if (::mount(source.c_str(), (s.checkpoint + ".positions").c_str(), nullptr, MS_BIND, nullptr) != 0) {
                 return std::string("cannot bind-mount here");
             }
             s.positions_mounted = true;
             return std::string();
         },
         [](Scene& s) {
             ::umount2((s.checkpoint + ".positions").c_str(), MNT_DETACH);
             s.positions_mounted = false;
             // Only after the unmount, since a mount point cannot be removed. Left in place, the
             // empty file would be met by the next run.
             std::filesystem::remove(s.checkpoint + ".positions");
         },
         {}, "ERROR - The positions file '",
         ".positions' is a mount point, which cannot be replaced: mount its directory instead."},
        {"the lock file a dangling symbolic link",
         [](Scene& s) {
             std::filesystem::remove(s.checkpoint + ".lock");
             std::filesystem::create_symlink(s.host.dir.file("elsewhere.lock"), s.checkpoint + ".lock");
             return std::string();
         },
         [](Scene& s) {
             // Opening a dangling link with O_CREAT creates its target, so the target's existence
             // would give away that the link was followed.
             EXPECT_FALSE(std::filesystem::exists(s.host.dir.file("elsewhere.lock"))) << "the link was followed";
             std::filesystem::remove(s.checkpoint + ".lock");
         },
         {}, "ERROR - Cannot open the lock file '",
         ".lock': it is a symbolic link, which is not followed. Remove it."},
    };
    for (const Fault& fault : faults) run_case(fault);
}

TEST(Faults, CheckpointDirectory) {
    const Fault faults[] = {
        {"directory missing",
         [](Scene& s) {
             std::filesystem::remove_all(s.state);
             return std::string();
         },
         [](Scene& s) {
             std::filesystem::create_directory(s.state);
             write_file(s.checkpoint, checkpoint_content(OLD_TIME));
         },
         {}, "ERROR - Cannot write in the checkpoint's directory '", "/state': No such file or directory"},
        {"directory not writable, before any lock file",
         [](Scene& s) {
             std::filesystem::remove(s.checkpoint + ".lock");
             return shell("chattr +i '" + s.state + "'") ? "" : std::string("chattr +i is not available here");
         },
         [](Scene& s) { shell("chattr -i '" + s.state + "'"); }, {},
         "ERROR - Cannot write in the checkpoint's directory '", "/state': Operation not permitted"},
        {"directory not writable",
         [](Scene& s) {
             return shell("chattr +i '" + s.state + "'") ? "" : std::string("chattr +i is not available here");
         },
         [](Scene& s) { shell("chattr -i '" + s.state + "'"); }, {},
         "ERROR - Cannot write in the checkpoint's directory '", "/state': Operation not permitted"},
        {"disk full",
         [](Scene& s) {
             if (!s.mount_tmpfs("size=64k")) return std::string("cannot mount a tmpfs here");
             const int fd = ::open((s.state + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
             const std::string block(4096, 'x');
             while (::write(fd, block.data(), block.size()) > 0) {
             }
             ::close(fd);
             return std::string();
         },
         [](Scene& s) { std::filesystem::remove(s.state + "/filler"); }, {},
         "ERROR - Cannot write the checkpoint file '", ": No space left on device"},
        {"no inode left",
         [](Scene& s) {
             // The directory, the checkpoint, the lock file and three more: a
             // run writes the checkpoint, the positions file and its commit
             // record aside.
             if (!s.mount_tmpfs("size=64k,nr_inodes=6")) return std::string("cannot mount a tmpfs here");
             write_file(s.state + "/spare", "");
             write_file(s.state + "/spare2", "");
             write_file(s.state + "/spare3", "");
             return std::string();
         },
         [](Scene& s) {
             std::filesystem::remove(s.state + "/spare");
             std::filesystem::remove(s.state + "/spare2");
             std::filesystem::remove(s.state + "/spare3");
         },
         {},
         "ERROR - Cannot write the checkpoint file '", ": No space left on device"},
        // The first run makes the record file, and syncs its directory.
        {"I/O error when the commit record's directory is synced", [](Scene&) { return needs_strace(); },
         [](Scene&) {}, {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1"},
         "ERROR - Cannot write the commit record file '", ": Input/output error"},
        // The rows are in and neither the positions nor the checkpoint moved:
        // the commit record lets the next run put them in place.
        {"rename refused after the commit", [](Scene&) { return needs_strace(); }, [](Scene&) {},
         {"-e", "trace=rename", "-e", "inject=rename:error=EACCES"},
         "ERROR - Cannot replace the positions file '", ": Permission denied", true},
        // The commit record is synced before the COMMIT, the journal's first sync after it.
        {"I/O error when the commit record is synced", [](Scene&) { return needs_strace(); }, [](Scene&) {},
         {"-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=1"},
         "ERROR - Cannot write the commit record file '", ": Input/output error"},
    };
    for (const Fault& fault : faults) run_case(fault);
}

}  // namespace
