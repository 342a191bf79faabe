#include "job/commit.hpp"

#include "job/stage_timer.hpp"
#include "job/stop_signals.hpp"

namespace job {

intake::MaybeFailure prepare_state(PendingState& pending, const NextState& next, std::vector<StageDuration>& stages) {
    // Until they are put in place, the temporary files go with `pending`.
    if (next.checkpoint) {
        const StageTimer timer{stages, "checkpoint_write"};
        if (intake::MaybeFailure failure =
                intake::prepare_update_time(pending.checkpoint, next.checkpoint_path, *next.checkpoint)) {
            return failure;
        }
        pending.checkpoint_moves = true;
    }
    if (next.positions) {
        if (intake::MaybeFailure failure =
                intake::prepare_positions(pending.positions, next.positions_path, *next.positions)) {
            return failure;
        }
        pending.positions_change = true;
    }
    return std::nullopt;
}

CommitOutcome commit_run(const std::string& database_path, const std::vector<accounting::BandwidthPair>& pairs,
                         PendingState& pending, std::vector<StageDuration>& stages) {
    // From just before the COMMIT until both renames are done, a stop signal
    // waits and nothing else happens: no console line (a stalled standard
    // error would hold the window open), no close of the database. Positions
    // first: a crash before the checkpoint follows leaves files that are
    // known at their new positions, which is all that decides where their
    // next read starts.
    std::optional<StopSignalsHeld> held;
    CommitOutcome outcome;
    const accounting::CommitHooks hooks{
        .before_commit = [&held] { held.emplace(); },
        .after_commit =
            [&] {
                if (pending.positions_change) outcome.state = intake::update_positions(pending.positions);
                if (!outcome.state && pending.checkpoint_moves) outcome.state = intake::update_time(pending.checkpoint);
            },
    };
    {
        const StageTimer timer{stages, "database_write"};
        outcome.database = accounting::push_to_DB(database_path, pairs, accounting::utc_date_today, hooks);
    }
    held.reset();
    if (outcome.database || outcome.state) return outcome;
    const StageTimer timer{stages, "checkpoint_write"};
    outcome.state = intake::make_updates_durable(pending.positions, pending.checkpoint);
    return outcome;
}

}  // namespace job
