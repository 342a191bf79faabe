// Access log intake: turning access-log lines into records, and limiting a run
// to the lines that earlier runs have not yet accounted.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace intake {

// One parsed access-log line. The views point into the reader's buffers and
// stay valid only while the record is being handed on; copy what is kept.
struct AccessRecord {
    std::string_view time;             // exactly as the web server wrote it
    std::string_view request;          // e.g. "GET /path?query HTTP/1.1"
    std::string_view body_bytes_sent;  // decimal digits (text format) or the JSON member's text
};

// Seconds since the Unix epoch, UTC offset applied.
using LogInstant = std::int64_t;

// ---- Log time stamps: "dd/Mon/yyyy:HH:MM:SS +hhmm" -------------------------

// The instant a log time stamp names, or nothing when the text is not exactly
// of that form (month names are English in any letter case).
std::optional<LogInstant> parse_log_time(std::string_view text);

// Consecutive log lines nearly always share a second: remembering the last
// text parsed saves almost every parse.
struct LogTimeCache {
    char text[32] = {};
    std::size_t size = 0;
    std::optional<LogInstant> instant;
};
std::optional<LogInstant> parse_log_time(std::string_view text, LogTimeCache& cache);

// ---- Access log reader -----------------------------------------------------

// Bytes asked of the file per read: large reads into one reused buffer.
inline constexpr std::size_t NGINX_LOG_CHUNK_SIZE = 1u << 20;
// A longer line cannot come from a web server's access log; it is dropped
// like any other line that does not fit, so memory stays bounded.
inline constexpr std::size_t MAX_LOG_LINE_BYTES = 4u << 20;

enum class LineFormat { text, json };

// Reusable state for parsing lines; holds the JSON parser and its buffers.
struct LineParser;
struct LineParserDeleter { void operator()(LineParser*) const; };
using LineParserHandle = std::unique_ptr<LineParser, LineParserDeleter>;
LineParserHandle make_line_parser(LineFormat format);

// What parsing one line gave.
enum class LineVerdict {
    record,    // the line fits: `out` holds its record
    no_fit,    // the line is dropped
    invalid,   // JSON mode: valid JSON that is not an object with the three members
};

// `log_line` has its surrounding white space already removed and must be
// followed in memory by at least LINE_PADDING readable bytes. A line that is
// not UTF-8 is parsed from a repaired copy held by the parser (each maximal
// invalid sequence replaced by U+FFFD); the record then points into it.
inline constexpr std::size_t LINE_PADDING = 64;
LineVerdict parse_log_line(LineParser& parser, std::string_view log_line, AccessRecord& out);

// `text` added to `out` with each maximal sequence that is not UTF-8 replaced
// by U+FFFD, as parsing does to a line.
void append_repaired_utf8(std::string& out, std::string_view text);

// Receives each record with the instant of its time stamp, in file order.
// Returning false stops the read (the caller has its own reason to stop).
using RecordSink = std::function<bool(const AccessRecord&, LogInstant)>;

// One file an earlier run read, and where that run stopped: recognised by its
// device and inode, and by the bytes just before the stop, which must still
// hash to the same value (an inode is reused once its file is deleted).
struct FilePosition {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;      // just past the last line read; in the decompressed bytes of a compressed file
    std::uint64_t line_bytes = 0;  // the bytes before `offset` that the hash covers: that last line, its end included
    std::uint32_t line_crc32 = 0;  // CRC-32 of those bytes, as gzip and zlib compute it
    std::string line_time;         // that line's time stamp text; empty when the line was no record
    std::string read_at;           // when it was read, UTC: "2026-12-15T07:45:00Z"
    bool operator==(const FilePosition&) const = default;
};

// Whether the entry stands for the file `status` describes (device and inode).
bool names_file(const FilePosition& entry, const struct stat& status);

// How a read began.
enum class ReadStart {
    from_start,  // a file no earlier run read (or not one that can be told again): the time window applies
    resumed,     // a file an earlier run read: read on from its position, without the time window
    truncated,   // that file, but now shorter than its position: read from its start, with the time window
    skipped,     // asked to resume only, and the file cannot be resumed: nothing read
};

struct ReadOutcome {
    std::string error;         // empty when the whole file was read
    bool stopped = false;      // the sink asked to stop
    std::uint64_t records = 0; // records handed to the sink (of the parts that count)
    // Lines read (of the parts that count), blank ones and those too long to
    // keep included; a last line left for the next run is not one.
    std::uint64_t lines = 0;
    std::uint64_t blank_lines = 0;  // lines of white space only
    std::size_t parts = 1;     // parts whose records count: all of them, or up to the one where the read ended
    ReadStart start = ReadStart::from_start;
    // Where the read stopped, for a regular file read to its end; `read_at` is
    // left empty. A last line without a line end that does not fit is left
    // for the next run: the position stops before it.
    std::optional<FilePosition> end;
    bool windowed() const { return start != ReadStart::resumed; }
};

