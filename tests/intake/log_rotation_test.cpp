// The real binary run on a live log while the log is rotated as logrotate
// rotates it, in every shape it can take between two runs: every line is
// billed once, a loss the job cannot avoid is reported, and running the
// rotated files again by argument afterwards adds nothing.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/test_support.hpp"
#include "zlib_gzip.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::consumption_rows;
using test_support::Host;
using test_support::read_file;
using test_support::RunResult;
using test_support::run_binary;
using test_support::write_file;

// access.log.N or access.log.N.gz
bool numbered(const std::string& name) {
    if (!name.starts_with("access.log.")) return false;
    const std::size_t end = name.find_first_not_of("0123456789", 11);
    return end > 11 && (end == std::string::npos || name.substr(end) == ".gz");
}

// What nginx writes for `$remote_user` when a client sends no Basic-auth
// user, and one of 5,000 bytes, which the client chooses: every file's first
// 4,096 bytes are then alike.
const std::string NO_USER = "-";
const std::string LONG_USER(5000, 'u');

// A log directory as nginx and logrotate leave it. Every line bills 1 MiB to
// user 1 at a second of its own, so the rows say how many lines were billed.
struct Scene {
    Host host;
    bool json = false;
    int lines = 0;
    int warnings = 0;
    std::string metrics = host.dir.file("job.prom");
    std::string user = NO_USER;                   // nginx's $remote_user in every text line
    std::map<std::string, std::string> settings;  // beside the host's own, for every run

