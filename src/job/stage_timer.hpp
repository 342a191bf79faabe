// Times a stage of a run for the metrics file.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "job/metrics.hpp"

namespace job {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// However the stage ends; a stage timed twice (the checkpoint is written in
// two steps) adds up.
struct StageTimer {
    std::vector<StageDuration>& stages;
    std::string_view stage;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    ~StageTimer() {
        const double seconds = seconds_since(started);
        for (StageDuration& earlier : stages) {
            if (earlier.stage == stage) {
                earlier.seconds += seconds;
                return;
            }
        }
        stages.push_back({stage, seconds});
    }
};

}  // namespace job