// Streams the file at `path`, handing every line that fits to `sink`. Lines
// that do not fit the format, or whose time is not a log time stamp, are
// dropped. Memory does not grow with the file's length.
ReadOutcome load_nginx_logs(const std::string& path, LineFormat format, const RecordSink& sink);

// Reading a large plain file as consecutive parts, cut at line ends, one
// thread each. Compressed logs, pipes and small files are read in one part.
struct ReadSplit {
    unsigned parts = 1;                      // at most this many parts
    std::size_t min_part_bytes = 16u << 20;  // a smaller part is not worth a thread
};
// Gives the sink of each part, all of them before any part is read. Part i's
// records go to its sink, in file order within the part; parts run at once.
using PartSinks = std::function<RecordSink(std::size_t part)>;
// The outcome is that of one pass: errors are the first in file order, with
// line numbers counted from the file's start. The records of parts past
// `parts` (after the part where the read ended) must be ignored.
ReadOutcome load_nginx_logs(const std::string& path, LineFormat format, const ReadSplit& split,
                            const PartSinks& sink_for);

// As above, but a regular file found in `known` (by device and inode) whose
// bytes before its position still hash to the stored value is read on from
// that position; every other file from its start. Whether the time window
// applies is known before the first record: the sinks are asked for with it.
// With `resume_only`, a file that is not such a plain file is not read.
using WindowedSinks = std::function<RecordSink(std::size_t part, bool windowed)>;
ReadOutcome load_nginx_logs(const std::string& path, LineFormat format, const ReadSplit& split,
                            const std::vector<FilePosition>& known, bool resume_only,
                            const WindowedSinks& sink_for);

// ---- Positions file and following rotation ---------------------------------

// Files kept in the positions file: the ones read most recently.
inline constexpr std::size_t MAX_POSITIONS = 16;

// "<checkpoint>.positions"
std::string positions_path(const std::string& checkpoint_path);

struct PositionsLoad {
    std::vector<FilePosition> files;  // newest first; empty when the file is missing
    std::string error;                // the file exists but cannot be read or is damaged
};
PositionsLoad load_positions(const std::string& path);
// The file's exact content.
std::string render_positions(const std::vector<FilePosition>& files);

// What one run reads: the rest of the rotated file when the log was rotated
// since the last run, then the log itself.
struct FileRead {
    std::string path;
    ReadOutcome outcome;
};
struct LogReads {
    std::vector<FileRead> files;          // in the order read, so in file order: oldest lines first
    std::vector<FilePosition> positions;  // to store after the commit: newest first, at most MAX_POSITIONS
    bool positions_changed = false;       // a regular file was read
    std::string error;                    // the first failure; nothing read counts then
};
using FileSinks = std::function<RecordSink(std::size_t file, std::size_t part, bool windowed)>;
// `read_at` is stamped on the entries of the files read.
LogReads read_access_logs(const std::string& log_path, LineFormat format, const ReadSplit& split,
                          const std::vector<FilePosition>& positions, const std::string& read_at,
                          const FileSinks& sink_for);

// ---- Checkpoint and time window --------------------------------------------

// Every reason known beforehand why the new checkpoint could not be renamed
// into place (the path is empty or names a directory or a mount point, or
// its directory cannot be written). Checked before anything is created or
// committed: a failure after the commit would count the run twice. Returns
// the failure, or empty text.
std::string check_checkpoint_path(const std::string& path);

struct CheckpointLoad {
    std::string text;          // the stored checkpoint; empty for none
    bool file_missing = false; // nothing exists at the path
    std::string error;         // the file exists but holds no usable checkpoint
};
CheckpointLoad load_last_check_time(const std::string& path);

// The file's exact content for a checkpoint text.
std::string render_checkpoint(std::string_view last_check_time);

// A checkpoint written to a temporary file beside the real one, waiting to be
// renamed over it. Preparing it first proves the checkpoint can be written
// before anything is committed to the database.
struct PendingCheckpoint {
    std::string path;
    std::string temporary_path;
};
struct CheckpointWrite {
    PendingCheckpoint pending;
    std::string error;
};
CheckpointWrite prepare_update_time(const std::string& path, std::string_view last_check_time);
// Puts the prepared checkpoint in place; returns the failure, or empty text.
std::string update_time(const PendingCheckpoint& pending);
void discard_update_time(const PendingCheckpoint& pending);

// The positions file is prepared and put in place the same way; after the
// commit it goes first, then the checkpoint.
CheckpointWrite prepare_positions(const std::string& path, const std::vector<FilePosition>& files);
std::string update_positions(const PendingCheckpoint& pending);

// Writes all of `data` to `fd`, again after an interrupted write. False on a
// failure, with errno set. The job's other small file, the metrics, is
// written with it too.
bool write_all(int fd, std::string_view data);

// The time window of one run: records at or after the checkpoint pass.
struct TimeWindow {
    std::string checkpoint;                 // empty: every record passes
    std::optional<LogInstant> checkpoint_instant;
};
TimeWindow make_time_window(std::string checkpoint);

enum class WindowVerdict { pass, before, malformed_checkpoint };
WindowVerdict processed_logs(const TimeWindow& window, LogInstant record_instant);

}  // namespace intake
