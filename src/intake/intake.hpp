// Access log intake: turning access-log lines into records, and limiting a run
// to the lines that earlier runs have not yet accounted. What the other
// modules use; each layer has its own header for the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake/failure.hpp"
#include "intake/small_file.hpp"
#include "intake/time_window.hpp"

namespace intake {

// One parsed access-log line. The views point into the reader's buffers and
// stay valid only while the record is being handed on; copy what is kept.
struct AccessRecord {
    std::string_view time;             // exactly as the web server wrote it
    std::string_view request;          // e.g. "GET /path?query HTTP/1.1"
    std::string_view body_bytes_sent;  // decimal digits (text format) or the JSON member's text
};

enum class LineFormat { text, json };

// Receives each record with the instant of its time stamp, in file order.
// Returning false stops the read (the caller has its own reason to stop).
using RecordSink = std::function<bool(const AccessRecord&, LogInstant)>;

// ---- Reading the log -------------------------------------------------------

// One file an earlier run read, and where that run stopped. A file is
// recognised by what it holds: its head (its first line) and the bytes just
// before the stop, which must still hash to the stored values. Device, inode
// and birth time only find it fast; an inode is reused once its file is
// deleted, and a compressed or copied file has a new one.
struct FilePosition {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;      // just past the last line read; in the decompressed bytes of a compressed file
    std::uint64_t line_bytes = 0;  // the bytes before `offset` that the hash covers: that last line, its end included
    std::uint32_t line_crc32 = 0;  // CRC-32 of those bytes, as gzip and zlib compute it
    std::string line_time;         // that line's time stamp text; empty when the line was no record
    std::string read_at;           // when it was read, UTC: "2026-12-15T07:45:00Z"
    // The file's first bytes that the head hash covers: its first line, its
    // end included, at most MAX_HEAD_BYTES and never past `offset`. 0: no head
    // (an entry of an earlier release, or nothing read yet); such an entry
    // is recognised by device, inode and last line alone, as it was then.
    std::uint64_t head_bytes = 0;
    std::uint32_t head_crc32 = 0;
    std::uint64_t birth_ns = 0;    // the inode's birth time (statx), ns since the epoch; 0 unknown
    std::string path;              // the name it was read under; empty for an entry of an earlier release
    // It may still be written after that read: it was the web server's log,
    // or a rotated file written moments before the read. Such a file that
    // can no longer be found may hold lines no run read.
    bool live = false;
    // The file's size on disk when its read began: a file of that size is
    // unchanged since (a compressed file's text is only measured by
    // decompressing it). 0 for an entry of an earlier release.
    std::uint64_t file_bytes = 0;
    // A file of the log found but not read (offset 0). `pending`: its lines
    // are still to be billed (it could not be read, or was left for a later
    // run); else it was there before the job first looked, and is left alone.
    bool unread = false;
    bool pending = false;
    // Not stored: false for an entry of a release that did not keep the
    // files it found unread, whose run may have left rotations unrecorded.
    bool listed = true;
    bool operator==(const FilePosition&) const = default;
};

// The bytes first read to look at a file's head.
inline constexpr std::size_t HEAD_BYTES = 4096;
// The most bytes of a file's head that a position hashes. The whole first
// line, not a fixed count: a client chooses what nginx writes before the
// time stamp (a Basic-auth user name of any length), but not the time stamp,
// so a head of whole lines is no client's to make equal. Earlier releases
// hashed at most HEAD_BYTES.
inline constexpr std::size_t MAX_HEAD_BYTES = 1u << 20;

// Reading a large plain file as consecutive parts, cut at line ends, one
// thread each. Compressed logs, pipes and small files are read in one part.
struct ReadSplit {
    unsigned parts = 1;                      // at most this many parts
    std::size_t min_part_bytes = 16u << 20;  // a smaller part is not worth a thread
};

// How a file's read began.
enum class ReadStart {
    from_start,  // a file no earlier run read (or not one that can be told again): the time window applies
    resumed,     // a file an earlier run read: read on from its position, without the time window
    truncated,   // that file, but now shorter than its position: read from its start, with the time window
    rewritten,   // that file, its first line the same but other bytes before its position: from its start, with the time window
    skipped,     // another file than the one planned is under its name now: nothing read
    // A copy of a text read further than the copy reaches (copytruncate's,
    // made before a run read the log on past its end): read through to its
    // end, and none of its records billed.
    short_copy,
};

// What one run reads: the rest of every remembered file that has grown past
// its position and the rotated files no run has read, oldest first, then the
// log itself.
struct FileRead {
    std::string path;
    ReadStart start = ReadStart::from_start;
    std::size_t counted_parts = 1;     // parts whose records count, from the first
    std::optional<FilePosition> end;   // where the read stopped, for a regular file read to its end
    std::size_t sinks = 0;             // the `file` its sinks were asked for with
    std::uint64_t lines = 0;           // lines read (of the parts that count)
    std::uint64_t from_byte = 0;       // where the read began, in the (decompressed) text
    // Read on from where this run's read of another copy of its text ended
    // (a .1 and its .1.gz).
    bool second_copy = false;
};
struct LogReads {
    std::vector<FileRead> files;          // in the order read, so in file order: oldest lines first
    std::vector<FilePosition> positions;  // to store after the commit: newest first (see MAX_POSITIONS)
    bool positions_changed = false;       // a regular file was read, or an entry changed
    // Over the files read; a last line left for the next run is not one.
    std::uint64_t lines = 0;
    std::uint64_t records = 0;            // lines that fit the format
    std::string latest_time;              // the time text of the last record, in file order; empty for none
    std::uint64_t blank_lines = 0;        // lines of white space only
    std::vector<std::string> notices;     // INFO lines about how the files were read
    // WARNING lines: remembered files that may hold lines no run read and
    // that can no longer be found, one each.
    std::vector<std::string> warnings;
    std::uint64_t missing_files = 0;      // how many such files
    // The first failure (nothing read counts then), or a log of which not
    // one line fits.
    MaybeFailure error;
};
// Part `part` of the `file`-th file whose read began (a rotation that turns
// out unreadable is left out, and the next file gets the next number);
// `windowed`: the time window applies.
using FileSinks = std::function<RecordSink(std::size_t file, std::size_t part, bool windowed)>;
// `now` is stamped on the entries of the files read (`read_at`), and tells
// which rotated files were written moments ago.
struct ReadClock {
    std::string read_at;    // "2026-12-15T07:45:00Z"
    std::int64_t now_s = 0; // the same instant, in seconds since the epoch
    // The checkpoint, to say so when the clock is behind it; empty for none.
    std::string checkpoint = {};
    std::optional<LogInstant> checkpoint_s = {};
};
// Called for each file whose records count as soon as it has been read, and
// before the next one begins: merging its first `counted_parts` parts then,
// file after file, gives what one pass over the files gives, and the parts
// can be let go before the next file fills its own.
using FileDone = std::function<void(const FileRead&)>;
// `rotations_directory`: where logrotate moves the log's rotations besides
// the log's own directory (its `olddir`), or empty text.
[[nodiscard]] LogReads read_access_logs(const std::string& log_path, const std::string& rotations_directory,
                          LineFormat format, const ReadSplit& split,
                          const std::vector<FilePosition>& positions, const ReadClock& clock,
                          const FileSinks& sink_for, const FileDone& file_done = {});

// ---- Positions file --------------------------------------------------------

// Files kept in the positions file beside those a live log depends on (its
// own, its rotations' and the files still to be read, all kept while they
// are there): the ones read most recently.
inline constexpr std::size_t MAX_POSITIONS = 16;

// "<checkpoint>.positions"
std::string positions_path(const std::string& checkpoint_path);

struct PositionsLoad {
    std::vector<FilePosition> files;  // newest first; empty when the file is missing
    MaybeFailure error;               // the file exists but cannot be read or is damaged
};
[[nodiscard]] PositionsLoad load_positions(const std::string& path);
// The file's exact content.
std::string render_positions(const std::vector<FilePosition>& files);

// ---- Checkpoint ---------------------------------------------------------------

// Every reason known beforehand why the new checkpoint could not be renamed
// into place (the path is empty or names a directory or a mount point, or
// its directory cannot be written). Checked before anything is created or
// committed: a failure after the commit would count the run twice.
[[nodiscard]] MaybeFailure check_checkpoint_path(const std::string& path);

struct CheckpointLoad {
    std::string text;          // the stored checkpoint; empty for none
    bool file_missing = false; // nothing exists at the path
    MaybeFailure error;        // the file exists but holds no usable checkpoint
};
[[nodiscard]] CheckpointLoad load_last_check_time(const std::string& path);

// The file's exact content for a checkpoint text.
std::string render_checkpoint(std::string_view last_check_time);

// The new checkpoint and positions file are written beside the real ones
// (prepare_small_file) before anything is committed to the database, which
// proves they can be written; a replacement not put in place is removed when
// it goes. After the commit the positions file goes first, then the
// checkpoint.
[[nodiscard]] MaybeFailure update_time(Replacement& pending);
[[nodiscard]] MaybeFailure update_positions(Replacement& pending);
// `update_positions` and `update_time` only rename, so that the two renames
// follow the commit with nothing in between; the commit protocol makes them
// durable (src/job/commit.hpp).

}  // namespace intake
