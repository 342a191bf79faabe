#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <optional>

#include "accounting/accounting.hpp"
#include "accounting/table_check.hpp"
#include "intake/intake.hpp"
#include "job/command_line.hpp"
#include "job/console_log.hpp"
#include "job/job.hpp"
#include "job/metrics.hpp"
#include "job/run_lock.hpp"
#include "job/stop_signals.hpp"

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
};

intake::ReadClock read_clock() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return {text, static_cast<std::int64_t>(now)};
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

// Streams the log, a large plain file in parts on every usable core; the
// parts' results are put together in file order, the files too (the
// rotations' rest before the log), which gives exactly what one pass over
// them gives.
IntakeResult read_log(const JobSettings& settings, const intake::TimeWindow& window,
                      const std::vector<intake::FilePosition>& positions, std::uint64_t seed) {
    const unsigned cores = usable_cores();
    const intake::LineFormat format = settings.json_logs ? intake::LineFormat::json : intake::LineFormat::text;
    // One list of parts per file read, made as its read begins and merged
    // into the result as soon as it ends: the rotations read before the log,
    // then the log. So the sums of at most one file's parts are held beside
    // the result's, however many files a run reads.
    std::vector<std::vector<PartResult>> files;
    IntakeResult result;
    bool malformed_checkpoint = false, first = true;
    const auto merge = [&](PartResult& part) {
        if (first) {
            result.sums = std::move(part.sums);
            first = false;
        } else {
            accounting::merge_sums(result.sums, part.sums);
        }
        result.counts.window_records += part.window_records;
        result.counts.segment_requests += part.segment_requests;
        malformed_checkpoint = malformed_checkpoint || part.malformed_checkpoint;
    };
    const intake::LogReads reads = intake::read_access_logs(
        settings.access_log_path, settings.rotations_directory, format, intake::ReadSplit{cores}, positions,
        read_clock(),
        [&](std::size_t file, std::size_t part, bool windowed) {
            // A file's parts are all asked for before any is read, and
            // their results must not move: each file gets one per core.
            // Those of a file left out (a rotation that could not be read)
            // go when the next file begins.
            if (files.size() <= file) {
                for (std::vector<PartResult>& earlier : files) std::vector<PartResult>().swap(earlier);
                files.resize(file + 1);
                files[file] = std::vector<PartResult>(cores);
            }
            assert(part < files[file].size());
            accounting::seed_sums(files[file][part].sums, seed);
            return part_sink(window, format, files[file][part], windowed);
        },
        [&](const intake::FileRead& read) {
            if (read.counted_parts == 0) return;  // failed before its first part
            for (std::size_t part = 0; part < read.counted_parts; ++part) merge(files[read.sinks][part]);
            std::vector<PartResult>().swap(files[read.sinks]);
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

    if (const DatabaseLookup database = look_up_database(settings.database_path); database.absent) {
        log_info("The file '" + settings.database_path + "' does not exists. Exiting the program.");
        return EXIT_DONE;
    } else if (database.error) {
        return failed(*database.error);
    }

    // Whatever would make the final rename fail is found now, while nothing
    // is created yet (the lock file included) and nothing committed.
    if (const intake::MaybeFailure failure = intake::check_checkpoint_path(settings.checkpoint_path)) {
        return failed(*failure);
    }
    intake::FileDescriptor lock;
    if (const intake::MaybeFailure failure = command.dry_run ? test_run_lock(settings.checkpoint_path)
                                                             : acquire_run_lock(settings.checkpoint_path, lock)) {
        return failed(*failure);
    }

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

    const std::string positions_file = intake::positions_path(settings.checkpoint_path);
    const intake::PositionsLoad positions = intake::load_positions(positions_file);
    if (positions.error) return failed(*positions.error);

    log_info("Reading Nginx Logs in chunks...");
    const intake::TimeWindow window = intake::make_time_window(checkpoint.text);
    IntakeResult read;
    {
        const StageTimer timer{metrics.stages, "log_read"};
        read = read_log(settings, window, positions.files, random_seed());
    }
    for (const std::string& notice : read.notices) log_info(notice);
    for (const std::string& warning : read.warnings) log_warning(warning);
    metrics.missing_log_files = read.missing_files;
    if (read.error) return failed(*read.error);
    log_info("Nginx logs processed successfully.");
    // The summary counts the pairs, so they are put in order first.
    const std::vector<accounting::BandwidthPair> pairs = accounting::ordered_pairs(read.sums);
    read.counts.pairs = pairs.size();
    metrics.counts = read.counts;
    log_summary(settings.access_log_path, read.counts);
    metrics.unbilled_requests = read.sums.unbilled_requests;
    metrics.unbilled_mebibytes = accounting::round_to_five_decimals(read.sums.unbilled_bytes);
    if (read.sums.unbilled_requests > 0) {
        log_info(std::to_string(read.sums.unbilled_requests) + " segment requests (" +
                 accounting::rounded_mebibytes_text(read.sums.unbilled_bytes) +
                 " MiB) name no user id and are billed to nobody.");
    }

    // The new checkpoint and positions are written aside before the database
    // changes: if they cannot be written, nothing is committed, and the next
    // run does not count this run's traffic a second time. Until they are
    // put in place, their temporary files go with them.
    intake::Replacement checkpoint_update, positions_update;
    const bool checkpoint_moves = !read.latest_time.empty() && intake::moves_checkpoint_forward(window, read.latest_time);
    if (!read.latest_time.empty() && !checkpoint_moves) {
        log_info("The last record read (" + read.latest_time + ") is older than the checkpoint (" + window.checkpoint +
                 "): the checkpoint stays.");
    }
    if (checkpoint_moves && !command.dry_run) {
        const StageTimer timer{metrics.stages, "checkpoint_write"};
        if (const intake::MaybeFailure failure =
                intake::prepare_update_time(checkpoint_update, settings.checkpoint_path, read.latest_time)) {
            return failed(*failure);
        }
    }
    if (read.positions_changed && !command.dry_run) {
        if (const intake::MaybeFailure failure =
                intake::prepare_positions(positions_update, positions_file, read.positions)) {
            return failed(*failure);
        }
    }

    log_info("Data writing in DB...");
    {
        std::string bandwidth = "OrgStreamBandwidth : ";
        accounting::append_bandwidth(bandwidth, pairs);
        log_info(bandwidth);
    }
    if (command.dry_run) {
        if (const std::optional<accounting::DatabaseError> error =
                accounting::check_consumption_table(settings.database_path)) {
            log_error("Error in checking the DB: " + accounting::describe(*error));
            return EXIT_FAILED;
        }
        log_info("Dry run: nothing was written.");
        return EXIT_DONE;
    }
    // From just before the COMMIT until both renames are done, a stop signal
    // waits and nothing else happens: no console line (a stalled standard
    // error would hold the window open), no close of the database. Positions
    // first: a crash before the checkpoint follows leaves files that are
    // known at their new positions, which is all that decides where their
    // next read starts.
    std::optional<StopSignalsHeld> held;
    intake::MaybeFailure put_in_place;
    const accounting::CommitHooks hooks{
        .before_commit = [&held] { held.emplace(); },
        .after_commit =
            [&] {
                if (read.positions_changed) put_in_place = intake::update_positions(positions_update);
                if (!put_in_place && checkpoint_moves) put_in_place = intake::update_time(checkpoint_update);
            },
    };
    std::optional<accounting::DatabaseError> written;
    {
        const StageTimer timer{metrics.stages, "database_write"};
        written = accounting::push_to_DB(settings.database_path, pairs, accounting::utc_date_today, hooks);
    }
    held.reset();
    if (written) {
        // Rolled back: the checkpoint stays, so the next run counts this traffic.
        log_error("Error in inserting in DB: " + accounting::describe(*written));
        return EXIT_FAILED;
    }
    if (put_in_place) return failed(*put_in_place);
    {
        const StageTimer timer{metrics.stages, "checkpoint_write"};
        if (const intake::MaybeFailure failure = intake::make_updates_durable(positions_update, checkpoint_update)) {
            return failed(*failure);
        }
    }
    log_info("Data write  successfully.");
    accounting::ByteCount committed = 0;
    for (const accounting::BandwidthPair& pair : pairs) committed += pair.bytes;
    metrics.accounted_mebibytes = accounting::mebibytes(committed);
    metrics.succeeded = true;
    return EXIT_DONE;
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
