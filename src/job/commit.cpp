#include "job/commit.hpp"

#include <unistd.h>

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

intake::MaybeFailure write_record(intake::Replacement& replacement, const std::string& path,
                                  const CommitRecord& record) {
    if (const intake::MaybeFailure failure =
            intake::prepare_small_file(replacement, path, render_commit_record(record), "commit record file")) {
        return failure;
    }
    if (const intake::MaybeFailure failure = intake::put_small_file_in_place(replacement, "commit record file")) {
        return failure;
    }
    return intake::make_small_file_durable(replacement, "commit record file");
}

// Puts a recorded state in place the way a run does after its COMMIT:
// positions, then checkpoint, then the directories synced.
intake::MaybeFailure install(const CommitRecord& record, const std::string& checkpoint_path) {
    intake::Replacement positions, checkpoint;
    if (record.positions) {
        if (intake::MaybeFailure failure = intake::prepare_small_file(
                positions, intake::positions_path(checkpoint_path), *record.positions, "positions file")) {
            return failure;
        }
        if (intake::MaybeFailure failure = intake::update_positions(positions)) return failure;
    }
    if (record.checkpoint) {
        if (intake::MaybeFailure failure =
                intake::prepare_small_file(checkpoint, checkpoint_path, *record.checkpoint, "checkpoint file")) {
            return failure;
        }
        if (intake::MaybeFailure failure = intake::update_time(checkpoint)) return failure;
    }
    return intake::make_updates_durable(positions, checkpoint);
}

enum class Outcome { committed, not_committed, unknown };

}  // namespace

intake::MaybeFailure prepare_state(PendingState& pending, const NextState& next, std::vector<StageDuration>& stages) {
    pending.record = CommitRecord{};
    // Until they are put in place, the temporary files go with `pending`.
    if (next.checkpoint) {
        const StageTimer timer{stages, "checkpoint_write"};
        if (intake::MaybeFailure failure =
                intake::prepare_update_time(pending.checkpoint, next.checkpoint_path, *next.checkpoint)) {
            return failure;
        }
        pending.record.checkpoint = intake::render_checkpoint(*next.checkpoint);
    }
    if (next.positions) {
        if (intake::MaybeFailure failure =
                intake::prepare_positions(pending.positions, next.positions_path, *next.positions)) {
            return failure;
        }
        pending.record.positions = intake::render_positions(*next.positions);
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
    intake::Replacement record;
    const accounting::CommitHooks hooks{
        .before_commit =
            [&](const std::optional<accounting::WitnessRow>& witness) {
                held.emplace();
                // With no state to put in place there is nothing to finish.
                if (!installs) return true;
                pending.record.witness = witness;
                outcome.state = write_record(record, record_path, pending.record);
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
    // the witness at its old value and discards it.
    if (outcome.database || outcome.state) return outcome;
    const StageTimer timer{stages, "checkpoint_write"};
    outcome.state = intake::make_updates_durable(pending.positions, pending.checkpoint);
    if (!outcome.state && installs) remove_file(record_path);
    return outcome;
}

Recovery recover_earlier_run(const JobSettings& settings, bool dry_run) {
    Recovery recovery;
    const std::string record_path = commit_record_path(settings.checkpoint_path);
    const std::string positions_path = intake::positions_path(settings.checkpoint_path);
    std::vector<std::string> leftovers;
    for (const std::string& path : {settings.checkpoint_path, positions_path, record_path}) {
        if (const std::string temporary = temporary_of(path); exists(temporary)) leftovers.push_back(temporary);
    }
    const auto listed = [&] {
        std::string text;
        for (const std::string& path : leftovers) text += (text.empty() ? "'" : ", '") + path + "'";
        return text;
    };
    const CommitRecordLoad load = load_commit_record(record_path);
    if (load.error) {
        recovery.error = load.error;
        return recovery;
    }
    if (load.file_missing) {
        // A run that made no record committed nothing: what it wrote aside
        // holds nothing that counts.
        if (leftovers.empty()) return recovery;
        if (dry_run) {
            recovery.notice = "Temporary files of a run that ended before its commit are there (" + listed() +
                              "): the next run removes them.";
            return recovery;
        }
        for (const std::string& path : leftovers) remove_file(path);
        recovery.notice = "Removed the temporary files of a run that ended before its commit, which counted "
                          "nothing: " + listed() + ".";
        return recovery;
    }

    const CommitRecord& record = load.record;
    Outcome outcome = Outcome::committed;  // no witness: either outcome bills the same
    std::string row_text;
    if (const std::optional<accounting::WitnessRow>& witness = record.witness) {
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
            recovery.notice = found + ": its commit happened" + why +
                              " but its checkpoint and positions are not in place yet. The next run puts them in "
                              "place; until then a dry run cannot read as it will.";
            recovery.dry_run_ends = true;
            return recovery;
        }
        if (intake::MaybeFailure failure = install(record, settings.checkpoint_path)) {
            recovery.error = failure;
            return recovery;
        }
        for (const std::string& path : leftovers) remove_file(path);
        remove_file(record_path);
        recovery.notice = found + ": its commit happened" + why + ", so its positions and checkpoint were put in place.";
        return recovery;
    }
    if (dry_run) {
        recovery.notice = found + ": its commit did not happen (" + row_text +
                          " holds the total from before it); the next run removes it and reads those lines again.";
        return recovery;
    }
    for (const std::string& path : leftovers) remove_file(path);
    remove_file(record_path);
    recovery.notice = found + ": its commit did not happen (" + row_text +
                      " holds the total from before it), so it was removed and that run's lines are read again.";
    return recovery;
}

}  // namespace job
