#include "job/metrics.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "intake/small_file.hpp"

namespace job {
namespace {

constexpr std::string_view PREFIX = "segment_accounting_";
constexpr std::string_view LAST_SUCCESS = "last_success_timestamp_seconds";
constexpr std::string_view ACCOUNTED_BYTES = "accounted_bytes_total";
constexpr std::string_view UNBILLED_BYTES = "unbilled_bytes_total";
// A metrics file of this job is a few kilobytes; more is not one.
constexpr std::size_t MAX_PREVIOUS_BYTES = 64u << 10;
constexpr std::time_t STALE_TEMPORARY_SECONDS = 60;

// A label value in the text format: backslash, double quote and line feed
// escaped, every other byte as it is.
std::string label_value(std::string_view value) {
    std::string escaped;
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string decimal(accounting::ByteCount value) {
    char digits[40];
    char* at = digits + sizeof digits;
    do {
        *--at = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(at, digits + sizeof digits);
}

// Digits only, and no more than the type holds; false otherwise.
bool parse_decimal(std::string_view text, accounting::ByteCount& value) {
    constexpr accounting::ByteCount MAX = ~accounting::ByteCount{0};
    if (text.empty()) return false;
    accounting::ByteCount parsed = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<unsigned>(c - '0');
        if (parsed > (MAX - digit) / 10) return false;
        parsed = parsed * 10 + digit;
    }
    value = parsed;
    return true;
}

struct Writer {
    std::string site;  // `site="..."`, escaped
    std::string out;

    void family(std::string_view name, std::string_view type, std::string_view help) {
        out += "# HELP ";
        out += PREFIX;
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += PREFIX;
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    void sample(std::string_view name, std::string_view more_labels, std::string_view value) {
        out += PREFIX;
        out += name;
        out += '{';
        out += site;
        out += more_labels;
        out += "} ";
        out += value;
        out += '\n';
    }
    void gauge(std::string_view name, std::string_view help, std::string_view value) {
        family(name, "gauge", help);
        sample(name, "", value);
    }
    void counter(std::string_view name, std::string_view help, accounting::ByteCount value) {
        family(name, "counter", help);
        sample(name, "", decimal(value));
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

// The value of a sample line of the metric `name` (with or without labels),
// or empty text when `line` is no such line.
std::string_view sample_value(std::string_view line, std::string_view name) {
    if (!line.starts_with(PREFIX) || !line.substr(PREFIX.size()).starts_with(name)) return {};
    std::string_view rest = line.substr(PREFIX.size() + name.size());
    if (rest.starts_with('{')) {
        // Skip the labels; a value may hold "}" inside its quotes.
        bool quoted = false;
        std::size_t at = 1;
        for (; at < rest.size(); ++at) {
            if (quoted && rest[at] == '\\') {
                ++at;
            } else if (rest[at] == '"') {
                quoted = !quoted;
            } else if (!quoted && rest[at] == '}') {
                break;
            }
        }
        if (at >= rest.size()) return {};
        rest.remove_prefix(at + 1);
    }
    if (!rest.starts_with(' ')) return {};
    return rest.substr(1);
}

bool parse_seconds(std::string_view text, double& value) {
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && stop == text.data() + text.size();
}

}  // namespace

std::string render_metrics(const RunMetrics& run, const MetricsTotals& totals) {
    Writer w{.site = "site=\"" + label_value(run.site) + "\"", .out = {}};
    w.gauge("last_run_end_timestamp_seconds", "When the last run ended, in seconds since the Unix epoch.",
            fixed(run.end_time, 3));
    w.gauge("last_run_exit_status", "The exit status of the last run: 0 it ended in order, 1 it failed.",
            std::to_string(run.exit_status));
    w.gauge(LAST_SUCCESS,
            "When the last run that read the log and ended in order ended, in seconds since the Unix epoch; "
            "0 when none is known.",
            fixed(totals.last_success, 3));
    w.gauge("last_run_database_missing",
            "1 when the last run found no database file at QUIMRA_DB_PATH and did nothing, else 0.",
            run.database_missing ? "1" : "0");
    w.gauge("last_run_duration_seconds", "How long the last run took.", fixed(run.duration_seconds, 6));
    const ReadCounts& c = run.counts;
    w.gauge("last_run_log_lines", "Lines of the access log read by the last run.", std::to_string(c.lines));
    w.gauge("last_run_log_records", "Lines that fit the log format in the last run.", std::to_string(c.records));
    w.gauge("last_run_log_unfit_lines", "Lines that did not fit the log format in the last run, blank lines included.",
            std::to_string(c.unfit_lines));
    w.gauge("last_run_window_records", "Records inside the time window of the last run.",
            std::to_string(c.window_records));
    w.gauge("last_run_segment_requests", "Segment requests accounted by the last run.",
            std::to_string(c.segment_requests));
    w.gauge("last_run_pairs", "Distinct (user, feed) pairs of the last run.", std::to_string(c.pairs));
    w.gauge("last_run_accounted_mebibytes", "Traffic the last run committed to the database, in MiB.",
            shortest(run.accounted_mebibytes));
    w.gauge("last_run_unbilled_segment_requests",
            "Segment requests of the last run that named no user id, billed to nobody.",
            std::to_string(run.unbilled_requests));
    w.gauge("last_run_unbilled_mebibytes", "Traffic of those requests, in MiB.", shortest(run.unbilled_mebibytes));
    w.gauge("last_run_missing_log_files",
            "Log files of the last run that may hold lines no run counted: remembered files no longer found "
            "in the log's directory, and rotated logs that could not be read.",
            std::to_string(run.missing_log_files));
    w.counter(ACCOUNTED_BYTES, "Traffic committed to the database by all runs, in bytes.", totals.accounted_bytes);
    w.counter(UNBILLED_BYTES,
              "Traffic of segment requests that named no user id, billed to nobody, over all runs that committed, "
              "in bytes.",
              totals.unbilled_bytes);
    if (!run.stages.empty()) {
        w.family("last_run_stage_duration_seconds", "gauge", "How long each stage of the last run took.");
        for (const StageDuration& stage : run.stages) {
            w.sample("last_run_stage_duration_seconds", ",stage=\"" + std::string(stage.stage) + "\"",
                     fixed(stage.seconds, 6));
        }
    }
    return std::move(w.out);
}

MetricsTotals read_metrics_totals(const std::string& path) {
    MetricsTotals totals;
    std::string content;
    if (intake::read_all(path, MAX_PREVIOUS_BYTES, content) != 0) return totals;

    bool success_seen = false, accounted_seen = false, unbilled_seen = false;
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t end = std::min(content.find('\n', at), content.size());
        const std::string_view line(content.data() + at, end - at);
        at = end + 1;
        if (const std::string_view value = sample_value(line, LAST_SUCCESS); !value.empty() && !success_seen) {
            success_seen = true;
            double seconds = 0;
            if (parse_seconds(value, seconds) && std::isfinite(seconds) && seconds > 0) totals.last_success = seconds;
        } else if (const std::string_view bytes = sample_value(line, ACCOUNTED_BYTES);
                   !bytes.empty() && !accounted_seen) {
            accounted_seen = true;
            if (!parse_decimal(bytes, totals.accounted_bytes)) totals.accounted_bytes = 0;
        } else if (const std::string_view unbilled = sample_value(line, UNBILLED_BYTES);
                   !unbilled.empty() && !unbilled_seen) {
            unbilled_seen = true;
            if (!parse_decimal(unbilled, totals.unbilled_bytes)) totals.unbilled_bytes = 0;
        }
    }
    return totals;
}

MetricsTotals next_totals(const MetricsTotals& previous, const RunMetrics& run) {
    if (!run.succeeded) return previous;
    // Unbilled traffic counts only with a commit: a failed run's lines are
    // read again by the next run.
    return {.last_success = run.end_time,
            .accounted_bytes = previous.accounted_bytes + run.accounted_bytes,
            .unbilled_bytes = previous.unbilled_bytes + run.unbilled_bytes};
}

std::string default_metrics_site(const std::string& metrics_path) {
    std::string_view name = metrics_path;
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.ends_with(".prom") && name.size() > 5) name.remove_suffix(5);
    return std::string(name);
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
    // Each run carries the totals on from the file it replaces. The ends that
    // hold no run lock (usage, no database) and the runs of other sites
    // writing beside it must not read a file that another run is about to
    // replace, or one run's bytes would be lost, and the counter would fall:
    // a lock on the directory orders them, without a file of its own there.
    // Without it (a directory that cannot be opened) the write fails anyway.
    const intake::FileDescriptor directory(
        ::open(intake::directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) {
        while (::flock(directory.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    const std::string content = render_metrics(run, next_totals(read_metrics_totals(path), run));
    remove_stale_temporary_files(path);

    // A name of its own for each run, in case a run's lock above failed.
    // node_exporter reads only names ending in .prom, so it never sees the
    // file half written; it runs as another user, so the file is made 0644.
    intake::Replacement replacement;
    int error = intake::prepare_replacement(replacement, path, content, {.unique_name = true, .mode = 0644});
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
