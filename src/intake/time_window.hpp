// The time window of one run: the records of a file no run has read pass
// from the checkpoint on, and the checkpoint moves only forward.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace intake {

// Seconds since the Unix epoch, UTC offset applied.
using LogInstant = std::int64_t;

// The time window of one run: records at or after the checkpoint pass.
struct TimeWindow {
    std::string checkpoint;                 // empty: every record passes
    std::optional<LogInstant> checkpoint_instant;
};
TimeWindow make_time_window(std::string checkpoint);

// Whether a record falls inside the window.
enum class WindowVerdict { pass, before, malformed_checkpoint };
// Asked for every record: defined here, so that the call is inlined.
[[nodiscard]] inline WindowVerdict window_verdict(const TimeWindow& window, LogInstant record_instant) {
    if (window.checkpoint.empty()) return WindowVerdict::pass;
    if (!window.checkpoint_instant) return WindowVerdict::malformed_checkpoint;
    return record_instant >= *window.checkpoint_instant ? WindowVerdict::pass : WindowVerdict::before;
}

// Whether the run's last record (its time text, a log time stamp) becomes the
// next checkpoint. Not when it is older than the checkpoint: a catch-up over
// an older file would otherwise open the window again to lines already
// counted. A checkpoint that is no time stamp is replaced.
[[nodiscard]] bool moves_checkpoint_forward(const TimeWindow& window, std::string_view latest_time);

}  // namespace intake
