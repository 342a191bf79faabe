// The commit record: what a run is about to commit, made durable before its
// COMMIT and removed once its new state is in place. A run that finds one
// was cut short between the two, and the record tells the next run what to
// do: the witness row says whether the commit happened, and the record holds
// the checkpoint and positions to put in place if it did.
#pragma once

#include <optional>
#include <string>

#include "accounting/accounting.hpp"
#include "intake/intake.hpp"

namespace job {

// "<checkpoint>.commit", beside the checkpoint as the positions file is.
std::string commit_record_path(const std::string& checkpoint_path);

struct CommitRecord {
    std::optional<accounting::WitnessRow> witness;  // none: no row's ndvr changed, so either outcome bills the same
    std::optional<std::string> checkpoint;       // the checkpoint file's new content; none: it stays
    std::optional<std::string> positions;        // the positions file's new content; none: they stay
    // What each file replaced held (none: it was not there), which tells a
    // rename lost in a power loss from a file an operator changed since.
    std::optional<std::string> old_checkpoint;
    std::optional<std::string> old_positions;
    bool operator==(const CommitRecord&) const = default;
};

std::string render_commit_record(const CommitRecord& record);

struct CommitRecordLoad {
    bool file_missing = false;
    bool empty = false;       // the record of the last run was let go
    bool unfinished = false;  // its writing was cut short, so its run never got to its COMMIT
    CommitRecord record;
    intake::MaybeFailure error;  // there, but unreadable or damaged
};
[[nodiscard]] CommitRecordLoad load_commit_record(const std::string& path);

}  // namespace job
