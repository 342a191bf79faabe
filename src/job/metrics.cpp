#include "job/metrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "intake/intake.hpp"

namespace job {
namespace {

constexpr std::string_view PREFIX = "segment_accounting_";
constexpr std::string_view LAST_SUCCESS = "last_success_timestamp_seconds";
// A metrics file of this job is a few kilobytes; more is not one.
constexpr std::size_t MAX_PREVIOUS_BYTES = 64u << 10;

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

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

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
    if (!run.stages.empty()) {
        w.gauge("last_run_stage_duration_seconds", "How long each stage of the last run took.");
        for (const StageDuration& stage : run.stages) {
            w.sample("last_run_stage_duration_seconds", "{stage=\"" + std::string(stage.stage) + "\"}",
                     fixed(stage.seconds, 6));
        }
    }
    return std::move(w.out);
}

double read_last_success(const std::string& path) {
    // Non-blocking, so that a FIFO put there cannot hang the end of a run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    std::string content(MAX_PREVIOUS_BYTES, '\0');
    std::size_t size = 0;
    while (size < content.size()) {
        const ssize_t got = ::read(fd, content.data() + size, content.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size += static_cast<std::size_t>(got);
    }
    ::close(fd);
    content.resize(size);

    const std::string name = std::string(PREFIX) + std::string(LAST_SUCCESS) + " ";
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t end = std::min(content.find('\n', at), content.size());
        const std::string_view line(content.data() + at, end - at);
        if (line.starts_with(name)) {
            const std::string_view value = line.substr(name.size());
            double seconds = 0;
            const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (error == std::errc() && stop == value.data() + value.size() && std::isfinite(seconds) && seconds > 0) {
                return seconds;
            }
            return 0;
        }
        at = end + 1;
    }
    return 0;
}

std::string write_metrics(const std::string& path, const RunMetrics& run) {
    const double last_success = run.succeeded ? run.end_time : read_last_success(path);
    const std::string content = render_metrics(run, last_success);

    // A name of its own for each run: the usage and missing-database ends do
    // not hold the run lock. node_exporter reads only names ending in .prom,
    // so it never sees the file half written.
    std::string temporary = path + ".XXXXXX";
    const auto fail = [&](int error) {
        return "Cannot write the metrics file '" + path + "': " + std::strerror(error);
    };
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return fail(errno);
    // node_exporter runs as another user; mkostemp makes the file private.
    if (::fchmod(fd, 0644) != 0 || !intake::write_all(fd, content) || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(error);
    }
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return fail(error);
    }
    return {};
}

}  // namespace job
