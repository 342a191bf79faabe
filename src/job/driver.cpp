#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "accounting/accounting.hpp"
#include "intake/intake.hpp"
#include "job/console_log.hpp"
#include "job/job.hpp"
#include "job/metrics.hpp"

namespace job {
namespace {

// What the database path leads to, symbolic links followed: a directory
// counts as there. Only "no such file" and "not a directory" (a dangling link
// included) mean there is none; any other failure to look it up (a directory
// the service user may not search, a loop of links) hides a database that may
// well be there, so the run must not end as if there were nothing to do.
struct DatabaseLookup {
    bool absent = false;
    std::string error;
};
DatabaseLookup look_up_database(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) == 0) return {};
    if (errno == ENOENT || errno == ENOTDIR) return {.absent = true, .error = {}};
    return {.error = "Cannot look up the database file '" + path + "': " + std::strerror(errno)};
}

// Two runs started side by side would both count the same lines, so a run
// holds an exclusive lock on a file beside the checkpoint until it ends. The
// file is never deleted: deleting it would race with a run waiting on it.
struct RunLock {
    int fd = -1;
    std::string error;
    ~RunLock() { if (fd >= 0) ::close(fd); }
};

void acquire_run_lock(const std::string& checkpoint_path, RunLock& lock) {
    const std::string path = checkpoint_path + ".lock";
    // Never through a symbolic link: a dangling one would make the job create
    // its target wherever the link points.
    lock.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lock.fd < 0) {
        const int error = errno;
        struct stat status;
        lock.error = error == ELOOP && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)
                         ? "Cannot open the lock file '" + path + "': it is a symbolic link, which is not followed. "
                           "Remove it."
                         : "Cannot open the lock file '" + path + "': " + std::strerror(error);
        return;
    }
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        lock.error = errno == EWOULDBLOCK
                         ? "Another run is in progress: the lock file '" + path + "' is held. Exiting."
                         : "Cannot lock the lock file '" + path + "': " + std::strerror(errno);
    }
}

// What the log read leaves for the later stages.
struct IntakeResult {
    accounting::OrgStreamBandwidth sums;
    std::string latest_time;  // time text of the last parsable line; empty when none
    // Over the files read (a last line left for the next run is not one);
    // all but the pairs, which the sums give.
    ReadCounts counts;
    std::string error;        // the ERROR line to log, when the read failed
    std::vector<std::string> notices;  // INFO lines about how the files were read
    std::vector<intake::FilePosition> positions;  // to store after the commit
    bool positions_changed = false;
};

std::string utc_now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The cores this process may run on (taskset and cgroups included).
unsigned usable_cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// A fresh seed for the sums' hash each run, so that no client can know it.
// Only if the kernel has no randomness to give yet (early boot) does the
// clock stand in: a run must not fail for it.
std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32);
}

// What one part of the log gave; parts are read side by side.
struct PartResult {
    accounting::OrgStreamBandwidth sums;
    accounting::RequestScratch scratch;
    std::string latest_time;
    std::uint64_t window_records = 0;
    std::uint64_t segment_requests = 0;
    bool malformed_checkpoint = false;
};

