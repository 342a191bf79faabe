// The console can neither kill a run nor take its files: a standard error
// whose reader has gone (`| head`, a logger that stopped) loses the lines
// and nothing else, and standard descriptors closed at start (`2>&-`) are
// not handed to the lock file or the checkpoint.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "reliability_support.hpp"

namespace {

using namespace reliability;
using test_support::read_file;
using test_support::write_file;

const std::string LAST_TIME = "15/Dec/2026:07:40:02 +0000";

// Runs the job with the standard descriptors `arrange` sets up, SIGPIPE at
// its default action as a shell would leave it; the exit status, or 128 + signal.
int run_with_streams(const Environment& environment, const std::function<void(posix_spawn_file_actions_t&)>& arrange) {
    std::vector<std::string> env_text = test_support::child_environment(environment);
    std::string program = SEGMENT_ACCOUNTING_BINARY;
    std::vector<char*> argv{program.data(), nullptr}, envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    arrange(actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(StandardStreams, NeitherAGoneReaderNorClosedDescriptorsChangeTheRun) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[0]);  // no reader: every console line fails with EPIPE
    const int gone_reader = pipe_fds[1];
    const struct {
        const char* name;
        std::function<void(posix_spawn_file_actions_t&)> arrange;
    } cases[] = {
        {"standard error into a pipe without a reader",
         [&](posix_spawn_file_actions_t& a) {
             posix_spawn_file_actions_addopen(&a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
             posix_spawn_file_actions_adddup2(&a, gone_reader, STDERR_FILENO);
         }},
        {"standard error closed",
         [](posix_spawn_file_actions_t& a) {
             posix_spawn_file_actions_addopen(&a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
             posix_spawn_file_actions_addclose(&a, STDERR_FILENO);
         }},
        {"all three closed",
         [](posix_spawn_file_actions_t& a) {
             for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) posix_spawn_file_actions_addclose(&a, fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        write_file(host.log,
                   text_line("15/Dec/2026:07:40:01 +0000", "GET /live/segments/cam7.stream/segments_index/s.ts?user_id=1",
                             1048576) + "\n" +
                       text_line(LAST_TIME, "GET /live/segments/cam7.stream/segments_index/s.ts?user_id=2", 524288) +
                       "\n");
        Environment env = host.environment();
        env["METRICS_PATH"] = host.dir.file("segment_accounting.prom");
        EXPECT_EQ(run_with_streams(env, c.arrange), 0);
        Totals expected;
        add_run(expected, {{{"1", "cam7.stream"}, 1048576}, {{"2", "cam7.stream"}, 524288}});
        EXPECT_EQ(read_totals(host.db), expected);
        // Exactly the checkpoint, and an empty lock file: no console line went into either.
        EXPECT_EQ(read_file(host.checkpoint), checkpoint_content(LAST_TIME));
        EXPECT_EQ(read_file(host.checkpoint + ".lock"), "");
        EXPECT_EQ(read_file(host.dir.file("segment_accounting.prom")).find(" - INFO - "), std::string::npos);
    }
    ::close(gone_reader);
}

}  // namespace
