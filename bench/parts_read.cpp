// The read stage of one plain log in parts, one per core this process may
// use, as the job reads it, with each record then dropped, classified, or
// classified and counted into the sums as the job counts it. Against the
// job's own read stage, it tells how much of the time on several cores the
// reading itself takes, and how much the sums add.
//
//   parts_read --format text|json --records drop|classify|count FILE
//
// Prints the seconds of the read (from the parts' split to the sums of
// every part put in) and the records seen, so that the work cannot be left
// out.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

#include "accounting/accounting.hpp"
#include "intake/file_read.hpp"

namespace {

enum class Records { drop, classify, count };

unsigned usable_cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// A part's own, written for every record: on cache lines of its own.
struct alignas(64) Part {
    accounting::PartSums sums;
    accounting::RequestScratch scratch;
    std::uint64_t records = 0;
    std::uint64_t segment_requests = 0;
};

int usage() {
    std::fprintf(stderr, "usage: parts_read --format text|json --records drop|classify|count FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return usage();
    const std::string_view format_flag = argv[1], format_name = argv[2], records_flag = argv[3],
                           records_name = argv[4];
    if (format_flag != "--format" || records_flag != "--records") return usage();
    if (format_name != "text" && format_name != "json") return usage();
    const intake::LineFormat format = format_name == "json" ? intake::LineFormat::json : intake::LineFormat::text;
    Records mode;
    if (records_name == "drop") {
        mode = Records::drop;
    } else if (records_name == "classify") {
        mode = Records::classify;
    } else if (records_name == "count") {
        mode = Records::count;
    } else {
        return usage();
    }

    const unsigned cores = usable_cores();
    accounting::OrgStreamBandwidth sums;
    accounting::seed_sums(sums, 1);
    std::deque<Part> parts;  // parts never move once their sinks hold them
    const auto started = std::chrono::steady_clock::now();
    const intake::ReadOutcome outcome =
        intake::load_nginx_logs(argv[5], format, intake::ReadSplit{cores}, [&](std::size_t index) {
            Part& part = parts.emplace_back();
            if (mode == Records::count) accounting::begin_part(part.sums, sums, index);
            return [&part, format, mode](const intake::AccessRecord& record, intake::LogInstant) {
                ++part.records;
                if (mode == Records::drop) return true;
                const accounting::SegmentAttributes attributes =
                    accounting::get_attributes_per_request(record, format, part.scratch);
                if (mode == Records::classify) {
                    part.segment_requests += !attributes.feed_name.empty();
                } else if (accounting::add_request(part.sums, attributes)) {
                    ++part.segment_requests;
                }
                return true;
            };
        });
    std::uint64_t records = 0, segment_requests = 0;
    for (Part& part : parts) {
        if (mode == Records::count) accounting::end_part(part.sums);
        records += part.records;
        segment_requests += part.segment_requests;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!outcome.error.empty()) {
        std::fprintf(stderr, "%s\n", outcome.error.c_str());
        return 1;
    }
    std::printf("%.4f s, %u parts, %llu records, %llu segment requests\n", seconds, cores,
                static_cast<unsigned long long>(records), static_cast<unsigned long long>(segment_requests));
    return 0;
}
