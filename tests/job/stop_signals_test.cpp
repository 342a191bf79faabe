// A stop signal sent while the run holds them waits, and arrives once the
// hold ends.
#include <gtest/gtest.h>
#include <signal.h>

#include "job/stop_signals.hpp"

namespace {

volatile sig_atomic_t arrived = 0;
void note_arrival(int signal) { arrived = signal; }

TEST(StopSignals, WaitUntilTheHoldEnds) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction noting {}, previous {};
        noting.sa_handler = note_arrival;
        sigemptyset(&noting.sa_mask);
        ASSERT_EQ(::sigaction(signal, &noting, &previous), 0);
        arrived = 0;
        {
            const job::StopSignalsHeld held;
            ASSERT_EQ(::raise(signal), 0);
            EXPECT_EQ(arrived, 0) << strsignal(signal);
        }
        EXPECT_EQ(arrived, signal) << strsignal(signal);
        ::sigaction(signal, &previous, nullptr);
    }
}

}  // namespace
