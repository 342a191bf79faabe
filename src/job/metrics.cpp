/*
 * Turns the figures of a finished run into Prometheus gauges and puts them in place of the
 * previous metrics file. write_metrics drives the work: it settles the last success time, renders
 * the whole text in memory, clears leftovers of killed runs, then prepares a replacement and
 * commits it. The file itself is the only memory of the last success between runs, so it has to be
 * read before it is replaced. check_metrics_path stands apart from that path and compares the
 * configured name with other files.
 */
#include "job/metrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <cctype>

#include "intake/small_file.hpp"

namespace job {
namespace {

// Used for writing and for finding the old value again: after a change here, the last success in
// an existing file is no longer recognised and counts as unknown.
constexpr std::string_view PREFIX = "segment_accounting_";
constexpr std::string_view LAST_SUCCESS = "last_success_timestamp_seconds";
// A metrics file of this job is a few kilobytes; more is not one.
constexpr std::size_t MAX_PREVIOUS_BYTES = 64u << 10;
constexpr std::time_t STALE_TEMPORARY_SECONDS = 60;

// Collects the text of the file. Names are passed without the prefix, which is added here; a
// metric needs its gauge header once, before its first sample.
struct Writer {
    std::string out;

    void gauge(std::string_view name, std::string_view help) {
        out += "# HELP ";
        out += PREFIX;
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += PREFIX;
        out += name;
        out += " gauge\n";
    }
    void sample(std::string_view name, std::string_view labels, std::string_view value) {
        out += PREFIX;
        out += name;
        out += labels;
        out += ' ';
        out += value;
        out += '\n';
    }
    void single(std::string_view name, std::string_view help, std::string_view value) {
        gauge(name, help);
        sample(name, "", value);
    }
};

// Plain decimals, never an exponent: 1700000000.5 with three decimals gives "1700000000.500".
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The fewest digits that read back as the same double, so 0.1 stays "0.1"; very large or small
// amounts may come out with an exponent.
std::string shortest(double value) {
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace

std::string render_metrics(const RunMetrics& run, double last_success) {
    Writer w;
    w.single("last_run_end_timestamp_seconds", "When the last run ended, in seconds since the Unix epoch.",
             fixed(run.end_time, 3));
    w.single("last_run_exit_status", "The exit status of the last run: 0 it ended in order, 1 it failed.",
             std::to_string(run.exit_status));
    w.single(LAST_SUCCESS,
             "When the last run that read the log and ended in order ended, in seconds since the Unix epoch; "
             "0 when none is known.",
             fixed(last_success, 3));
    w.single("last_run_duration_seconds", "How long the last run took.", fixed(run.duration_seconds, 6));
    const ReadCounts& c = run.counts;
    w.single("last_run_log_lines", "Lines of the access log read by the last run.", std::to_string(c.lines));
    w.single("last_run_log_records", "Lines that fit the log format in the last run.", std::to_string(c.records));
    w.single("last_run_log_unfit_lines", "Lines that did not fit the log format in the last run, blank lines included.",
             std::to_string(c.unfit_lines));
    w.single("last_run_window_records", "Records inside the time window of the last run.",
             std::to_string(c.window_records));
    w.single("last_run_segment_requests", "Segment requests accounted by the last run.",
             std::to_string(c.segment_requests));
    w.single("last_run_pairs", "Distinct (user, feed) pairs of the last run.", std::to_string(c.pairs));
    w.single("last_run_accounted_mebibytes", "Traffic the last run committed to the database, in MiB.",
             shortest(run.accounted_mebibytes));
    w.single("last_run_unbilled_segment_requests",
             "Segment requests of the last run that named no user id, billed to nobody.",
             std::to_string(run.unbilled_requests));
    w.single("last_run_unbilled_mebibytes", "Traffic of those requests, in MiB.", shortest(run.unbilled_mebibytes));
    w.single("last_run_missing_log_files",
             "Log files of the last run that may hold lines no run counted: remembered files no longer found "
             "in the log's directory, and rotated logs that could not be read.",
             std::to_string(run.missing_log_files));
    // Without this test a run that started no stage would leave a header with no samples under it.
    if (!run.stages.empty()) {
        w.gauge("last_run_stage_duration_seconds", "How long each stage of the last run took.");
        for (const StageDuration& stage : run.stages) {
            // The stage name goes between the quotes unescaped, so it must hold no quote,
            // backslash or line break.
            w.sample("last_run_stage_duration_seconds", "{stage=\"" + std::string(stage.stage) + "\"}",
                     fixed(stage.seconds, 6));
        }
    }
    // A member of a local object is not moved implicitly on return; without the move the whole
    // text would be copied.
    return std::move(w.out);
}

double read_last_success(const std::string& path) {
    std::string content;
    if (intake::read_all(path, MAX_PREVIOUS_BYTES, content) != 0) return 0;

    // The closing space makes the match end at the full metric name, followed directly by its
    // value. HELP and TYPE lines start with '#' and so do not match.
    const std::string name = std::string(PREFIX) + std::string(LAST_SUCCESS) + " ";
    for (std::size_t at = 0; at < content.size();) {
        // A last line without a newline makes find return npos; the minimum then ends the line at
        // the end of the content.
        const std::size_t end = std::min(content.find('\n', at), content.size());
        const std::string_view line(content.data() + at, end - at);
        if (line.starts_with(name)) {
            const std::string_view value = line.substr(name.size());
            double seconds = 0;
            const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            // The number must fill the rest of the line and be finite and positive. "12x", "inf"
            // and "-5" all count as no known success, like the 0 that is written when there was
            // none.
            if (error == std::errc() && stop == value.data() + value.size() && std::isfinite(seconds) && seconds > 0) {
                return seconds;
            }
            return 0;
        }
        at = end + 1;
    }
    return 0;
}

void remove_stale_temporary_files(const std::string& path) {
    const std::string directory = intake::directory_of(path);
    const std::size_t slash = path.rfind('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    // Accepts the name plus seven characters, a dot and six letters or digits, which is the shape
    // of a mkostemp suffix: for "job.prom", "job.prom.aB3xY9" fits and "job.prom.old" does not.
    const auto is_temporary_name = [&](std::string_view entry) {
        if (entry.size() != name.size() + 7 || !entry.starts_with(name) || entry[name.size()] != '.') return false;
        for (const char c : entry.substr(name.size() + 1)) {
            if (!std::isalnum(static_cast<unsigned char>(c))) return false;
        }
        return true;
    };
    const intake::DirectoryListing listing = intake::open_directory(directory);
    // Cleaning up is optional: a directory that cannot be listed, or a file that cannot be
    // removed, does not keep the new metrics from being written.
    if (!listing) return;
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(listing.get())) {
        if (!is_temporary_name(entry->d_name)) continue;
        const std::string found = directory + "/" + entry->d_name;
        struct stat status;
        // A run writes and renames its own within moments; one untouched for
        // a minute was left by a run that was killed.
        if (::lstat(found.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            now - status.st_mtime >= STALE_TEMPORARY_SECONDS) {
            ::unlink(found.c_str());
        }
    }
}

std::string write_metrics(const std::string& path, const RunMetrics& run) {
    // A failed run carries the old time forward: after a success at 1000, a failure at 2000 still
    // writes 1000 as the last success.
    const double last_success = run.succeeded ? run.end_time : read_last_success(path);
    const std::string content = render_metrics(run, last_success);
    remove_stale_temporary_files(path);

    // A name of its own for each run: the usage and missing-database ends do
    // not hold the run lock. node_exporter reads only names ending in .prom,
    // so it never sees the file half written; it runs as another user, and
    // mkostemp makes the file private.
    intake::Replacement replacement;
    int error = intake::prepare_replacement(replacement, path, content, {.unique_name = true, .mode = 0644});
    // The commit happens only when the preparation returned 0; otherwise its error number is the
    // one reported.
    if (error == 0) error = intake::commit_replacement(replacement);
    if (error != 0) return "Cannot write the metrics file '" + path + "': " + std::strerror(error);
    return {};
}

namespace {

bool same_file(const std::string& a, const std::string& b) {
    struct stat of_a, of_b;
    // When both files exist, device and inode decide, which also catches hard links that no
    // comparison of names could reveal.
    if (::stat(a.c_str(), &of_a) == 0 && ::stat(b.c_str(), &of_b) == 0) {
        return of_a.st_dev == of_b.st_dev && of_a.st_ino == of_b.st_ino;
    }
    // At least one file cannot be examined, often because it is not created yet, so names are
    // compared. weakly_canonical resolves links in the part that exists and normalises the rest;
    // if it fails, the absolute path is tidied without looking at the disk.
    std::error_code ignored;
    const auto canonical = [&](const std::string& path) {
        const std::filesystem::path found = std::filesystem::weakly_canonical(path, ignored);
        return found.empty() ? std::filesystem::absolute(path, ignored).lexically_normal() : found;
    };
    return canonical(a) == canonical(b);
}

}  // namespace

std::string check_metrics_path(const std::string& metrics_path, const std::vector<NamedFile>& files) {
    for (const NamedFile& file : files) {
        // Entries with an empty path are passed over, and the first match ends the search, so one
        // conflict is reported at a time.
        if (!file.path.empty() && same_file(metrics_path, file.path)) {
            return "The metrics path (METRICS_PATH) '" + metrics_path + "' names the " + std::string(file.what) +
                   " '" + file.path + "': it must name a file of its own.";
        }
    }
    return {};
}

}  // namespace job
