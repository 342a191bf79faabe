// The commit protocol of a run, and its recovery at the next start.
//
// The order, and why each step is where it is:
// 1. prepare: the new checkpoint and positions are written beside the files
//    they replace, before the database changes, so that a disk that cannot
//    take them stops the run with nothing committed (they are not flushed:
//    the record holds the same content, and is);
// 2. record: with the write lock held, the commit record (the new state and
//    a row that witnesses the transaction, as it was and as it will be) is
//    made durable: from here on, whatever cuts the run short, the next run
//    can tell whether the commit happened and finish the run's work;
// 3. COMMIT, durable when it returns (synchronous EXTRA: in rollback mode
//    the journal's removal and its directory);
// 4. install: the positions, then the checkpoint, renamed into place right
//    after the COMMIT, with the stop signals held;
// 5. sync: left to the next run's start, which makes the two files and
//    their directory durable (by then the kernel has mostly written them)
//    and only then empties the record; syncing here would cost every run
//    three syncs for the rare one that is cut short.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "accounting/accounting.hpp"
#include "intake/intake.hpp"
#include "job/commit_record.hpp"
#include "job/job.hpp"
#include "job/metrics.hpp"

namespace job {

// The state a run leaves for the next one, waiting beside the files it
// replaces until the COMMIT.
struct PendingState {
    intake::Replacement checkpoint;
    intake::Replacement positions;
    CommitRecord record;  // the new contents; the witness is added at the commit
};

// What the next run starts from.
struct NextState {
    std::string checkpoint_path;
    std::string positions_path;
    std::optional<std::string> checkpoint;  // the new checkpoint text; none: it stays
    std::optional<std::vector<intake::FilePosition>> positions;  // none: they stay
};

// Writes the new state aside. If it cannot be written, nothing may be
// committed: the next run would count this run's traffic a second time.
[[nodiscard]] intake::MaybeFailure prepare_state(PendingState& pending, const NextState& next,
                                                 std::vector<StageDuration>& stages);

struct CommitOutcome {
    std::optional<accounting::DatabaseError> database;  // rolled back: nothing of the run counted
    // Nothing committed because the record could not be written; or
    // committed, but the new state could not be put in place or made durable
    // (the record then lets the next run finish it).
    intake::MaybeFailure state;
};

// Adds the pairs to the database and puts the pending state in place.
[[nodiscard]] CommitOutcome commit_run(const std::string& checkpoint_path, const std::string& database_path,
                                       const std::vector<accounting::BandwidthPair>& pairs, PendingState& pending,
                                       std::vector<StageDuration>& stages);

// What the start of a run found of an earlier run cut short.
struct Recovery {
    std::optional<std::string> notice;  // the INFO line that says what was found and done
    intake::MaybeFailure error;         // the run must not go on: an operator has to look
    // A dry run found a commit whose state is not in place yet: it cannot
    // read as the next run will, so it ends.
    bool dry_run_ends = false;
};

// Resolves a commit record left by an earlier run, and removes the
// temporary files of a run that ended before its commit. A dry run decides
// the same way but changes nothing.
[[nodiscard]] Recovery recover_earlier_run(const JobSettings& settings, bool dry_run);

}  // namespace job