    std::string path(const std::string& name) const { return host.dir.file(name); }
    std::string next_line() {
        ++lines;
        char time[64];
        std::snprintf(time, sizeof time, "15/Dec/2026:%02d:%02d:%02d +0000", 10 + lines / 3600, lines / 60 % 60,
                      lines % 60);
        const std::string request = "GET /live/segments/cam.stream/segments_index/i?user_id=1 HTTP/1.1";
        if (json) return test_support::json_line(time, request, 1048576) + "\n";
        return "127.0.0.1 - " + user + " [" + time + "] \"" + request + "\" 200 1048576 \"-\" \"Mozilla/5.0\"\n";
    }
    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> environment = host.environment(json);
        for (const auto& [name, value] : settings) environment[name] = value;
        return environment;
    }
    // A line stamped at the first line's second: an nginx worker that wrote
    // it into the renamed log after another worker had reopened.
    void write_late(const std::string& name) {
        std::string line = next_line();
        const std::size_t at = line.find('[') + 1;
        line.replace(at, 26, "15/Dec/2026:10:00:01 +0000");
        std::ofstream(path(name), std::ios::app | std::ios::binary) << line;
    }
    // nginx writes `count` lines into the file it has open under `name`.
    void write(int count, const std::string& name = "access.log") {
        std::ofstream out(path(name), std::ios::app | std::ios::binary);
        for (int i = 0; i < count; ++i) out << next_line();
    }
    std::vector<std::string> last_messages;
    std::vector<std::string> arguments;  // e.g. --dry-run
    void run() {
        std::map<std::string, std::string> environment = this->environment();
        environment["METRICS_PATH"] = metrics;
        const RunResult result = run_binary(arguments, environment);
        last_messages = result.messages;
        ASSERT_EQ(result.status, 0) << result.standard_error;
        for (const std::string& message : result.messages) warnings += message.starts_with("WARNING - ");
        // Every WARNING but the clock's is a file that may hold lines no run read.
        const std::string expected = "segment_accounting_last_run_missing_log_files{site=\"job\"} " +
                                     std::to_string(std::count_if(result.messages.begin(), result.messages.end(),
                                                                  [](const std::string& m) {
                                                                      return m.starts_with("WARNING - ") &&
                                                                             !m.starts_with("WARNING - The system clock");
                                                                  }));
        EXPECT_NE(read_file(metrics).find(expected + "\n"), std::string::npos) << result.standard_error;
    }
    // As logrotate compresses: the copy keeps the file's modification time.
    void gzip(const std::string& name, const std::string& suffix = ".gz") {
        write_file(path(name + suffix), zlib_gzip(read_file(path(name))));
        fs::last_write_time(path(name + suffix), fs::last_write_time(path(name)));
        fs::remove(path(name));
    }
    // The log renamed to `to` (compressed at once under `to` + `suffix` when
    // one is given), then a new empty log: the shape of every naming
    // directive, each name written out.
    void rename_log(const std::string& to, const std::string& suffix = {}, const std::string& log = "access.log") {
        fs::rename(path(log), path(to));
        write_file(path(log), "");
        if (!suffix.empty()) gzip(to, suffix);
    }
    // logrotate's compression caught half-way: the copy's first bytes, the
    // plain file still there.
    void half_gzip(const std::string& name) {
        const std::string whole = zlib_gzip(read_file(path(name)));
        write_file(path(name + ".gz"), whole.substr(0, whole.size() / 2));
    }
    // A compressed copy kept beside the plain file (by hand, or logrotate's
    // moment between its compression and its unlink).
    void gzip_copy(const std::string& name) {
        write_file(path(name + ".gz"), zlib_gzip(read_file(path(name))));
        fs::last_write_time(path(name + ".gz"), fs::last_write_time(path(name)));
    }
    // The log rewritten in place: its first line kept, `count` new lines
    // after it instead of the rest.
    void rewrite_keeping_first_line(int count) {
        const std::string text = read_file(path("access.log"));
        std::ofstream out(path("access.log"), std::ios::binary | std::ios::trunc);
        out << text.substr(0, text.find('\n') + 1);
        for (int i = 0; i < count; ++i) out << next_line();
    }
    // The runs so far took place `seconds` earlier than they did.
    void runs_earlier(int seconds) {
        const std::string file = host.checkpoint + ".positions";
        std::string text = read_file(file);
        for (std::size_t at = 0; (at = text.find("\"read_at\": \"", at)) != std::string::npos;) {
            at += 12;
            std::tm utc{};
            ::strptime(text.substr(at, 20).c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
            const std::time_t then = ::timegm(&utc) - seconds;
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&then));
            text.replace(at, 20, stamp);
        }
        write_file(file, text);
    }
    // The file was last written `seconds` ago.
    void age(const std::string& name, int seconds) {
        const timeval then[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
        ASSERT_EQ(::utimes(path(name).c_str(), then), 0);
    }
    // logrotate's numbered rotation: the older files shifted up, the log
    // renamed to .1 (compressed at once without delaycompress), the older
    // plain .2 compressed with it; then a new empty log.
    void rotate(bool delaycompress) {
        std::vector<int> numbers;
        for (const auto& item : fs::directory_iterator(host.dir.path())) {
            const std::string name = item.path().filename().string();
            if (numbered(name)) numbers.push_back(std::atoi(name.c_str() + 11));
        }
        std::sort(numbers.rbegin(), numbers.rend());
        for (const int n : numbers) {
            const std::string from = "access.log." + std::to_string(n), to = "access.log." + std::to_string(n + 1);
            fs::rename(path(fs::exists(path(from)) ? from : from + ".gz"),
                       path(fs::exists(path(from)) ? to : to + ".gz"));
        }
        fs::rename(path("access.log"), path("access.log.1"));
        write_file(path("access.log"), "");
        if (delaycompress && fs::exists(path("access.log.2"))) gzip("access.log.2");
        if (!delaycompress) gzip("access.log.1");
    }
    void dateext(const std::string& date) {
        fs::rename(path("access.log"), path("access.log-" + date));
        write_file(path("access.log"), "");
        gzip("access.log-" + date);
    }
    void copytruncate() {
        if (fs::exists(path("access.log.1"))) {
            gzip("access.log.1");
            fs::rename(path("access.log.1.gz"), path("access.log.2.gz"));
        }
        fs::copy_file(path("access.log"), path("access.log.1"));
        fs::resize_file(path("access.log"), 0);
    }
    std::string billed() const {
        const auto rows = consumption_rows(host.db);
        return rows.empty() ? "none" : rows[0];
    }
    std::string expected(int lost = 0) const {
        return host.row("cam.stream", "1", std::to_string(lines - lost) + ".0");
    }
};

