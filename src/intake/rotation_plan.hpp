// Which files a run reads before the log, and from where: the rest of every
// remembered file that may have grown past its position, wherever logrotate
// has put it in the log's directory, and the rotated files no run has read.
// Internal to file reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intake/file_identity.hpp"
#include "intake/intake.hpp"

namespace intake {

struct PlannedRead {
    std::string path;
    FileFacts facts;                        // as the run looked: the read must find this inode
    std::optional<FilePosition> expected;   // read on from this entry; none: a file no run has read
};

struct RotationPlan {
    std::vector<PlannedRead> before_log;      // oldest first
    std::optional<FilePosition> log_expected; // the entry the log itself may be read on from
    // The entries, with "live" cleared where a file was found finished or
    // was found missing (the warning is given once).
    std::vector<FilePosition> known;
    bool changed = false;                     // an entry changed
    std::vector<std::string> warnings;        // a WARNING line each
    std::uint64_t missing = 0;                // remembered files that may hold unread lines and are gone
};

// Looks at the log's directory (its link target's) and at
// `rotations_directory` (logrotate's `olddir`; empty for none); opens only
// files that may hold lines no run has read: a remembered file's inode
// changed since its read, a file written since the last run. With no entry,
// nothing but the log is read.
RotationPlan plan_rotations(const std::string& log_path, const std::string& rotations_directory,
                            const std::vector<FilePosition>& known, std::int64_t now_s);

// Whether a file may still be written after a read: the log the web server
// writes (a log whose own name is a rotated one is a finished file), or a
// rotated plain file written in the last minute (the web server writes on
// until it reopens its log).
bool may_grow(bool at_log_path, const std::string& log_path, bool compressed, std::int64_t modified_s,
              std::int64_t now_s);

// The WARNING line for a rotation that cannot be read: it is left out whole.
std::string unreadable_rotation(const std::string& path, const std::string& error);

// Seconds since the epoch of a `read_at` text, or nothing.
std::optional<std::int64_t> read_at_seconds(const std::string& read_at);

}  // namespace intake
