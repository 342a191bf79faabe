// Replacing a small file whole: the new content is written and flushed beside
// it first, then renamed over it, which is atomic. Internal to intake: the
// checkpoint and the positions file are both kept so.
#pragma once

#include <string>
#include <string_view>

#include "intake/intake.hpp"

namespace intake {

std::string directory_of(const std::string& path);

// Writes `content` to `<target>.tmp`, with the mode of the file it will
// replace, and flushes it. `what` and `shown_path` name the file in the error.
CheckpointWrite prepare_replacement(const std::string& shown_path, const std::string& target,
                                    std::string_view content, std::string_view what);
// Renames the prepared file over its target and makes the rename durable;
// returns the failure, or empty text.
std::string put_in_place(const PendingCheckpoint& pending, std::string_view what);

}  // namespace intake