using Step = std::function<void(Scene&)>;
Step W(int count, const std::string& name = "access.log") {
    return [=](Scene& s) { s.write(count, name); };
}
const Step RUN = [](Scene& s) { s.run(); };
Step ROTATE_TO(const std::string& to, const std::string& suffix = {}, const std::string& log = "access.log") {
    return [=](Scene& s) { s.rename_log(to, suffix, log); };
}
Step MOVE(const std::string& from, const std::string& to, const std::string& suffix = {}) {
    return [=](Scene& s) {
        fs::rename(s.path(from), s.path(to));
        if (!suffix.empty()) s.gzip(to, suffix);
    };
}
Step SET(const std::string& name, const std::string& value) {
    return [=](Scene& s) { s.settings[name] = value; };
}
const Step LONG_USER_NAME = [](Scene& s) { s.user = LONG_USER; };
// ACCESS_LOG_PATH is a link to data/access.log, which nginx writes and
// logrotate rotates in data/.
const Step LINKED_LOG = [](Scene& s) {
    fs::create_directory(s.path("data"));
    fs::create_symlink(s.path("data/access.log"), s.path("access.log"));
    write_file(s.path("data/access.log"), "");
};

TEST(LogRotation, EveryShapeBillsEachLineOnce) {
    const struct {
        const char* name;
        std::vector<Step> steps;
        int lost = 0;      // lines no run can read
        int warnings = 0;  // WARNING lines over all runs
    } cases[] = {
        {"create: renamed, written on until nginx reopens, a new log",
         {W(3), RUN, W(2), [](Scene& s) { s.rotate(true); }, W(1, "access.log.1"), W(2), RUN, W(1), RUN}},
        {"a run between the rename and the reopen",
         {W(3), RUN, [](Scene& s) { s.rotate(true); }, W(2, "access.log.1"), RUN, W(1, "access.log.1"), W(2), RUN,
          RUN}},
        {"read to its end, then compressed keeping its modification time; its inode reused by the next log",
         {W(3), RUN, [](Scene& s) { s.rotate(true); }, W(1, "access.log.1"), W(1), RUN,
          [](Scene& s) { s.age("access.log.1", 5); }, [](Scene& s) { s.rotate(true); }, W(1), RUN,
          [](Scene& s) { s.rotate(true); }, W(1), RUN}},
        {"compressed at once, the new log made after: it may get the old file's inode",
         {W(3), RUN, W(2),
          [](Scene& s) {
              fs::rename(s.path("access.log"), s.path("access.log.1"));
              s.gzip("access.log.1");
              write_file(s.path("access.log"), "");
          },
          W(2), RUN, W(1), RUN}},
        {"rotated twice between runs, delaycompress",
         {W(3), RUN, W(2), [](Scene& s) { s.rotate(true); }, W(2), [](Scene& s) { s.rotate(true); }, W(2), RUN, W(1),
          RUN}},
        {"rotated three times between runs, compress without delaycompress",
         {W(3), RUN, W(2), [](Scene& s) { s.rotate(false); }, W(2), [](Scene& s) { s.rotate(false); }, W(2),
          [](Scene& s) { s.rotate(false); }, W(1), RUN, W(1), RUN}},
        {"dateext, compress",
         {W(3), RUN, W(2), [](Scene& s) { s.dateext("20261215"); }, W(2), RUN, W(2),
          [](Scene& s) { s.dateext("2026121611"); }, W(1), RUN}},
        {"copytruncate",
         {W(3), RUN, W(2), [](Scene& s) { s.copytruncate(); }, W(2), RUN, W(1), [](Scene& s) { s.copytruncate(); },
          W(1), RUN, RUN}},
        {"copytruncate twice between runs",
         {W(3), RUN, W(2), [](Scene& s) { s.copytruncate(); }, W(2), [](Scene& s) { s.copytruncate(); }, W(1), RUN}},
        {"read to its end, untouched for minutes, then dropped by `rotate N`: nothing to say",
         {W(3), RUN, [](Scene& s) { s.rotate(true); }, W(1, "access.log.1"), W(1), RUN,
          [](Scene& s) { s.age("access.log.1", 120); }, RUN, [](Scene& s) { fs::remove(s.path("access.log.1")); },
          W(1), RUN}},
        {"moved away (olddir): its unread lines are lost, said once",
         {W(3), RUN, W(2),
          [](Scene& s) {
              fs::create_directory(s.path("old"));
              fs::rename(s.path("access.log"), s.path("old/access.log.1"));
              write_file(s.path("access.log"), "");
          },
          W(2), RUN, W(1), RUN},
         2, 1},
        {"rewritten in place with other lines: the old file's unread lines are lost",
         {W(3), RUN, W(2), [](Scene& s) { write_file(s.path("access.log"), ""); }, W(2), RUN, RUN},
         2, 1},
        {"written into access.log.1 after a run read it, untouched for minutes, then compressed by the next rotation",
         {W(3), RUN, [](Scene& s) { s.rotate(true); }, W(1, "access.log.1"), W(1), RUN, W(1, "access.log.1"),
          [](Scene& s) { s.age("access.log.1", 120); }, [](Scene& s) { s.rotate(true); }, W(1), RUN}},
        {"marked finished, written on by an nginx that lost its USR1, then compressed: read on",
         {W(3), RUN, [](Scene& s) { s.rotate(true); }, W(1), [](Scene& s) { s.age("access.log.1", 120); }, RUN, RUN,
          W(2, "access.log.1"), [](Scene& s) { s.age("access.log.1", 90); }, [](Scene& s) { s.rotate(false); },
          W(1), RUN}},
        {"rotated twice between runs, the unread file kept both plain and compressed: billed once",
         {W(3), RUN, W(2), [](Scene& s) { s.rotate(true); }, W(2), [](Scene& s) { s.rotate(true); },
          [](Scene& s) { s.gzip_copy("access.log.1"); }, W(1), RUN, W(1), RUN}},
        {"a run while logrotate is still writing the compressed copy: no false alarm",
         {W(3), RUN, W(2),
          [](Scene& s) {
              fs::rename(s.path("access.log"), s.path("access.log.1"));
              write_file(s.path("access.log"), "");
              s.half_gzip("access.log.1");
          },
          W(1), RUN, [](Scene& s) { s.gzip("access.log.1"); }, W(1), RUN}},
        {"rewritten in place, its first line kept: read whole with the time window, said",
         {W(3), RUN, [](Scene& s) { s.rewrite_keeping_first_line(2); }, RUN, W(1), RUN},
         0, 1},
        {"a renamed log's new line stamped before the checkpoint (a worker still writing to it): billed",
         {W(3), RUN, [](Scene& s) { s.rotate(true); }, W(2), [](Scene& s) { s.write_late("access.log.1"); }, RUN}},
        {"a rotation no run read that begins like the log but holds other lines: the log's entry stays",
         {W(3), RUN,
          [](Scene& s) {
              const std::string log = read_file(s.path("access.log"));
              write_file(s.path("access.log.1"), log.substr(0, log.find('\n') + 1) + s.next_line());
          },
          W(1), RUN, W(1), RUN}},
        {"a second site's log sharing the prefix is never read, nor a copy kept by hand",
         {W(3), RUN,
          [](Scene& s) {
              write_file(s.path("access.log-site2.log"), read_file(s.path("access.log")));
              write_file(s.path("access.log-site2.log.1"), read_file(s.path("access.log")));
              write_file(s.path("access.log.site2"), read_file(s.path("access.log")));
              write_file(s.path("access.log.bak"), read_file(s.path("access.log")));
              write_file(s.path("access.log.1.tmp"), read_file(s.path("access.log")));
          },
          W(2), [](Scene& s) { s.rotate(true); }, W(1), RUN}},
        // A client's long user name makes the first 4,096 bytes of every file
        // alike; that must not make the new log, or a rotation no run read,
        // look like a file already read.
        {"a 5,000-byte user name in every line; delaycompress, rotated once and twice between runs",
         {LONG_USER_NAME, W(3), RUN, W(2), [](Scene& s) { s.rotate(true); }, W(1, "access.log.1"), W(2), RUN, W(2),
          [](Scene& s) { s.rotate(true); }, W(2), [](Scene& s) { s.rotate(true); }, W(1), RUN, W(1), RUN}},
        {"a 5,000-byte user name in every line; compressed at once",
         {LONG_USER_NAME, W(3), RUN, W(2), [](Scene& s) { s.rotate(false); }, W(2), RUN, W(1),
          [](Scene& s) { s.rotate(false); }, W(1), RUN}},
        {"olddir, named by ACCESS_LOG_OLDDIR: the rotations are found there",
         {SET("ACCESS_LOG_OLDDIR", "old"), [](Scene& s) { fs::create_directory(s.path("old")); }, W(3), RUN, W(2),
          ROTATE_TO("old/access.log.1"), W(1, "old/access.log.1"), W(2), RUN, W(1),
          MOVE("old/access.log.1", "old/access.log.2", ".gz"), ROTATE_TO("old/access.log.1"), W(1), RUN}},
        {"olddir given as an absolute path, compressed at once",
         {[](Scene& s) {
              fs::create_directory(s.path("old"));
              s.settings["ACCESS_LOG_OLDDIR"] = s.path("old");
          },
          W(3), RUN, W(2), ROTATE_TO("old/access.log-20261215", ".gz"), W(2), RUN}},
        {"the log is a link into another directory: its rotations are beside the file it leads to",
         {LINKED_LOG, W(3, "data/access.log"), RUN, W(2, "data/access.log"),
          ROTATE_TO("data/access.log.1", "", "data/access.log"), W(1, "data/access.log.1"), W(2, "data/access.log"),
          RUN, W(1, "data/access.log"), ROTATE_TO("data/access.log.2", ".gz", "data/access.log"), W(1, "data/access.log"),
          RUN}},
        {"extension .log, delaycompress",
         {W(3), RUN, W(2), ROTATE_TO("access.1.log"), W(1, "access.1.log"), W(2), RUN, W(1),
          MOVE("access.1.log", "access.2.log", ".gz"), ROTATE_TO("access.1.log"), W(1), RUN}},
        {"dateformat -%Y%m%d-%s, compressed at once, twice between runs",
         {W(3), RUN, W(2), ROTATE_TO("access.log-20261215-1797320700", ".gz"), W(2),
          ROTATE_TO("access.log-20261215-1797324300", ".gz"), W(1), RUN, W(1), RUN}},
        {"dateformat -%Y-%m-%d and extension .log, compressed at once",
         {W(3), RUN, W(2), ROTATE_TO("access-2026-12-15.log", ".gz"), W(2), RUN, W(1),
          ROTATE_TO("access-2026-12-16.log", ".gz"), W(1), RUN}},
        {"start 0 and compressext .gzip, delaycompress",
         {W(3), RUN, W(2), ROTATE_TO("access.log.0"), W(1, "access.log.0"), W(2), RUN, W(1),
          MOVE("access.log.0", "access.log.1", ".gzip"), ROTATE_TO("access.log.0"), W(2),
          MOVE("access.log.1.gzip", "access.log.2.gzip"), MOVE("access.log.0", "access.log.1", ".gzip"),
          ROTATE_TO("access.log.0"), W(1), RUN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        for (const Step& step : c.steps) {
            step(scene);
            if (testing::Test::HasFatalFailure()) return;
        }
        EXPECT_EQ(scene.billed(), scene.expected(c.lost));
        EXPECT_EQ(scene.warnings, c.warnings);

        // The catch-up over every rotated file, oldest first and then newest
        // first, and the live log again: nothing more.
        // Where the job looks: beside the log, or the file its link leads
        // to, and in the olddir it is told of.
        std::vector<std::string> places = {""};
        if (fs::exists(scene.path("data"))) places.push_back("data/");
        if (scene.settings.contains("ACCESS_LOG_OLDDIR")) places.push_back("old/");
        std::vector<std::pair<fs::file_time_type, std::string>> rotated;
        for (const std::string& place : places) {
            for (const auto& item : fs::directory_iterator(scene.path(place))) {
                const std::string name = item.path().filename().string();
                if (!item.is_regular_file() || !name.starts_with("access") || name == "access.log" ||
                    name.find("site2") != std::string::npos || name.ends_with(".tmp") || name.ends_with(".bak")) {
                    continue;
                }
                rotated.emplace_back(item.last_write_time(), place + name);
            }
        }
        std::sort(rotated.begin(), rotated.end());
        const std::string checkpoint = read_file(scene.host.checkpoint);
        std::vector<std::string> order;
        for (const auto& [time, name] : rotated) order.push_back(name);
        for (auto at = rotated.rbegin(); at != rotated.rend(); ++at) order.push_back(at->second);
        order.push_back("access.log");
        for (const std::string& name : order) {
            const RunResult again = run_binary({scene.path(name)}, scene.environment());
            EXPECT_EQ(again.status, 0) << name << "\n" << again.standard_error;
            EXPECT_EQ(again.standard_error.find("WARNING"), std::string::npos) << name << "\n" << again.standard_error;
        }
        EXPECT_EQ(scene.billed(), scene.expected(c.lost)) << "after the catch-up";
        // Every file was known: no run read a line, so the checkpoint stayed.
        EXPECT_EQ(read_file(scene.host.checkpoint), checkpoint);
    }
}

// A run every few minutes leaves alone the rotations that cannot hold new
// lines: files untouched since the last run are not even opened, so a
// damaged old one changes nothing.
TEST(LogRotation, OldRotationsAreNotOpened) {
    Scene scene;
    scene.write(2);
    write_file(scene.path("access.log.2.gz"), "\x1f\x8b not really gzip");
    write_file(scene.path("access.log-20261201.gz"), "\x1f\x8b not really gzip");
    const timeval yesterday[2] = {{std::time(nullptr) - 86400, 0}, {std::time(nullptr) - 86400, 0}};
    ASSERT_EQ(::utimes(scene.path("access.log.2.gz").c_str(), yesterday), 0);
    ASSERT_EQ(::utimes(scene.path("access.log-20261201.gz").c_str(), yesterday), 0);
    scene.run();
    scene.write(1);
    scene.run();
    EXPECT_EQ(scene.billed(), scene.expected());
    EXPECT_EQ(scene.warnings, 0);

    // One written since the last run is looked at; one that cannot be read
    // is left out with a WARNING, and the run goes on.
    write_file(scene.path("access.log.3.gz"), "\x1f\x8b not really gzip");
    scene.write(1);
    scene.run();
    EXPECT_EQ(scene.billed(), scene.expected());
    EXPECT_EQ(scene.warnings, 1);
}

// The clock ran an hour fast at the last run and was set back since: the
// renamed log that grew looks older than that run, and the new log's lines
// lie before a checkpoint from the future. All of them are billed, and the
// run says the clock is behind.
TEST(LogRotation, AClockSetBackLosesNothing) {
    Scene scene;
    scene.write(3);
    scene.run();
    scene.runs_earlier(-3600);
    write_file(scene.host.checkpoint, "{\"last_bandwidth_check\": \"15/Dec/2037:10:00:00 +0000\"}");
    scene.write(2);
    scene.rotate(true);
    scene.write(2);
    scene.run();
    EXPECT_EQ(scene.billed(), scene.expected());
    EXPECT_EQ(scene.warnings, 1);
    EXPECT_TRUE(std::any_of(scene.last_messages.begin(), scene.last_messages.end(), [](const std::string& m) {
        return m.starts_with("WARNING - The system clock (") && m.find(") is behind the last run (") != std::string::npos;
    }));
}

// The same, with logrotate come twice before the next run: the file made
// and renamed since the last run holds lines before that checkpoint too,
// and no run has billed any of them.
TEST(LogRotation, AClockSetBackLosesNothingAcrossTwoRotations) {
    Scene scene;
    scene.write(3);
    scene.run();
    scene.runs_earlier(-3600);
    write_file(scene.host.checkpoint, "{\"last_bandwidth_check\": \"15/Dec/2037:10:00:00 +0000\"}");
    scene.write(2);
    scene.rotate(true);
    scene.write(2);
    scene.rotate(true);
    scene.write(2);
    scene.run();
    EXPECT_EQ(scene.billed(), scene.expected());
    EXPECT_EQ(scene.warnings, 1);
}

// copytruncate seen half-way by a run: the log already truncated, its copy
// listed empty. The next run reads the copy on from where the last run
// stopped, and no run says a file is missing.
TEST(LogRotation, ATruncationSeenBeforeItsCopyIsFilledBillsOnce) {
    Scene scene;
    scene.write(3);
    scene.run();
    scene.write(2);
    const std::string copied = read_file(scene.path("access.log"));
    write_file(scene.path("access.log.1"), "");
    write_file(scene.path("access.log"), "");
    scene.run();
    write_file(scene.path("access.log.1"), copied);
    scene.write(1);
    scene.run();
    EXPECT_EQ(scene.billed(), scene.expected());
    EXPECT_EQ(scene.warnings, 0);
}

// copytruncate seen mid-copy by a run: the copy holds the log's first two
// lines, the log is not yet truncated and goes on growing. Once the copy is
// whole and the log truncated, the copy is read on from where the log's read
// stopped, past where its own read did.
TEST(LogRotation, ACopySeenMidCopyIsReadOnFromWhereTheLogWasRead) {
    Scene scene;
    scene.write(3);
    scene.run();
    const std::string log = read_file(scene.path("access.log"));
    const std::size_t two_lines = log.find('\n', log.find('\n') + 1) + 1;
    write_file(scene.path("access.log.1"), log.substr(0, two_lines));
    scene.write(2);
    scene.run();
    scene.write(1);
    std::ofstream(scene.path("access.log.1"), std::ios::app | std::ios::binary)
        << read_file(scene.path("access.log")).substr(two_lines);
    fs::resize_file(scene.path("access.log"), 0);
    scene.write(1);
    scene.run();
    EXPECT_EQ(scene.billed(), scene.expected());
    EXPECT_EQ(scene.warnings, 0);
}

// copytruncate's copy made before a run read the log on past it, the log
// truncated after that run: the copy ends before where the log was read to,
// and none of it is billed again, not even the lines of the checkpoint's
// second, which the time window would let through.
TEST(LogRotation, ACopyEndingBeforeWhereTheLogWasReadBillsNothingAgain) {
    Scene scene;
    scene.write(3);
    scene.run();
    scene.write(2);
    const std::string copy = read_file(scene.path("access.log"));
    // nginx's next line, in the second of the copy's last one.
    std::ofstream(scene.path("access.log"), std::ios::app | std::ios::binary)
        << copy.substr(copy.rfind('\n', copy.size() - 2) + 1);
    ++scene.lines;
    scene.run();
    write_file(scene.path("access.log.1"), copy);
    fs::resize_file(scene.path("access.log"), 0);
    scene.write(1);
    scene.run();
    EXPECT_EQ(scene.billed(), scene.expected());
    EXPECT_EQ(scene.warnings, 0);
    EXPECT_NE(std::find_if(scene.last_messages.begin(), scene.last_messages.end(),
                           [](const std::string& m) { return m.find("a copy of its beginning") != std::string::npos; }),
              scene.last_messages.end());
}

// A run by argument over a rotation between two live runs: the next live
// run still reads every file it would have read.
TEST(LogRotation, CatchUpByArgumentLeavesTheNextLiveRunAlone) {
    Scene scene;
    scene.write(3);
    scene.run();
    scene.runs_earlier(3600);
    scene.write(2);
    scene.rotate(true);
    scene.write(2);
    scene.rotate(false);  // the read file's rest in .2, a file no run read in .1.gz
    scene.age("access.log.2", 1800);
    scene.age("access.log.1.gz", 1200);
    const RunResult catch_up = scene.host.run(false, {scene.path("access.log.2")});
    ASSERT_EQ(catch_up.status, 0) << catch_up.standard_error;
    scene.write(1);
    scene.run();
    EXPECT_EQ(scene.billed(), scene.expected());
    EXPECT_EQ(scene.warnings, 0);
}

// rotate 30 and a catch-up loop over every old rotation: twenty runs by
// argument, then the live run, then a rotation. The live log's entry and
// its rotations' stay.
TEST(LogRotation, CatchUpsOverManyFilesKeepWhatTheLiveLogNeeds) {
    Scene scene;
    for (int n = 30; n >= 2; --n) {
        // Days before the job: lines of another user, older than any checkpoint.
        char day[3];
        std::snprintf(day, sizeof day, "%02d", n);
        write_file(scene.path("access.log." + std::to_string(n) + ".gz"),
                   zlib_gzip(test_support::text_line(std::string(day) + "/Nov/2026:10:00:00 +0000",
                                                     "GET /live/segments/cam.stream/segments_index/i?user_id=2 HTTP/1.1",
                                                     1048576) +
                             "\n"));
        scene.age("access.log." + std::to_string(n) + ".gz", 86400 * n);
    }
    scene.write(3);
    scene.run();
    for (int n = 2; n <= 21; ++n) {
        const RunResult catch_up = scene.host.run(false, {scene.path("access.log." + std::to_string(n) + ".gz")});
        ASSERT_EQ(catch_up.status, 0) << catch_up.standard_error;
    }
    scene.write(2);
    scene.run();
    EXPECT_EQ(scene.billed(), scene.expected());
    scene.write(2);
    scene.rotate(true);
    scene.write(1);
    scene.run();
    EXPECT_EQ(scene.billed(), scene.expected());
    EXPECT_EQ(scene.warnings, 0);
}

// A rotation no run could read (a second access_log wrote a line that is no
// access record into it): every run says so, and the first run that can
// read it bills its lines, although the checkpoint moved past them.
TEST(LogRotation, ARotationLeftUnreadIsBilledWhenItCanBeRead) {
    Scene scene;
    scene.json = true;
    scene.write(3);
    scene.run();
    scene.write(2);
    scene.rotate(true);
    scene.write(2);
    scene.rotate(true);  // .1: a file no run read
    {
        std::ofstream out(scene.path("access.log.1"), std::ios::app | std::ios::binary);
        out << "{\"health\": \"ok\"}\n";
    }
    scene.write(1);
    scene.run();
    scene.write(1);
    scene.run();
    EXPECT_EQ(scene.warnings, 2);  // one each run
    EXPECT_EQ(scene.billed(), scene.expected(2));
    // The line taken out: its file read whole, although its lines are older than the checkpoint.
    std::string text = read_file(scene.path("access.log.1"));
    text.erase(text.find("{\"health\""));
    write_file(scene.path("access.log.1"), text);
    scene.run();
    scene.run();
    EXPECT_EQ(scene.billed(), scene.expected());
    EXPECT_EQ(scene.warnings, 2);
}

// A run that reads more than the log says what it read of each file, right
// after the summary: from which byte, how many lines, how many segment
// requests. A run of the log alone says nothing more.
TEST(LogRotation, EachFileReadIsToldAfterTheSummary) {
    Scene scene;
    scene.write(3);
    scene.run();
    const std::uint64_t read_before = fs::file_size(scene.path("access.log"));
    scene.write(2);
    scene.rotate(true);
    scene.write(1);
    const auto told = [&] {
        std::vector<std::string> lines;
        const auto summary = std::find_if(scene.last_messages.begin(), scene.last_messages.end(),
                                          [](const std::string& m) { return m.starts_with("INFO - Read "); });
        for (auto it = summary; it != scene.last_messages.end() && it + 1 != scene.last_messages.end(); ++it) {
            if (!(it + 1)->starts_with("INFO - File '")) break;
            lines.push_back((it + 1)->substr(7));
        }
        return lines;
    };
    const std::string rotated = "File '" + scene.path("access.log.1") + "': 2 lines read from byte " +
                                std::to_string(read_before) + ", 2 segment requests.";
    const std::string log = "File '" + scene.path("access.log") + "': 1 lines read from byte 0, 1 segment requests.";
    scene.arguments = {"--dry-run"};
    scene.run();
    EXPECT_EQ(told(), (std::vector<std::string>{rotated, log}));
    scene.arguments = {};
    scene.run();
    EXPECT_EQ(told(), (std::vector<std::string>{rotated, log}));
    EXPECT_EQ(scene.billed(), scene.expected());

    // The rotated file written on, the log not: its line with 0 lines too.
    const std::uint64_t log_end = fs::file_size(scene.path("access.log"));
    const std::uint64_t rotated_end = fs::file_size(scene.path("access.log.1"));
    scene.write(1, "access.log.1");
    scene.run();
    EXPECT_EQ(told(), (std::vector<std::string>{"File '" + scene.path("access.log.1") + "': 1 lines read from byte " +
                                                    std::to_string(rotated_end) + ", 1 segment requests.",
                                                "File '" + scene.path("access.log") + "': 0 lines read from byte " +
                                                    std::to_string(log_end) + ", 0 segment requests."}));
    // Nothing but the log: no such line.
    scene.write(1);
    scene.run();
    EXPECT_TRUE(told().empty());
    EXPECT_EQ(scene.billed(), scene.expected());
}

// A positions file an earlier release wrote (version 1, no heads) still
// sends the live log on from where that release stopped.
TEST(LogRotation, PositionsOfAnEarlierReleaseAreFollowed) {
    Scene scene;
    scene.write(3);
    scene.run();
    const std::string positions = read_file(scene.host.checkpoint + ".positions");
    const auto member = [&](const std::string& name) {
        const std::size_t at = positions.find("\"" + name + "\": ") + name.size() + 4;
        return positions.substr(at, positions.find_first_of(",}", at) - at);
    };
    write_file(scene.host.checkpoint + ".positions",
               "{\"version\": 1, \"files\": [\n{\"device\": " + member("device") + ", \"inode\": " + member("inode") +
                   ", \"offset\": " + member("offset") + ", \"line_bytes\": " + member("line_bytes") +
                   ", \"line_crc32\": " + member("line_crc32") + ", \"line_time\": " + member("line_time") +
                   ", \"read_at\": " + member("read_at") + "}\n]}\n");
    scene.write(2);
    scene.run();
    EXPECT_EQ(scene.billed(), scene.expected());
    EXPECT_NE(read_file(scene.host.checkpoint + ".positions").find("{\"version\": 3,"), std::string::npos);
}

}  // namespace
