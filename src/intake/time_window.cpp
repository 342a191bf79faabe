/*
 * Parses the checkpoint once per window and decides whether a run's last time may replace it.
 */
#include "intake/time_window.hpp"

#include <utility>

#include "intake/log_time.hpp"

namespace intake {

TimeWindow make_time_window(std::string checkpoint) {
    TimeWindow window;
    if (!checkpoint.empty()) window.checkpoint_instant = parse_log_time(checkpoint);
    window.checkpoint = std::move(checkpoint);
    return window;
}

bool moves_checkpoint_forward(const TimeWindow& window, std::string_view latest_time) {
    if (!window.checkpoint_instant) return true;
    const std::optional<LogInstant> latest = parse_log_time(latest_time);
    // An equal time counts as forward; a latest time that does not parse also returns true.
    return !latest || *latest >= *window.checkpoint_instant;
}

}  // namespace intake
