// Job control: settings, command line and the fixed order of one run.
#pragma once

#include <functional>
#include <string>

namespace job {

// The settings of one run, fixed before the first stage.
struct JobSettings {
    std::string access_log_path = "/var/log/nginx/access.log.1";          // ACCESS_LOG_PATH
    // ACCESS_LOG_OLDDIR: where logrotate moves the log's rotations (its
    // `olddir`), relative to the log's directory unless absolute; empty for
    // none, the rotations then being beside the log only.
    std::string rotations_directory;
    std::string checkpoint_path = "/etc/quimra/last_bandwidth_check.json"; // LAST_RUN_TIME_PATH
    std::string database_path = "/etc/quimra/quimra.db";                   // QUIMRA_DB_PATH
    bool json_logs = false;                                                // JSON_LOGS
    std::string metrics_path;  // METRICS_PATH; empty (unset or set empty): no metrics file
    // METRICS_SITE: the label site of every series in it; empty (unset or set
    // empty): the metrics file's name. The template unit sets its instance.
    std::string metrics_site;
};

// Looks an environment variable up; nullptr when it is not set.
using Environment = std::function<const char*(const char*)>;

// A variable that is set wins even when empty.
JobSettings read_job_settings(const Environment& environment);

// Exit statuses of a run.
inline constexpr int EXIT_DONE = 0;    // every orderly end, the early ends included
inline constexpr int EXIT_FAILED = 1;  // nothing was committed, or the checkpoint could not be moved

// One run: the command line (program name first), then the stages in order.
int run_job(int argc, const char* const* argv, JobSettings settings);

}  // namespace job
