// Between the database's COMMIT and the renames of the positions file and the
// checkpoint, a run must not wait on anything: a run stopped there is counted
// again by the next one. A console whose reader stalls (a full pipe to a
// logger that hangs) is the everyday way to wait there; `systemctl stop` or
// a timeout then ends the run with SIGTERM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "reliability_support.hpp"

namespace {

using namespace reliability;
using test_support::read_file;
using test_support::write_file;

// Reads the child's standard error until `text` and the end of its line have
// come; false at the deadline or when the child closed it.
bool read_through_line(Child& child, const std::string& text, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const std::size_t at = child.captured.find(text);
        if (at != std::string::npos && child.captured.find('\n', at) != std::string::npos) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{child.standard_error, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char block[65536];
        const ssize_t got = ::read(child.standard_error, block, sizeof block);
        if (got == 0) return false;
        if (got > 0) child.captured.append(block, static_cast<std::size_t>(got));
    }
}

// Fills the pipe behind the child's standard error, through a second write
// end of it, so that the child's next console line blocks.
bool fill_standard_error(pid_t child) {
    const std::string path = "/proc/" + std::to_string(child) + "/fd/2";
    const int pipe_end = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe_end < 0) return false;
    const std::string filler(4096, 'x');
    while (::write(pipe_end, filler.data(), filler.size()) > 0) {
    }
    const bool full = errno == EAGAIN;
    ::close(pipe_end);
    return full;
}

TEST(CommitWindow, AStalledConsoleAndThenSIGTERMDoNotCountARunTwice) {
    Host host;
    // Enough pairs that the database stage takes a while after the line
    // before it, so that the pipe is full before the stage ends.
    const GeneratedLog log = generate_log(scaled(100000), 4000, 40, 60);
    write_file(host.log, log.content);

    Child child = start_job(host.environment());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ASSERT_TRUE(read_through_line(child, "OrgStreamBandwidth : ", deadline)) << child.captured;
    ASSERT_TRUE(fill_standard_error(child.pid));

    // The checkpoint moves although the console can take no line.
    const std::string expected_checkpoint = checkpoint_content(log.last_time);
    const auto moved = [&] {
        return std::filesystem::exists(host.checkpoint) && read_file(host.checkpoint) == expected_checkpoint;
    };
    const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!moved() && std::chrono::steady_clock::now() < given_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child.pid, SIGTERM);
    const Finished stopped = finish(child, std::chrono::seconds(120));
    ASSERT_TRUE(moved()) << "the run committed and stalled on its console before moving the checkpoint";
    EXPECT_EQ(stopped.signal, SIGTERM) << stopped.standard_error;

    Totals once;
    add_run(once, log.all);
    ASSERT_EQ(read_totals(host.db), once);
    const test_support::RunResult again = host.run();
    ASSERT_EQ(again.status, 0) << again.standard_error;
    EXPECT_EQ(read_totals(host.db), once) << "the stopped run's traffic was counted again";
}

}  // namespace
