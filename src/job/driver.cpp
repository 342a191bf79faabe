#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "accounting/accounting.hpp"
#include "intake/intake.hpp"
#include "job/console_log.hpp"
#include "job/job.hpp"

namespace job {
namespace {

// Follows symbolic links: whatever the path leads to counts, a directory too.
bool exists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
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
    lock.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock.fd < 0) {
        lock.error = "Cannot open the lock file '" + path + "': " + std::strerror(errno);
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
    std::string error;        // the ERROR line to log, when the read failed
    std::vector<std::string> notices;  // INFO lines about how the files were read
    std::uint64_t lines = 0;   // over the files read; a last line left for the next run is not counted
    std::uint64_t records = 0;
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

// What one part of the log gave; parts are read side by side.
struct PartResult {
    accounting::OrgStreamBandwidth sums;
    std::string latest_time;
    bool malformed_checkpoint = false;
};

// Streams the log: every record moves the checkpoint candidate, and those
// inside the time window go straight into the sums. Lines of a file an
// earlier run read are new by their position, so they skip the window. A
// large plain file is read in parts on every usable core; the parts' results
// are then put together in file order, the files too (a rotated file's rest
// before the log), which gives exactly what one pass over them gives.
IntakeResult read_log(const JobSettings& settings, const intake::TimeWindow& window,
                      const std::vector<intake::FilePosition>& positions) {
    const unsigned cores = usable_cores();
    // At most two files: a rotated log's rest, then the log.
    std::array<std::vector<PartResult>, 2> files{std::vector<PartResult>(cores), std::vector<PartResult>(cores)};
    const intake::LogReads reads = intake::read_access_logs(
        settings.access_log_path, settings.json_logs ? intake::LineFormat::json : intake::LineFormat::text,
        intake::ReadSplit{cores}, positions, utc_now_text(),
        [&](std::size_t file, std::size_t index, bool windowed) -> intake::RecordSink {
            PartResult& part = files[file][index];
            return [&window, &part, windowed](const intake::AccessRecord& record, intake::LogInstant instant) {
                part.latest_time.assign(record.time);
                switch (windowed ? intake::processed_logs(window, instant) : intake::WindowVerdict::pass) {
                    case intake::WindowVerdict::pass:
                        accounting::add_request(part.sums, accounting::get_attributes_per_request(record));
                        return true;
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
    for (std::size_t f = 0; f < reads.files.size(); ++f) {
        const intake::ReadOutcome& outcome = reads.files[f].outcome;
        if (outcome.start == intake::ReadStart::truncated) {
            result.notices.push_back("The log '" + reads.files[f].path +
                                     "' is shorter than where the last run stopped reading it: it was truncated "
                                     "in place, so it is read from its start with the time window.");
        }
        result.lines += outcome.lines;
        result.records += outcome.records;
        for (std::size_t i = 0; i < outcome.parts; ++i) {
            PartResult& part = files[f][i];
            if (first) {
                result.sums = std::move(part.sums);
                first = false;
            } else {
                accounting::merge_sums(result.sums, part.sums);
            }
            if (!part.latest_time.empty()) result.latest_time = std::move(part.latest_time);
            malformed_checkpoint = malformed_checkpoint || part.malformed_checkpoint;
        }
    }
    if (!reads.error.empty()) {
        result.error = "An error occurred: " + reads.error;
    } else if (malformed_checkpoint) {
        // Guessing would lose or double traffic: an operator has to look.
        result.error = "The checkpoint '" + window.checkpoint + "' in the file '" + settings.checkpoint_path +
                       "' is not a log time stamp (dd/Mon/yyyy:HH:MM:SS +hhmm). Fix or remove the file.";
    }
    result.positions = reads.positions;
    result.positions_changed = reads.positions_changed;
    return result;
}

}  // namespace

int run_job(int argc, const char* const* argv, JobSettings settings) {
    const int arguments = argc - 1;
    if (arguments >= 2) {
        log_info("Please provide appropriate arguments.");
        log_info("[Usage] './script_path nginx_path'");
        log_info("Exiting !!!");
        return EXIT_DONE;
    }
    if (arguments == 1) settings.access_log_path = argv[1];

    if (!exists(settings.database_path)) {
        log_info("The file '" + settings.database_path + "' does not exists. Exiting the program.");
        return EXIT_DONE;
    }

    RunLock lock;
    acquire_run_lock(settings.checkpoint_path, lock);
    if (!lock.error.empty()) {
        log_error(lock.error);
        return EXIT_FAILED;
    }

    const intake::CheckpointLoad checkpoint = intake::load_last_check_time(settings.checkpoint_path);
    if (checkpoint.file_missing) log_info("File '" + settings.checkpoint_path + "' does not exist.");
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
    IntakeResult read = read_log(settings, intake::make_time_window(checkpoint.text), positions.files);
    for (const std::string& notice : read.notices) log_info(notice);
    if (!read.error.empty()) {
        log_error(read.error);
        return EXIT_FAILED;
    }
    log_info("Nginx logs processed successfully.");

    // The new checkpoint is written aside before the database changes: if it
    // cannot be written, nothing is committed, and the next run does not
    // count this run's traffic a second time.
    std::optional<intake::PendingCheckpoint> pending;
    if (!read.latest_time.empty()) {
        intake::CheckpointWrite prepared = intake::prepare_update_time(settings.checkpoint_path, read.latest_time);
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
    const std::vector<accounting::BandwidthPair> pairs = accounting::ordered_pairs(read.sums);
    log_info("OrgStreamBandwidth : " + accounting::render_bandwidth(pairs));
    const accounting::WriteOutcome written = accounting::push_to_DB(settings.database_path, pairs);
    if (!written.error.empty()) {
        // Rolled back: the checkpoint stays, so the next run counts this traffic.
        if (pending) intake::discard_update_time(*pending);
        if (pending_positions) intake::discard_update_time(*pending_positions);
        log_error("Error in inserting in DB: " + written.error);
        return EXIT_FAILED;
    }
    log_info("Data write  successfully.");

    // Positions first: a crash before the checkpoint follows leaves files
    // that are known at their new positions, which is all that decides
    // where their next read starts.
    if (pending_positions) {
        if (const std::string error = intake::update_positions(*pending_positions); !error.empty()) {
            if (pending) intake::discard_update_time(*pending);
            log_error(error);
            return EXIT_FAILED;
        }
    }
    if (pending) {
        if (const std::string error = intake::update_time(*pending); !error.empty()) {
            log_error(error);
            return EXIT_FAILED;
        }
    }
    return EXIT_DONE;
}

}  // namespace job
