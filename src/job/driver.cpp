#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "accounting/accounting.hpp"
#include "accounting/table_check.hpp"
#include "intake/intake.hpp"
#include "job/command_line.hpp"
#include "job/commit.hpp"
#include "job/console_log.hpp"
#include "job/job.hpp"
#include "job/log_intake.hpp"
#include "job/metrics.hpp"
#include "job/preflight.hpp"
#include "job/run_lock.hpp"
#include "job/stage_timer.hpp"

namespace job {
namespace {

// What the database path leads to, symbolic links followed: a directory
// counts as there. Only "no such file" and "not a directory" (a dangling link
// included) mean there is none; any other failure to look it up (a directory
// the service user may not search, a loop of links) hides a database that may
// well be there, so the run must not end as if there were nothing to do.
struct DatabaseLookup {
    bool absent = false;
    intake::MaybeFailure error;
};
DatabaseLookup look_up_database(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) == 0) return {};
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return {.absent = true, .error = {}};
    return {.absent = false,
            .error = intake::Failure{intake::FailureKind::system, error, path,
                                     "Cannot look up the database file '" + path + "': " + std::strerror(error)}};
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

// Never throws: it is the last word of a run that met an exception.
void log_unexpected(const std::exception_ptr& exception) noexcept {
    std::string_view what = "an unknown exception";
    try {
        std::rethrow_exception(exception);
    } catch (const std::bad_alloc&) {
        what = "out of memory";
    } catch (const std::exception& error) {
        what = error.what();  // the exception lives on in `exception`
    } catch (...) {
    }
    try {
        log_error("An error occurred: " + std::string(what));
    } catch (...) {
        // Not even the line could be made: the status still tells.
    }
}

int failed(const intake::Failure& failure) {
    log_error(failure.message);
    return EXIT_FAILED;
}

void log_summary(const std::string& log_path, const ReadCounts& counts) {
    log_info("Read " + std::to_string(counts.lines) + " lines of '" + log_path + "': " +
             std::to_string(counts.records) + " records, " + std::to_string(counts.unfit_lines) +
             " lines that do not fit, " + std::to_string(counts.window_records) + " records inside the time window, " +
             std::to_string(counts.segment_requests) + " segment requests for " + std::to_string(counts.pairs) +
             " (user, feed) pairs.");
}

// The stages of a run, in their order. Each returns an exit status when the
// run ends there, and nothing when it goes on.
using StageEnd = std::optional<int>;

// The database file must already be there: it belongs to another component.
StageEnd find_database(const JobSettings& settings, RunMetrics& metrics) {
    const DatabaseLookup database = look_up_database(settings.database_path);
    if (database.absent) {
        log_info("The file '" + settings.database_path + "' does not exists. Exiting the program.");
        metrics.database_missing = true;
        return EXIT_DONE;
    }
    if (database.error) return failed(*database.error);
    return std::nullopt;
}

// Whatever would make the final rename fail is found now, while nothing is
// created yet (the lock file included) and nothing committed. A dry run only
// tests the lock.
StageEnd take_run_lock(const CommandLine& command, const JobSettings& settings, intake::FileDescriptor& lock) {
    if (const intake::MaybeFailure failure = intake::check_checkpoint_path(settings.checkpoint_path)) {
        return failed(*failure);
    }
    if (const intake::MaybeFailure failure = command.dry_run ? test_run_lock(settings.checkpoint_path)
                                                             : acquire_run_lock(settings.checkpoint_path, lock)) {
        return failed(*failure);
    }
    return std::nullopt;
}

// A run cut short (killed, out of memory, a power loss) may have left its
// commit half done; its record says how to finish it.
StageEnd finish_earlier_run(const JobSettings& settings, bool dry_run) {
    const Recovery recovery = recover_earlier_run(settings, dry_run);
    if (recovery.notice) log_info(*recovery.notice);
    if (recovery.error) return failed(*recovery.error);
    if (recovery.dry_run_ends) return EXIT_DONE;
    return std::nullopt;
}

// Where the last run stopped: its checkpoint and its files' positions.
struct StartState {
    intake::TimeWindow window;
    std::string positions_file;
    std::vector<intake::FilePosition> positions;
};
StageEnd load_start_state(const JobSettings& settings, RunMetrics& metrics, StartState& start) {
    intake::CheckpointLoad checkpoint;
    {
        const StageTimer timer{metrics.stages, "checkpoint_read"};
        checkpoint = intake::load_last_check_time(settings.checkpoint_path);
    }
    if (checkpoint.file_missing) {
        log_info("File '" + settings.checkpoint_path + "' does not exist.");
    } else if (!checkpoint.error && checkpoint.text.empty()) {
        log_info("The checkpoint file '" + settings.checkpoint_path +
                 "' holds no checkpoint: every line of the log is counted.");
    }
    if (checkpoint.error) return failed(*checkpoint.error);

    start.positions_file = intake::positions_path(settings.checkpoint_path);
    intake::PositionsLoad positions = intake::load_positions(start.positions_file);
    if (positions.error) return failed(*positions.error);
    start.positions = std::move(positions.files);
    start.window = intake::make_time_window(std::move(checkpoint.text));
    return std::nullopt;
}

StageEnd read_and_sum(const JobSettings& settings, const StartState& start, RunMetrics& metrics, IntakeResult& read) {
    log_info("Reading Nginx Logs in chunks...");
    {
        const StageTimer timer{metrics.stages, "log_read"};
        read = read_log(settings, start.window, start.positions, random_seed());
    }
    for (const std::string& notice : read.notices) log_info(notice);
    for (const std::string& warning : read.warnings) log_warning(warning);
    metrics.missing_log_files = read.missing_files;
    if (read.error) return failed(*read.error);
    log_info("Nginx logs processed successfully.");
    return std::nullopt;
}

// The summary counts the pairs, so they are put in order first.
std::vector<accounting::BandwidthPair> report_sums(const JobSettings& settings, IntakeResult& read,
                                                   RunMetrics& metrics) {
    std::vector<accounting::BandwidthPair> pairs = accounting::ordered_pairs(read.sums);
    read.counts.pairs = pairs.size();
    metrics.counts = read.counts;
    log_summary(settings.access_log_path, read.counts);
    // What each file gave, so that an audit can follow a bill to the bytes.
    if (read.files.size() > 1) {
        for (const FileSummary& file : read.files) {
            log_info("File '" + file.path + "': " + std::to_string(file.lines) + " lines read from byte " +
                     std::to_string(file.from_byte) + ", " + std::to_string(file.segment_requests) +
                     " segment requests.");
        }
    }
    // Both kinds of request billed to nobody count in the metrics.
    metrics.unbilled_requests = read.sums.unbilled_requests + read.sums.overlong_id_requests;
    metrics.unbilled_bytes = read.sums.unbilled_bytes + read.sums.overlong_id_bytes;
    metrics.unbilled_mebibytes = accounting::round_to_five_decimals(metrics.unbilled_bytes);
    if (read.sums.unbilled_requests > 0) {
        log_info(std::to_string(read.sums.unbilled_requests) + " segment requests (" +
                 accounting::rounded_mebibytes_text(read.sums.unbilled_bytes) +
                 " MiB) name no user id and are billed to nobody.");
    }
    if (read.sums.overlong_id_requests > 0) {
        log_info(std::to_string(read.sums.overlong_id_requests) + " segment requests (" +
                 accounting::rounded_mebibytes_text(read.sums.overlong_id_bytes) + " MiB) name a user id of more than " +
                 std::to_string(accounting::MAX_USER_ID_DIGITS) +
                 " digits, which no account has, and are billed to nobody.");
    }
    return pairs;
}

// What the next run starts from, when this one commits.
NextState next_state(const JobSettings& settings, const StartState& start, const IntakeResult& read) {
    NextState next;
    next.checkpoint_path = settings.checkpoint_path;
    next.positions_path = start.positions_file;
    const bool checkpoint_moves =
        !read.latest_time.empty() && intake::moves_checkpoint_forward(start.window, read.latest_time);
    if (!read.latest_time.empty() && !checkpoint_moves) {
        log_info("The last record read (" + read.latest_time + ") is older than the checkpoint (" +
                 start.window.checkpoint + "): the checkpoint stays.");
    }
    if (checkpoint_moves) next.checkpoint = read.latest_time;
    if (read.positions_changed) next.positions = read.positions;
    return next;
}

void log_bandwidth(const std::vector<accounting::BandwidthPair>& pairs) {
    log_info("Data writing in DB...");
    std::string bandwidth = "OrgStreamBandwidth : ";
    accounting::append_bandwidth(bandwidth, pairs);
    log_info(bandwidth);
}

// A dry run checks the table instead of writing it, and that the run could
// write its files; it reports every problem it finds, not just the first.
int end_dry_run(const JobSettings& settings) {
    int status = EXIT_DONE;
    if (const std::optional<accounting::DatabaseError> error =
            accounting::check_consumption_table(settings.database_path)) {
        log_error("Error in checking the DB: " + accounting::describe(*error));
        status = EXIT_FAILED;
    }
    for (const std::string& problem : write_problems(settings)) {
        log_error(problem);
        status = EXIT_FAILED;
    }
    if (status == EXIT_DONE) log_info("Dry run: nothing was written.");
    return status;
}

int commit_and_report(const JobSettings& settings, const std::vector<accounting::BandwidthPair>& pairs,
                      PendingState& pending, RunMetrics& metrics) {
    const CommitOutcome outcome =
        commit_run(settings.checkpoint_path, settings.database_path, pairs, pending, metrics.stages);
    if (outcome.database) {
        // Rolled back: the checkpoint stays, so the next run counts this traffic.
        log_error("Error in inserting in DB: " + accounting::describe(*outcome.database));
        return EXIT_FAILED;
    }
    if (outcome.state) return failed(*outcome.state);
    log_info("Data write  successfully.");
    accounting::ByteCount committed = 0;
    for (const accounting::BandwidthPair& pair : pairs) committed += pair.bytes;
    metrics.accounted_bytes = committed;
    metrics.accounted_mebibytes = accounting::mebibytes(committed);
    metrics.succeeded = true;
    return EXIT_DONE;
}

// The run itself; `metrics` receives what it did as it goes.
// A dry run reads and sums as a run does, then writes and creates nothing.
int run_pass(const CommandLine& command, JobSettings settings, RunMetrics& metrics) {
    if (command.action == CommandAction::usage) {
        log_info("Please provide appropriate arguments.");
        log_info("[Usage] './script_path nginx_path'");
        log_info("Exiting !!!");
        return EXIT_DONE;
    }
    if (command.log_path) settings.access_log_path = *command.log_path;

    if (const StageEnd end = find_database(settings, metrics)) return *end;
    intake::FileDescriptor lock;
    if (const StageEnd end = take_run_lock(command, settings, lock)) return *end;
    if (const StageEnd end = finish_earlier_run(settings, command.dry_run)) return *end;
    StartState start;
    if (const StageEnd end = load_start_state(settings, metrics, start)) return *end;
    IntakeResult read;
    if (const StageEnd end = read_and_sum(settings, start, metrics, read)) return *end;
    const std::vector<accounting::BandwidthPair> pairs = report_sums(settings, read, metrics);

    const NextState next = next_state(settings, start, read);
    PendingState pending;
    if (!command.dry_run) {
        if (const intake::MaybeFailure failure = prepare_state(pending, next, metrics.stages)) return failed(*failure);
    }
    log_bandwidth(pairs);
    if (command.dry_run) return end_dry_run(settings);
    return commit_and_report(settings, pairs, pending, metrics);
}

// Text for standard output (help, version); a closed or broken output
// changes nothing, as for the console.
void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int run_job(int argc, const char* const* argv, JobSettings settings) {
    const auto started = std::chrono::steady_clock::now();
    const CommandLine command = parse_command_line(argc, argv);
    // Asking the program about itself looks at no file and writes none, the
    // metrics file included; so does a mistyped option.
    switch (command.action) {
        case CommandAction::help:
            print(help_text());
            return EXIT_DONE;
        case CommandAction::version:
            print(version_text() + "\n");
            return EXIT_DONE;
        case CommandAction::unknown_option:
            log_error("Unknown option '" + command.unknown_option +
                      "': see 'segment-accounting --help'. A log whose name begins with '-' goes after '--'.");
            return EXIT_FAILED;
        case CommandAction::run:
        case CommandAction::usage:
            break;
    }
    // A dry run writes no metrics file.
    if (command.dry_run) settings.metrics_path.clear();
    RunMetrics metrics;
    metrics.site = settings.metrics_site.empty() ? default_metrics_site(settings.metrics_path) : settings.metrics_site;
    int status = EXIT_FAILED;
    try {
        if (!settings.metrics_path.empty()) {
            // Before anything is written: the end of the run would replace
            // that file with the metrics text.
            const std::string log_path = command.log_path.value_or(settings.access_log_path);
            const std::string refused = check_metrics_path(
                settings.metrics_path, {{"database file", settings.database_path},
                                        {"checkpoint file", settings.checkpoint_path},
                                        {"positions file", intake::positions_path(settings.checkpoint_path)},
                                        {"lock file", lock_path(settings.checkpoint_path)},
                                        {"commit record file", commit_record_path(settings.checkpoint_path)},
                                        {"log", log_path}});
            if (!refused.empty()) {
                log_error(refused);
                return EXIT_FAILED;
            }
        }
        status = run_pass(command, settings, metrics);
    } catch (...) {
        // Whatever a stage throws (memory running out included) ends the run
        // as a failure like any other: one ERROR line, status 1, the metrics.
        log_unexpected(std::current_exception());
        status = EXIT_FAILED;
    }
    if (!settings.metrics_path.empty()) {
        try {
            metrics.exit_status = status;
            metrics.end_time =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            metrics.duration_seconds = seconds_since(started);
            // Monitoring is no reason to fail a run, nor to repeat it.
            if (const std::string error = write_metrics(settings.metrics_path, metrics); !error.empty()) {
                log_warning(error);
            }
        } catch (...) {
            log_unexpected(std::current_exception());
        }
    }
    return status;
}

}  // namespace job
