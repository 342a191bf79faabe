// The metrics file: what the last run did, and the totals of all runs, in the
// Prometheus text format, for node_exporter's textfile collector. Written at
// the end of every run when METRICS_PATH is set. Every series carries the
// label site="...", so that the files of several sites in one collector
// directory never give the same series twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/accounting.hpp"

namespace job {

// What a run read, as its summary line says it.
struct ReadCounts {
    std::uint64_t lines = 0;             // every line of the log
    std::uint64_t records = 0;           // lines that fit the format
    std::uint64_t unfit_lines = 0;       // lines - records, blank lines included
    std::uint64_t window_records = 0;    // records the time window passed
    std::uint64_t segment_requests = 0;  // of those, the records the classifier accounted
    std::uint64_t pairs = 0;             // distinct (user, feed) pairs among them
};

struct StageDuration {
    std::string_view stage;  // a label value: lower case and underscores
    double seconds = 0;
};

struct RunMetrics {
    std::string site;  // the value of the label site
    int exit_status = 0;
    // The run read the log and ended in order. The usage and missing-database
    // ends have status 0 too, but account nothing, so they are not successes.
    bool succeeded = false;
    bool database_missing = false;  // the run ended early: no database file
    double end_time = 0;  // seconds since the Unix epoch
    double duration_seconds = 0;
    ReadCounts counts;                // zero unless the whole log was read
    accounting::ByteCount accounted_bytes = 0;  // committed to the database by this run
    double accounted_mebibytes = 0;     // the same in MiB
    // Segment requests inside the window that named no user id, and their
    // traffic: billed to nobody.
    std::uint64_t unbilled_requests = 0;
    accounting::ByteCount unbilled_bytes = 0;
    double unbilled_mebibytes = 0;  // rounded to five decimals, as the console says it
    // Remembered log files that may hold lines no run read and could no
    // longer be found, and rotations that could not be read: a WARNING each.
    std::uint64_t missing_log_files = 0;
    std::vector<StageDuration> stages;  // the stages the run started, in order
};

// What a metrics file carries from one run to the next.
// The byte counters are written and read back exactly, as decimal integers,
// however far they grow past what a double holds.
struct MetricsTotals {
    double last_success = 0;  // end time of the last successful run, 0 when none is known
    accounting::ByteCount accounted_bytes = 0;
    accounting::ByteCount unbilled_bytes = 0;
};

// The file's content.
std::string render_metrics(const RunMetrics& run, const MetricsTotals& totals);

// What a metrics file records, each value 0 when it records none or cannot
// be read: a lost or damaged file starts the counters again, which
// Prometheus takes as a counter reset.
MetricsTotals read_metrics_totals(const std::string& path);

// The totals after `run`: its own end time and bytes added when it succeeded.
MetricsTotals next_totals(const MetricsTotals& previous, const RunMetrics& run);

// Replaces the file at `path` atomically (a temporary file beside it, then a
// rename), carrying the previous file's totals on. Returns the failure, or
// empty text. Temporary files of killed runs beside it are removed first.
std::string write_metrics(const std::string& path, const RunMetrics& run);

// The label value when METRICS_SITE is not set or empty: the file's name
// without ".prom". Files in one collector directory have different names,
// so their sites differ too.
std::string default_metrics_site(const std::string& metrics_path);

// Removes the temporary files beside `path` that a killed run left.
void remove_stale_temporary_files(const std::string& path);

// A file of the job's own that the metrics file must never replace.
struct NamedFile {
    std::string_view what;  // "database file", ...
    std::string path;
};
// The ERROR line when the metrics path names one of `files` (by name, through
// links, or as the same inode), or empty text.
std::string check_metrics_path(const std::string& metrics_path, const std::vector<NamedFile>& files);

}  // namespace job
