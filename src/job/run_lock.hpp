// The lock that keeps two runs on one checkpoint apart.
#pragma once

#include <string>

#include "intake/intake.hpp"

namespace job {

// The lock file beside the checkpoint.
std::string lock_path(const std::string& checkpoint_path);

// Two runs started side by side would both count the same lines, so a run
// holds an exclusive lock on a file beside the checkpoint until it ends. The
// file is never deleted: deleting it would race with a run waiting on it.
// The lock is held as long as `lock` stays open.
[[nodiscard]] intake::MaybeFailure acquire_run_lock(const std::string& checkpoint_path, intake::FileDescriptor& lock);

// A dry run creates no lock file and holds no lock: it would keep a timer's
// run from starting for as long as it reads. It only looks whether a run is
// working now, whose commit would change what it shows, and stops as a run
// would. No lock file means that no run has ever started here.
[[nodiscard]] intake::MaybeFailure test_run_lock(const std::string& checkpoint_path);

}  // namespace job
