#include "job/job.hpp"

#include <algorithm>

namespace job {

JobSettings read_job_settings(const Environment& environment) {
    JobSettings settings;
    if (const char* value = environment("ACCESS_LOG_PATH")) settings.access_log_path = value;
    if (const char* value = environment("ACCESS_LOG_OLDDIR")) settings.rotations_directory = value;
    if (const char* value = environment("LAST_RUN_TIME_PATH")) settings.checkpoint_path = value;
    if (const char* value = environment("QUIMRA_DB_PATH")) settings.database_path = value;
    if (const char* value = environment("JSON_LOGS")) {
        std::string flag = value;
        std::transform(flag.begin(), flag.end(), flag.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
        settings.json_logs = flag == "true";
    }
    // The metrics file is opt-in: an empty value, as a settings file leaves
    // it, means none rather than a path that can never be written.
    if (const char* value = environment("METRICS_PATH")) settings.metrics_path = value;
    if (const char* value = environment("METRICS_SITE")) settings.metrics_site = value;
    return settings;
}

}  // namespace job
