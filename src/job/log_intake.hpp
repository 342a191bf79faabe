// The glue between the log's intake and the accounting: each part of a file
// read gets a sink that applies the time window and counts its records into
// the file's sums, which the file's parts share, and the files' sums are
// merged in file order as each file's read ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "accounting/accounting.hpp"
#include "intake/intake.hpp"
#include "job/job.hpp"
#include "job/metrics.hpp"

namespace job {

// One file a run read, as the console tells it.
struct FileSummary {
    std::string path;
    std::uint64_t lines = 0;
    std::uint64_t from_byte = 0;
    std::uint64_t segment_requests = 0;
};

// What the log read leaves for the later stages.
struct IntakeResult {
    accounting::OrgStreamBandwidth sums;
    std::string latest_time;  // time text of the last parsable line; empty when none
    // Over the files read (a last line left for the next run is not one);
    // all but the pairs, which the sums give.
    ReadCounts counts;
    intake::MaybeFailure error;  // the read failed
    std::vector<std::string> notices;  // INFO lines about how the files were read
    std::vector<std::string> warnings; // WARNING lines: remembered files gone that may hold unread lines
    std::uint64_t missing_files = 0;
    std::vector<intake::FilePosition> positions;  // to store after the commit
    bool positions_changed = false;
    // In reading order; a second copy of a text read in the run that held
    // nothing more is not one.
    std::vector<FileSummary> files;
};

// Streams the log, a large plain file in parts on every usable core; the
// parts' results are put together in file order, the files too (the
// rotations' rest before the log), which gives exactly what one pass over
// them gives.
IntakeResult read_log(const JobSettings& settings, const intake::TimeWindow& window,
                      const std::vector<intake::FilePosition>& positions, std::uint64_t seed);

}  // namespace job
