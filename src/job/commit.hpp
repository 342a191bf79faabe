// The commit of a run: the new checkpoint and positions written aside first,
// then the database's transaction, then the two files put in place right
// after its COMMIT and made durable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "accounting/accounting.hpp"
#include "intake/intake.hpp"
#include "job/metrics.hpp"

namespace job {

// The state a run leaves for the next one, waiting beside the files it
// replaces until the COMMIT.
struct PendingState {
    intake::Replacement checkpoint;
    intake::Replacement positions;
    bool checkpoint_moves = false;
    bool positions_change = false;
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
    intake::MaybeFailure state;  // committed, but the new state could not be put in place or made durable
};

// Adds the pairs to the database and puts the pending state in place.
[[nodiscard]] CommitOutcome commit_run(const std::string& database_path,
                                       const std::vector<accounting::BandwidthPair>& pairs, PendingState& pending,
                                       std::vector<StageDuration>& stages);

}  // namespace job
