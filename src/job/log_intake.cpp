#include "job/log_intake.hpp"

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <ctime>
#include <utility>

namespace job {
namespace {

intake::ReadClock read_clock(const intake::TimeWindow& window) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return {text, static_cast<std::int64_t>(now), window.checkpoint, window.checkpoint_instant};
}

// The cores this process may run on (taskset and cgroups included).
unsigned usable_cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// What one part of the log gave; parts are read side by side, each on its
// own cache lines, which its thread writes for every record.
struct alignas(64) PartResult {
    accounting::PartSums sums;  // counts into its file's sums
    accounting::RequestScratch scratch;
    std::uint64_t window_records = 0;
    std::uint64_t segment_requests = 0;
    bool malformed_checkpoint = false;
};

// The records inside the time window go straight into the sums (the read
// itself keeps the last record's time, the checkpoint candidate). Lines of a file an earlier run read are
// new by their position, so they skip the window.
intake::RecordSink part_sink(const intake::TimeWindow& window, intake::LineFormat format, PartResult& part,
                             bool windowed) {
    return [&window, format, &part, windowed](const intake::AccessRecord& record, intake::LogInstant instant) {
        switch (windowed ? intake::window_verdict(window, instant) : intake::WindowVerdict::pass) {
            case intake::WindowVerdict::pass:
                ++part.window_records;
                if (accounting::add_request(part.sums,
                                            accounting::get_attributes_per_request(record, format, part.scratch))) {
                    ++part.segment_requests;
                }
                return true;
            case intake::WindowVerdict::before:
                return true;
            case intake::WindowVerdict::malformed_checkpoint:
                part.malformed_checkpoint = true;
                return false;
        }
        return false;
    };
}

}  // namespace

IntakeResult read_log(const JobSettings& settings, const intake::TimeWindow& window,
                      const std::vector<intake::FilePosition>& positions, std::uint64_t seed) {
    const unsigned cores = usable_cores();
    const intake::LineFormat format = settings.json_logs ? intake::LineFormat::json : intake::LineFormat::text;
    // One list of parts per file read, made as its read begins, and the
    // file's sums, which its parts fill side by side (each pair once); merged
    // into the result as soon as the file's read ends: the rotations read
    // before the log, then the log. So the sums of at most one file are
    // held beside the result's, however many files a run reads.
    std::vector<std::vector<PartResult>> files;
    std::vector<accounting::OrgStreamBandwidth> file_sums;
    IntakeResult result;
    bool malformed_checkpoint = false, first = true;
    const auto merge = [&](accounting::OrgStreamBandwidth& sums) {
        if (first) {
            result.sums = std::move(sums);
            first = false;
        } else {
            accounting::merge_sums(result.sums, sums);
        }
    };
    const intake::LogReads reads = intake::read_access_logs(
        settings.access_log_path, settings.rotations_directory, format, intake::ReadSplit{cores}, positions,
        read_clock(window),
        [&](std::size_t file, std::size_t part, bool windowed) {
            // A file's parts are all asked for before any is read, and
            // their results must not move: each file gets one per core.
            // Those of a file left out (a rotation that could not be read)
            // go when the next file begins.
            if (files.size() <= file) {
                for (std::vector<PartResult>& earlier : files) std::vector<PartResult>().swap(earlier);
                for (accounting::OrgStreamBandwidth& earlier : file_sums) earlier = accounting::OrgStreamBandwidth{};
                files.resize(file + 1);
                file_sums.resize(file + 1);
                files[file] = std::vector<PartResult>(cores);
                accounting::seed_sums(file_sums[file], seed);
            }
            assert(part < files[file].size());
            accounting::begin_part(files[file][part].sums, file_sums[file], part);
            return part_sink(window, format, files[file][part], windowed);
        },
        [&](const intake::FileRead& read) {
            FileSummary summary{read.path, read.lines, read.from_byte, 0};
            for (std::size_t part = 0; part < read.counted_parts && read.sinks < files.size(); ++part) {
                summary.segment_requests += files[read.sinks][part].segment_requests;
            }
            if (!read.second_copy || read.lines != 0) result.files.push_back(std::move(summary));
            if (read.counted_parts == 0) return;  // failed before its first part
            std::vector<PartResult>& parts = files[read.sinks];
            // Parts past the counted ones (the read ended early there) have
            // added to the file's sums already; the run then fails anyway.
            for (std::size_t part = 0; part < read.counted_parts; ++part) {
                accounting::end_part(parts[part].sums);
                result.counts.window_records += parts[part].window_records;
                result.counts.segment_requests += parts[part].segment_requests;
                malformed_checkpoint = malformed_checkpoint || parts[part].malformed_checkpoint;
            }
            merge(file_sums[read.sinks]);
            std::vector<PartResult>().swap(parts);
        });
    result.latest_time = reads.latest_time;
    result.notices = reads.notices;
    result.warnings = reads.warnings;
    result.missing_files = reads.missing_files;
    result.counts.lines = reads.lines;
    result.counts.records = reads.records;
    result.counts.unfit_lines = reads.lines - reads.records;
    if (reads.error) {
        result.error = reads.error;
    } else if (malformed_checkpoint) {
        // Guessing would lose or double traffic: an operator has to look.
        result.error = intake::Failure{intake::FailureKind::damaged, 0, settings.checkpoint_path,
                                       "The checkpoint '" + window.checkpoint + "' in the file '" +
                                           settings.checkpoint_path +
                                           "' is not a log time stamp (dd/Mon/yyyy:HH:MM:SS +hhmm). Fix or remove the file."};
    }
    result.positions = reads.positions;
    result.positions_changed = reads.positions_changed;
    return result;
}

}  // namespace job
