#include "job/commit.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "job/stage_timer.hpp"
#include "job/stop_signals.hpp"

namespace job {
namespace {

// A replacement's temporary file, as `prepare_replacement` names it.
std::string temporary_of(const std::string& path) { return intake::replacement_target(path) + ".tmp"; }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A file that nothing needs any more. One left behind changes nothing: the
// next run finds it and decides again.
void remove_file(const std::string& path) { static_cast<void>(::unlink(path.c_str())); }

std::string number_text(double value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end);
}

intake::MaybeFailure write_record(const std::string& path, const CommitRecord& record) {
    if (const int error = intake::overwrite_in_place(path, render_commit_record(record)); error != 0) {
        return intake::Failure{intake::FailureKind::system, error, path,
                               "Cannot write the commit record file '" + path + "': " + std::strerror(error)};
    }
    return std::nullopt;
}

// What a file holds now; none when it is not there (or cannot be read).
std::optional<std::string> content_of(const std::string& path) {
    std::string content;
    if (intake::read_all(path, 1u << 20, content) != 0) return std::nullopt;
    return content;
}

// How a file the record names stands against it.
enum class FileState {
    in_place,  // the recorded run put its content there
    lost,      // the old content, or none that the job could have written: the rename or its data never reached the disk
    changed,   // another content the job reads, or removed: changed by someone since the run put it in place
};
FileState state_of(const std::string& path, const std::string& target, const std::string& content,
                   const std::optional<std::string>& old, bool is_checkpoint) {
    const std::optional<std::string> now = content_of(target);
    if (now == content) return FileState::in_place;
    if (now == old) return FileState::lost;
    // A rename over a file leaves the old one or the new one: only someone
    // removes a file that was there.
    if (!now) return FileState::changed;
    const bool readable =
        is_checkpoint ? !intake::load_last_check_time(path).error : !intake::load_positions(path).error;
    return readable ? FileState::changed : FileState::lost;
}

intake::MaybeFailure cannot_sync(const std::string& path, int error) {
    return intake::Failure{intake::FailureKind::system, error, path,
                           "Cannot make '" + path + "' durable (syncing it): " + std::strerror(error)};
}

// Makes the recorded state the one on the disk: each file it lost is
// written (flushed) and renamed into place, positions first; the others are
// flushed as they are (the recorded run put them in place without a sync,
// or someone changed them since); then their directories. `installed`: some
// file was lost.
intake::MaybeFailure install(const CommitRecord& record, const std::string& checkpoint_path, bool& installed) {
    installed = false;
    const struct {
        const std::optional<std::string>& content;
        const std::optional<std::string>& old;
        std::string path;
        bool is_checkpoint;
    } files[] = {
        {record.positions, record.old_positions, intake::positions_path(checkpoint_path), false},
        {record.checkpoint, record.old_checkpoint, checkpoint_path, true},
    };
    std::vector<std::string> directories;
    for (const auto& file : files) {
        if (!file.content) continue;
        const std::string target = intake::replacement_target(file.path);
        const std::string what = file.is_checkpoint ? "checkpoint file" : "positions file";
        const FileState state = state_of(file.path, target, *file.content, file.old, file.is_checkpoint);
        if (state == FileState::lost) {
            intake::Replacement replacement;
            if (intake::MaybeFailure failure = intake::prepare_small_file(replacement, file.path, *file.content, what)) {
                return failure;
            }
            if (intake::MaybeFailure failure = intake::put_small_file_in_place(replacement, what)) return failure;
            installed = true;
        } else if (const int error = intake::sync_file(target); error != 0 && error != ENOENT) {
            return cannot_sync(target, error);  // ENOENT: removed by someone since
        }
        directories.push_back(intake::directory_of(target));
    }
    if (directories.size() == 2 && directories[0] == directories[1]) directories.pop_back();
    for (const std::string& directory : directories) {
        if (const int error = intake::sync_directory_of(directory + "/."); error != 0) return cannot_sync(directory, error);
    }
    return std::nullopt;
}

// The record has done its work once its state is durable. Emptied without a
// sync: if the emptying is lost, the next run finds the state in place and
// empties it again; the next record's own sync makes it durable.
void empty_record(const std::string& path) {
    if (::truncate(path.c_str(), 0) != 0) {
        // Left whole, it is found again and decided the same way.
    }
}

enum class Outcome { committed, not_committed };

}  // namespace

