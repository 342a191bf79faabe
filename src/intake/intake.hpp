// Access log intake: turning access-log lines into records, and limiting a run
// to the lines that earlier runs have not yet accounted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Receives each record with the instant of its time stamp, in file order.
// Returning false stops the read (the caller has its own reason to stop).
using RecordSink = std::function<bool(const AccessRecord&, LogInstant)>;

struct ReadOutcome {
    std::string error;         // empty when the whole file was read
    bool stopped = false;      // the sink asked to stop
    std::uint64_t records = 0; // records handed to the sink (of the parts that count)
    std::uint64_t lines = 0;   // every line taken, blank ones and those too long to keep included
    std::uint64_t blank_lines = 0;  // lines of white space only
    std::size_t parts = 1;     // parts whose records count: all of them, or up to the one where the read ended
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

// The time window of one run: records at or after the checkpoint pass.
struct TimeWindow {
    std::string checkpoint;                 // empty: every record passes
    std::optional<LogInstant> checkpoint_instant;
};
TimeWindow make_time_window(std::string checkpoint);

enum class WindowVerdict { pass, before, malformed_checkpoint };
WindowVerdict processed_logs(const TimeWindow& window, LogInstant record_instant);

}  // namespace intake