// Streams the log: every record moves the checkpoint candidate, and those
// inside the time window go straight into the sums. Lines of a file an
// earlier run read are new by their position, so they skip the window. A
// large plain file is read in parts on every usable core; the parts' results
// are then put together in file order, the files too (a rotated file's rest
// before the log), which gives exactly what one pass over them gives.
IntakeResult read_log(const JobSettings& settings, const intake::TimeWindow& window,
                      const std::vector<intake::FilePosition>& positions, std::uint64_t seed) {
    const unsigned cores = usable_cores();
    const intake::LineFormat format = settings.json_logs ? intake::LineFormat::json : intake::LineFormat::text;
    // At most two files: a rotated log's rest, then the log.
    std::array<std::vector<PartResult>, 2> files{std::vector<PartResult>(cores), std::vector<PartResult>(cores)};
    const intake::LogReads reads = intake::read_access_logs(
        settings.access_log_path, format,
        intake::ReadSplit{cores}, positions, utc_now_text(),
        [&](std::size_t file, std::size_t index, bool windowed) -> intake::RecordSink {
            PartResult& part = files[file][index];
            accounting::seed_sums(part.sums, seed);
            return [&window, &part, windowed, format](const intake::AccessRecord& record, intake::LogInstant instant) {
                part.latest_time.assign(record.time);
                switch (windowed ? intake::processed_logs(window, instant) : intake::WindowVerdict::pass) {
                    case intake::WindowVerdict::pass: {
                        ++part.window_records;
                        if (accounting::add_request(part.sums, accounting::get_attributes_per_request(record, format, part.scratch))) {
                            ++part.segment_requests;
                        }
                        return true;
                    }
                    case intake::WindowVerdict::before:
                        return true;
                    case intake::WindowVerdict::malformed_checkpoint:
                        part.malformed_checkpoint = true;
                        return false;
                }
                return false;
            };
        });
    IntakeResult result;
    bool malformed_checkpoint = false, first = true;
    std::uint64_t blank_lines = 0;
    for (std::size_t f = 0; f < reads.files.size(); ++f) {
        const intake::ReadOutcome& outcome = reads.files[f].outcome;
        if (outcome.start == intake::ReadStart::truncated) {
            result.notices.push_back("The log '" + reads.files[f].path +
                                     "' is shorter than where the last run stopped reading it: it was truncated "
                                     "in place, so it is read from its start with the time window.");
        }
        result.counts.lines += outcome.lines;
        result.counts.records += outcome.records;
        blank_lines += outcome.blank_lines;
        for (std::size_t i = 0; i < outcome.parts; ++i) {
            PartResult& part = files[f][i];
            if (first) {
                result.sums = std::move(part.sums);
                first = false;
            } else {
                accounting::merge_sums(result.sums, part.sums);
            }
            if (!part.latest_time.empty()) result.latest_time = std::move(part.latest_time);
            result.counts.window_records += part.window_records;
            result.counts.segment_requests += part.segment_requests;
            malformed_checkpoint = malformed_checkpoint || part.malformed_checkpoint;
        }
    }
    const ReadCounts& counts = result.counts;
    result.counts.unfit_lines = counts.lines - counts.records;
    if (!reads.error.empty()) {
        result.error = "An error occurred: " + reads.error;
    } else if (malformed_checkpoint) {
        // Guessing would lose or double traffic: an operator has to look.
        result.error = "The checkpoint '" + window.checkpoint + "' in the file '" + settings.checkpoint_path +
                       "' is not a log time stamp (dd/Mon/yyyy:HH:MM:SS +hhmm). Fix or remove the file.";
    } else if (counts.records == 0 && counts.lines > blank_lines) {
        // Lines that are not blank, and not one of them fits: the log is not
        // in the format the job was told (JSON_LOGS), or not an access log at
        // all (compressed in a form the job does not read). Ending in order
        // would bill nothing and look like success. An empty log, or blank
        // lines only, is just a quiet day.
        result.error = "An error occurred: no line of '" + settings.access_log_path + "' (" +
                       std::to_string(counts.lines) + (counts.lines == 1 ? " line" : " lines") +
                       ") is an access log record in the " + (settings.json_logs ? "JSON lines" : "text") +
                       " format: check JSON_LOGS (true reads JSON lines, anything else text lines).";
    }
    result.positions = reads.positions;
    result.positions_changed = reads.positions_changed;
    return result;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times a stage for the metrics file, however the stage ends; a stage timed
// twice (the checkpoint is written in two steps) adds up.
struct StageTimer {
    std::vector<StageDuration>& stages;
    std::string_view stage;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    ~StageTimer() {
        const double seconds = seconds_since(started);
        for (StageDuration& earlier : stages) {
            if (earlier.stage == stage) {
                earlier.seconds += seconds;
                return;
            }
        }
        stages.push_back({stage, seconds});
    }
};

// The run itself; `metrics` receives what it did as it goes.
int run_pass(int argc, const char* const* argv, JobSettings settings, RunMetrics& metrics) {
    const int arguments = argc - 1;
    if (arguments >= 2) {
        log_info("Please provide appropriate arguments.");
        log_info("[Usage] './script_path nginx_path'");
        log_info("Exiting !!!");
        return EXIT_DONE;
    }
    if (arguments == 1) settings.access_log_path = argv[1];

    if (const DatabaseLookup database = look_up_database(settings.database_path); database.absent) {
        log_info("The file '" + settings.database_path + "' does not exists. Exiting the program.");
        return EXIT_DONE;
    } else if (!database.error.empty()) {
        log_error(database.error);
        return EXIT_FAILED;
    }

    // Whatever would make the final rename fail is found now, while nothing
    // is created yet (the lock file included) and nothing committed.
    if (const std::string error = intake::check_checkpoint_path(settings.checkpoint_path); !error.empty()) {
        log_error(error);
        return EXIT_FAILED;
    }

    RunLock lock;
    acquire_run_lock(settings.checkpoint_path, lock);
    if (!lock.error.empty()) {
        log_error(lock.error);
        return EXIT_FAILED;
    }

    intake::CheckpointLoad checkpoint;
    {
        const StageTimer timer{metrics.stages, "checkpoint_read"};
        checkpoint = intake::load_last_check_time(settings.checkpoint_path);
    }
    if (checkpoint.file_missing) {
        log_info("File '" + settings.checkpoint_path + "' does not exist.");
    } else if (checkpoint.error.empty() && checkpoint.text.empty()) {
        log_info("The checkpoint file '" + settings.checkpoint_path +
                 "' holds no checkpoint: every line of the log is counted.");
    }
    if (!checkpoint.error.empty()) {
        log_error(checkpoint.error);
        return EXIT_FAILED;
    }

    const std::string positions_file = intake::positions_path(settings.checkpoint_path);
    const intake::PositionsLoad positions = intake::load_positions(positions_file);
    if (!positions.error.empty()) {
        log_error(positions.error);
        return EXIT_FAILED;
    }

    log_info("Reading Nginx Logs in chunks...");
    IntakeResult read;
    {
        const StageTimer timer{metrics.stages, "log_read"};
        read = read_log(settings, intake::make_time_window(checkpoint.text), positions.files, random_seed());
    }
    for (const std::string& notice : read.notices) log_info(notice);
    if (!read.error.empty()) {
        log_error(read.error);
        return EXIT_FAILED;
    }
    log_info("Nginx logs processed successfully.");
    // The summary counts the pairs, so they are put in order first.
    const std::vector<accounting::BandwidthPair> pairs = accounting::ordered_pairs(read.sums);
    read.counts.pairs = pairs.size();
    metrics.counts = read.counts;
    const ReadCounts& counts = read.counts;
    log_info("Read " + std::to_string(counts.lines) + " lines of '" + settings.access_log_path + "': " +
             std::to_string(counts.records) + " records, " + std::to_string(counts.unfit_lines) +
             " lines that do not fit, " + std::to_string(counts.window_records) + " records inside the time window, " +
             std::to_string(counts.segment_requests) + " segment requests for " + std::to_string(counts.pairs) +
             " (user, feed) pairs.");
    metrics.unbilled_requests = read.sums.unbilled_requests;
    metrics.unbilled_mebibytes = accounting::round_to_five_decimals(read.sums.unbilled_bytes);
    if (read.sums.unbilled_requests > 0) {
        log_info(std::to_string(read.sums.unbilled_requests) + " segment requests (" +
                 accounting::rounded_mebibytes_text(read.sums.unbilled_bytes) +
                 " MiB) name no user id and are billed to nobody.");
    }

    // The new checkpoint is written aside before the database changes: if it
    // cannot be written, nothing is committed, and the next run does not
    // count this run's traffic a second time.
    std::optional<intake::PendingCheckpoint> pending;
    if (!read.latest_time.empty()) {
        intake::CheckpointWrite prepared;
        {
            const StageTimer timer{metrics.stages, "checkpoint_write"};
            prepared = intake::prepare_update_time(settings.checkpoint_path, read.latest_time);
        }
        if (!prepared.error.empty()) {
            log_error(prepared.error);
            return EXIT_FAILED;
        }
        pending = std::move(prepared.pending);
    }
    std::optional<intake::PendingCheckpoint> pending_positions;
    if (read.positions_changed) {
        intake::CheckpointWrite prepared = intake::prepare_positions(positions_file, read.positions);
        if (!prepared.error.empty()) {
            if (pending) intake::discard_update_time(*pending);
            log_error(prepared.error);
            return EXIT_FAILED;
        }
        pending_positions = std::move(prepared.pending);
    }

    log_info("Data writing in DB...");
    {
        std::string bandwidth = "OrgStreamBandwidth : ";
        accounting::append_bandwidth(bandwidth, pairs);
        log_info(bandwidth);
    }
    accounting::WriteOutcome written;
    {
        const StageTimer timer{metrics.stages, "database_write"};
        written = accounting::push_to_DB(settings.database_path, pairs);
    }
    if (!written.error.empty()) {
        // Rolled back: the checkpoint stays, so the next run counts this traffic.
        if (pending) intake::discard_update_time(*pending);
        if (pending_positions) intake::discard_update_time(*pending_positions);
        log_error("Error in inserting in DB: " + written.error);
        return EXIT_FAILED;
    }
    log_info("Data write  successfully.");
    accounting::ByteCount committed = 0;
    for (const accounting::BandwidthPair& pair : pairs) committed += pair.bytes;
    metrics.accounted_mebibytes = accounting::mebibytes(committed);

    // Positions first: a crash before the checkpoint follows leaves files
    // that are known at their new positions, which is all that decides
    // where their next read starts.
    {
        const StageTimer timer{metrics.stages, "checkpoint_write"};
        std::string error;
        if (pending_positions) {
            error = intake::update_positions(*pending_positions);
            if (!error.empty() && pending) intake::discard_update_time(*pending);
        }
        if (error.empty() && pending) error = intake::update_time(*pending);
        if (!error.empty()) {
            log_error(error);
            return EXIT_FAILED;
        }
    }
    metrics.succeeded = true;
    return EXIT_DONE;
}

}  // namespace

int run_job(int argc, const char* const* argv, JobSettings settings) {
    const auto started = std::chrono::steady_clock::now();
    RunMetrics metrics;
    const int status = run_pass(argc, argv, settings, metrics);
    if (!settings.metrics_path.empty()) {
        metrics.exit_status = status;
        metrics.end_time =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        metrics.duration_seconds = seconds_since(started);
        // Monitoring is no reason to fail a run, nor to repeat it.
        if (const std::string error = write_metrics(settings.metrics_path, metrics); !error.empty()) {
            log_warning(error);
        }
    }
    return status;
}

}  // namespace job
