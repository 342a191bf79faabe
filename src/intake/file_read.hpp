// File reads: one log file, plain or compressed, read from its start or on
// from where an earlier run stopped, a large plain file in parts on several
// threads, the parts' outcomes put together in file order.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "intake/intake.hpp"

namespace intake {

struct ReadOutcome {
    std::string error;         // empty when the whole file was read
    bool stopped = false;      // the sink asked to stop
    std::uint64_t records = 0; // records handed to the sink (of the parts that count)
    // Lines read (of the parts that count), blank ones and those too long to
    // keep included; a last line left for the next run is not one.
    std::uint64_t lines = 0;
    std::uint64_t blank_lines = 0;  // lines of white space only
    std::size_t parts = 1;     // parts whose records count: all of them, or up to the one where the read ended
    std::string latest_time;   // the time text of the last record of those parts; empty for none
    ReadStart start = ReadStart::from_start;
    std::uint64_t from_byte = 0;  // where the read began, in the (decompressed) text
    // Where the read stopped, for a regular file read to its end; `read_at` is
    // left empty. A last line without a line end that does not fit is left
    // for the next run: the position stops before it.
    std::optional<FilePosition> end;
    bool compressed = false;       // the file's text was decompressed
    std::int64_t modified_s = 0;   // the file's modification time when opened
    bool windowed = true;          // the time window applied to its records
};

// Streams the file at `path`, handing every line that fits to `sink`. Lines
// that do not fit the format, or whose time is not a log time stamp, are
// dropped. Memory does not grow with the file's length.
ReadOutcome load_nginx_logs(const std::string& path, LineFormat format, const RecordSink& sink);

// Gives the sink of each part, all of them before any part is read. Part i's
// records go to its sink, in file order within the part; parts run at once.
using PartSinks = std::function<RecordSink(std::size_t part)>;
// The outcome is that of one pass: errors are the first in file order, with
// line numbers counted from the file's start. The records of parts past
// `parts` (after the part where the read ended) must be ignored.
ReadOutcome load_nginx_logs(const std::string& path, LineFormat format, const ReadSplit& split,
                            const PartSinks& sink_for);

// What a read knows beforehand about the file it is to read.
struct ReadRequest {
    // Read on from this entry's position when the file opened is its file
    // (see plan_resume); every other file is read from its start.
    const FilePosition* expected = nullptr;
    // The file the name led to when the run looked (device and inode): when
    // another one is there now, a rotation renamed it meanwhile, and nothing
    // is read (ReadStart::skipped).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> planned_inode;
    // No run has read a line of this file: read from its start, it skips the
    // time window, since the checkpoint may already be past its lines.
    bool unread = false;
    // `expected` is where a run read this file's text to in another file:
    // when this one ends before it, it holds nothing unread
    // (ReadStart::short_copy).
    bool copy_of_expected = false;
};

// As above, for the file a request names. Whether the time window applies is
// known before the first record: the sinks are asked for with it. A position
// at the end records the file's head and birth time.
using WindowedSinks = std::function<RecordSink(std::size_t part, bool windowed)>;
ReadOutcome load_nginx_logs(const std::string& path, LineFormat format, const ReadSplit& split,
                            const ReadRequest& request, const WindowedSinks& sink_for);

}  // namespace intake