intake::MaybeFailure prepare_state(PendingState& pending, const NextState& next, std::vector<StageDuration>& stages) {
    pending.record = CommitRecord{};
    // Until they are put in place, the temporary files go with `pending`.
    // They are not flushed: the record holds the same content and is.
    const StageTimer timer{stages, "checkpoint_write"};
    if (next.checkpoint) {
        pending.record.old_checkpoint = content_of(intake::replacement_target(next.checkpoint_path));
        pending.record.checkpoint = intake::render_checkpoint(*next.checkpoint);
        if (intake::MaybeFailure failure = intake::prepare_small_file(
                pending.checkpoint, next.checkpoint_path, *pending.record.checkpoint, "checkpoint file", false)) {
            return failure;
        }
    }
    if (next.positions) {
        pending.record.old_positions = content_of(intake::replacement_target(next.positions_path));
        pending.record.positions = intake::render_positions(*next.positions);
        if (intake::MaybeFailure failure = intake::prepare_small_file(
                pending.positions, next.positions_path, *pending.record.positions, "positions file", false)) {
            return failure;
        }
    }
    return std::nullopt;
}

CommitOutcome commit_run(const std::string& checkpoint_path, const std::string& database_path,
                         const std::vector<accounting::BandwidthPair>& pairs, PendingState& pending,
                         std::vector<StageDuration>& stages) {
    // From just before the record until both renames are done, a stop
    // signal waits and nothing else happens: no console line (a stalled
    // standard error would hold the window open), no close of the database.
    std::optional<StopSignalsHeld> held;
    CommitOutcome outcome;
    const bool installs = pending.record.checkpoint || pending.record.positions;
    const std::string record_path = commit_record_path(checkpoint_path);
    const accounting::CommitHooks hooks{
        .before_commit =
            [&](const std::optional<accounting::WitnessRow>& witness) {
                held.emplace();
                // With no state to put in place there is nothing to finish.
                if (!installs) return true;
                pending.record.witness = witness;
                outcome.state = write_record(record_path, pending.record);
                return !outcome.state;
            },
        .after_commit =
            [&] {
                if (pending.record.positions) outcome.state = intake::update_positions(pending.positions);
                if (!outcome.state && pending.record.checkpoint) {
                    outcome.state = intake::update_time(pending.checkpoint);
                }
            },
    };
    {
        const StageTimer timer{stages, "database_write"};
        outcome.database = accounting::push_to_DB(database_path, pairs, accounting::utc_date_today, hooks);
    }
    held.reset();
    if (outcome.database && outcome.database->kind == accounting::DatabaseError::Kind::stopped) {
        outcome.database.reset();  // the record's failure says why
        return outcome;
    }
    // A failed COMMIT leaves the record, if it was made: the next run finds
    // the witness at its old value and discards it. After a COMMIT the
    // record stays too: the renames are not synced, and the next run makes
    // them durable (by then the kernel has mostly written them) before it
    // lets the record go.
    return outcome;
}

