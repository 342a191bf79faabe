// Memory running out in a reader thread ends the run as it does on one core:
// one ERROR line, status 1, nothing committed, the metrics file rewritten
// with the failure. Run with an address-space limit (as LimitAS= or a
// container sets one), which the address sanitizer cannot run under.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>

#include "reliability_support.hpp"

namespace {

using namespace reliability;
using test_support::read_file;
using test_support::write_file;

#ifndef RELIABILITY_SANITIZED

// Two of the cores this process may use, for taskset; one when there is one.
std::string two_cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return "0";
    std::string cores;
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        cores += (found++ ? "," : "") + std::to_string(cpu);
    }
    return cores;
}

TEST(OutOfMemory, InAReaderThreadEndsTheRunInOrder) {
    // Over two parts' worth of a plain file (16 MiB each), every line its own
    // pair, so that each part's sums grow until the limit stops one.
    const Host host;
    std::string log;
    for (int i = 0; log.size() < (48u << 20); ++i) {
        log += text_line("15/Dec/2026:07:00:00 +0000",
                         "GET /live/segments/cam" + std::to_string(i % 97) +
                             ".stream/segments_index/i.m3u8?user_id=" + std::to_string(i),
                         1048576) +
               "\n";
    }
    write_file(host.log, log);
    const std::string metrics = host.dir.file("metrics.prom");
    Environment environment = host.environment();
    environment["METRICS_PATH"] = metrics;
    const std::string database_before = read_file(host.db);

    // Limits from too small to enough: every run ends in order, and some
    // run out of memory while reading.
    int out_of_memory = 0;
    for (const int mib : {48, 64, 80, 96, 128, 160, 256}) {
        const std::string label = std::to_string(mib) + " MiB of address space";
        std::filesystem::remove(metrics);
        Child child = start({"/usr/bin/taskset", "-c", two_cores(), "/bin/sh", "-c",
                             "ulimit -v " + std::to_string(mib * 1024) + " && exec \"$0\"", SEGMENT_ACCOUNTING_BINARY},
                            environment);
        const Finished run = finish(child);
        ASSERT_FALSE(run.messages.empty()) << label << "\n" << run.standard_error;
        if (run.status == 0) break;  // enough: the run's own totals are tested elsewhere
        EXPECT_EQ(run.status, 1) << label << "\n" << run.standard_error;
        EXPECT_EQ(run.messages.back(), "ERROR - An error occurred: out of memory") << label << "\n"
                                                                                      << run.standard_error;
        EXPECT_TRUE(read_file(host.db) == database_before) << label << ": the database changed";
        EXPECT_FALSE(std::filesystem::exists(host.checkpoint)) << label;
        EXPECT_FALSE(std::filesystem::exists(host.checkpoint + ".positions")) << label;
        EXPECT_NE(read_file(metrics).find("segment_accounting_last_run_exit_status{site=\"metrics\"} 1\n"),
                  std::string::npos)
            << label << "\n" << read_file(metrics);
        // Out of memory before the read began says nothing about the readers.
        for (const std::string& message : run.messages) {
            if (message == "INFO - Reading Nginx Logs in chunks...") ++out_of_memory;
        }
    }
    EXPECT_GT(out_of_memory, 0) << "no limit made the read itself run out of memory";
}

#endif

}  // namespace
