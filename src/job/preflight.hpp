// What a dry run checks besides the table: that the run it stands in for
// could write every file it will write. The real run finds these only when
// it gets there, the database's after the whole log is read.
#pragma once

#include <string>
#include <vector>

#include "job/job.hpp"

namespace job {

// One ERROR text per problem, in the order the run would meet them; empty
// when the run could write them all. Checked as the process's effective user,
// which is the user of the run under systemd. A read-only mount counts as
// not writable, as it does for the run.
std::vector<std::string> write_problems(const JobSettings& settings);

}  // namespace job