Recovery recover_earlier_run(const JobSettings& settings, bool dry_run) {
    Recovery recovery;
    const std::string record_path = commit_record_path(settings.checkpoint_path);
    const std::string positions_path = intake::positions_path(settings.checkpoint_path);
    std::vector<std::string> leftovers;
    for (const std::string& path : {settings.checkpoint_path, positions_path}) {
        if (const std::string temporary = temporary_of(path); exists(temporary)) leftovers.push_back(temporary);
    }
    const auto listed = [&] {
        std::string text;
        for (const std::string& path : leftovers) text += (text.empty() ? "'" : ", '") + path + "'";
        return text;
    };
    const auto remove_leftovers = [&] {
        for (const std::string& path : leftovers) remove_file(path);
    };
    const CommitRecordLoad load = load_commit_record(record_path);
    if (load.error) {
        recovery.error = load.error;
        return recovery;
    }
    if (load.file_missing || load.empty || load.unfinished) {
        // No record, or one whose writing was cut short: its run never got
        // to its COMMIT, which waits for the record to be on the disk. What
        // it wrote aside holds nothing that counts.
        if (leftovers.empty() && !load.unfinished) return recovery;
        const std::string what = load.unfinished ? "the unfinished commit record '" + record_path + "'" +
                                                  (leftovers.empty() ? "" : " and ")
                                            : "";
        if (dry_run) {
            recovery.notice = "A run that ended before its commit left " + what + listed() +
                              ": the next run removes them.";
            return recovery;
        }
        remove_leftovers();
        if (load.unfinished) empty_record(record_path);
        recovery.notice = "Removed " + what + listed() + ", left by a run that ended before its commit, which counted "
                          "nothing.";
        return recovery;
    }

    const CommitRecord& record = load.record;
    // The run that made it put its state in place, which it does only once
    // its COMMIT is durable: the usual case, a run that ended in order. Its
    // renames still have to reach the disk before the record goes.
    const bool in_place =
        (!record.positions || state_of(positions_path, intake::replacement_target(positions_path), *record.positions,
                                       record.old_positions, false) != FileState::lost) &&
        (!record.checkpoint || state_of(settings.checkpoint_path, intake::replacement_target(settings.checkpoint_path),
                                        *record.checkpoint, record.old_checkpoint, true) != FileState::lost);
    Outcome outcome = Outcome::committed;  // no witness: either outcome bills the same
    std::string row_text;
    if (const std::optional<accounting::WitnessRow>& witness = record.witness; witness && !in_place) {
        const accounting::WitnessRead read = accounting::read_witness(settings.database_path, *witness, dry_run);
        if (read.error) {
            recovery.error = intake::Failure{
                intake::FailureKind::system, read.error->system_errno, settings.database_path,
                "Cannot read the row that witnesses the last run's commit (commit record file '" + record_path +
                    "'): " + accounting::describe(*read.error)};
            return recovery;
        }
        row_text = "row " + std::to_string(witness->rowid) + " of trafficConsumption";
        if (read.ndvr && *read.ndvr == witness->after) {
            outcome = Outcome::committed;
        } else if (witness->before ? read.ndvr && *read.ndvr == *witness->before : !read.ndvr) {
            outcome = Outcome::not_committed;
        } else {
            const std::string now = !read.ndvr ? "is not there"
                                    : std::isnan(*read.ndvr) ? "has an ndvr that is not a number"
                                                             : "has the ndvr " + number_text(*read.ndvr);
            const std::string before =
                witness->before ? "the " + number_text(*witness->before) + " it had before" : "absence before it";
            recovery.error = intake::Failure{
                intake::FailureKind::damaged, 0, record_path,
                "The commit record file '" + record_path + "' names " + row_text + " in '" + settings.database_path +
                    "' as the witness of the last run's commit, and that row " + now + ": neither " + before +
                    " nor the " + number_text(witness->after) +
                    " it had after it, so whether that run's rows were committed is unknown. Check the row, then "
                    "remove the file (and, if the rows were committed, the lines of that run from the log)."};
            return recovery;
        }
    }

    const std::string found = "The commit record '" + record_path + "' of a run cut short was found";
    if (outcome == Outcome::committed) {
        const std::string why = row_text.empty() ? "" : " (" + row_text + " holds its new total)";
        if (dry_run) {
            if (in_place) return recovery;
            recovery.notice = found + ": its commit happened" + why +
                              " but its checkpoint and positions are not in place yet. The next run puts them in "
                              "place; until then a dry run cannot read as it will.";
            recovery.dry_run_ends = true;
            return recovery;
        }
        bool installed = false;
        if (intake::MaybeFailure failure = install(record, settings.checkpoint_path, installed)) {
            recovery.error = failure;
            return recovery;
        }
        remove_leftovers();
        empty_record(record_path);
        if (installed) {
            recovery.notice = found + ": its commit happened" + why + ", so its positions and checkpoint were put in "
                              "place.";
        }
        return recovery;
    }
    if (dry_run) {
        recovery.notice = found + ": its commit did not happen (" + row_text +
                          " holds the total from before it); the next run discards it and reads those lines again.";
        return recovery;
    }
    remove_leftovers();
    empty_record(record_path);
    recovery.notice = found + ": its commit did not happen (" + row_text +
                      " holds the total from before it), so it was discarded and that run's lines are read again.";
    return recovery;
}

}  // namespace job
