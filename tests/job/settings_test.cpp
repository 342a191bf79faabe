/*
 * Checks how job::read_job_settings turns named variables into settings, with a map standing in
 * for the process environment. Each test passes its variables to settings_from, which wraps them
 * in the lookup callback the reader calls by name, then compares the resulting fields.
 */
#include <gtest/gtest.h>

#include <map>

#include "job/job.hpp"

namespace {

job::JobSettings settings_from(const std::map<std::string, std::string>& variables) {
    return job::read_job_settings([&](const char* name) -> const char* {
        // A null pointer means unset, while an empty value gives a pointer to "", so the two cases
        // stay distinct. The pointer is into the caller's map, often a temporary, so settings kept
        // longer must own their text.
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    });
}

TEST(JobSettings, DefaultsWhenUnset) {
    const job::JobSettings settings = settings_from({});
    EXPECT_EQ(settings.access_log_path, "/var/log/nginx/access.log.1");
    EXPECT_EQ(settings.checkpoint_path, "/etc/quimra/last_bandwidth_check.json");
    EXPECT_EQ(settings.database_path, "/etc/quimra/quimra.db");
    EXPECT_FALSE(settings.json_logs);
    EXPECT_EQ(settings.metrics_path, "");
    EXPECT_EQ(settings.rotations_directory, "");  // ACCESS_LOG_OLDDIR: beside the log only
}

TEST(JobSettings, MetricsPath) {
    EXPECT_EQ(settings_from({{"METRICS_PATH", "/var/lib/prometheus/node-exporter/segment_accounting.prom"}}).metrics_path,
              "/var/lib/prometheus/node-exporter/segment_accounting.prom");
    EXPECT_EQ(settings_from({{"METRICS_PATH", ""}}).metrics_path, "");
}

TEST(JobSettings, SetVariablesWinEvenWhenEmpty) {
    const job::JobSettings settings =
        settings_from({{"ACCESS_LOG_PATH", ""}, {"LAST_RUN_TIME_PATH", "/c"}, {"QUIMRA_DB_PATH", ""}});
    // Empty but set: the default path must not come back.
    EXPECT_EQ(settings.access_log_path, "");
    EXPECT_EQ(settings.checkpoint_path, "/c");
    EXPECT_EQ(settings.database_path, "");
}

TEST(JobSettings, JsonFlag) {
    // Case is ignored but nothing is trimmed: "tRuE" turns JSON on, " true" does not.
    const struct {
        const char* value;
        bool json;
    } cases[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"tRuE", true}, {"false", false},
                 {"1", false},   {"yes", false}, {" true", false}, {"true ", false}, {"", false}};
    for (const auto& c : cases) {
        // The quotes make stray spaces visible in a failure message.
        EXPECT_EQ(settings_from({{"JSON_LOGS", c.value}}).json_logs, c.json) << '"' << c.value << '"';
    }
}

}  // namespace
