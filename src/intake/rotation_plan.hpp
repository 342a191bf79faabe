// Which files a run reads before the log, and from where: the rest of every
// remembered file that may have grown past its position, wherever logrotate
// has put it in the log's directory, and the rotated files no run has read.
// The plan itself reads no directory and asks no clock: it is given what the
// run saw, so that every scene can be set out as plain values.
// Internal to file reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "intake/file_identity.hpp"
#include "intake/intake.hpp"
#include "intake/rotation_places.hpp"

namespace intake {

struct PlannedRead {
    std::string path;
    FileFacts facts;                        // as the run looked: the read must find this inode
    std::optional<FilePosition> expected;   // read on from this entry; none: a file no run has read
    // With no entry: its first bytes, so that a file read earlier in the run
    // with the same text (a .1 and its .1.gz) is read on from where that
    // read ended; and whether it skips the time window (its lines are known
    // to be unbilled: a file left for a later run).
    std::string prefix;
    bool unread = false;
    // An entry of the same text read further than the file holds: a copy
    // made while, or before, a run read its text on past the copy's end
    // (copytruncate's). Tried first: a copy that has reached it since is
    // read on from it, one that ends before it holds nothing unread.
    std::optional<FilePosition> billed_to;
};

struct RotationPlan {
    std::vector<PlannedRead> before_log;      // oldest first
    std::optional<FilePosition> log_expected; // the entry the log itself may be read on from
    // None: the log is a file made since the last run (its inode is no
    // remembered file's, and the run before listed the directory).
    bool log_unread = false;
    // The entries, with "live" cleared where a file was found finished or
    // was found missing (the warning is given once).
    std::vector<FilePosition> known;
    bool changed = false;                     // an entry changed
    std::vector<std::string> warnings;        // a WARNING line each
    // Files that may hold lines no run has read and that this run does not
    // read: gone, or seen and not readable.
    std::uint64_t missing = 0;
};

// One file as the run found it.
struct ListedFile {
    std::string path;
    FileFacts facts;
};

// What the run saw of the log's directory (its link target's) and of
// logrotate's olddir.
struct LogDirectory {
    std::optional<ListedFile> log;     // the file at the log path, links followed, when it is a regular file
    std::vector<ListedFile> rotations; // regular files under a name logrotate gives the log
    RotationPlaces places;             // where the rotations were looked for
};
// `rotations_directory`: logrotate's olddir, or empty text. A name with a
// compression suffix of no known compressor is a rotation only if its bytes
// are compressed.
LogDirectory list_log_directory(const std::string& log_path, const std::string& rotations_directory);

// The first bytes of a file's (decompressed) text, looked at only when a
// pass needs them.
struct FileHead {
    bool readable = false;
    bool compressed = false;
    std::string prefix;  // as read_file_prefix reads it
    std::string error;   // why it cannot be read; empty when the name now leads to another file
};
using ReadHead = std::function<FileHead(const ListedFile&)>;
FileHead read_head(const ListedFile& file);

// Whether a file with an entry's head holds, at the entry's position, the
// last line read there (see holds_entry): only then is it that entry's file
// or a copy of it. Sharing the first bytes is not enough.
using HoldsLastLine = std::function<bool(const ListedFile&, const FileHead&, const FilePosition&)>;
bool holds_last_line(const ListedFile& file, const FileHead& head, const FilePosition& entry);

// With no entry, nothing but the log is read, and the rotations there are
// kept as found unread. Opens (through `head_of`) only files that may hold
// lines no run has read: a remembered file of another size than at its
// read, a file the last run did not see. No time decides whether a file is
// read; the clock only tells a rotated file that nginx may still write.
RotationPlan plan_rotations(const std::string& log_path, const std::vector<FilePosition>& known,
                            const LogDirectory& directory, const ReadClock& clock, const ReadHead& head_of,
                            const HoldsLastLine& holds);

// The file was read, or found, under the log's name or one of its
// rotations' in its places: a file of this log, not of another one read by
// argument.
bool belongs_to_log(const std::string& path, const std::string& log_path, const RotationPlaces& places);
// The entry is a log the web server writes, as a live run last read it.
bool is_live_log(const FilePosition& entry);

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
