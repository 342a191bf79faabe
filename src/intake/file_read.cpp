#include "intake/file_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "intake/line_parser.hpp"
#include "intake/line_reader.hpp"
#include "intake/log_source.hpp"
#include "intake/log_time.hpp"
#include "intake/file_identity.hpp"
#include "intake/resume_plan.hpp"

namespace intake {
namespace {

std::string system_error(int error, const std::string& path) {
    return std::string(std::strerror(error)) + ": '" + path + "'";
}

// How one stretch of the log (the whole log, or one part of it) was read.
// Each part's thread writes its own for every line: parts lie side by side
// in a vector, and on a shared cache line they would stall each other.
struct alignas(64) PartRead {
    std::string failure;            // the source could not be read
    std::uint64_t lines = 0;        // lines taken, the failing one included
    std::uint64_t blank_lines = 0;  // of those, lines of white space only
    std::uint64_t records = 0;      // records handed to the sink
    std::uint64_t invalid_line = 0; // JSON mode: the line, counted in this part, that fails the read
    std::uint64_t invalid_at = 0;   // where that line starts in the (decompressed) stream
    bool stopped = false;           // the sink asked to stop
    // The last line taken: where it ends in the (decompressed) stream, the
    // hash of its bytes, and its time text when it was a record.
    bool took_line = false;
    std::uint64_t end = 0;
    std::uint64_t end_line_bytes = 0;
    std::uint32_t end_crc32 = 0;
    std::string end_time;
    std::string latest_time;        // the time text of the last record handed to the sink
    // The last record's time since the block began, copied out at once (a
    // JSON line's strings live in the parser, which the next line
    // overwrites) into a fixed place, and put into `latest_time` once a
    // block: the string's assignment for every record was a tenth of what
    // the rest of the read costs a record.
    char pending_time[32] = {};
    std::size_t pending_time_size = 0;  // 0: none since the block began
    bool ended_early() const { return !failure.empty() || invalid_line != 0 || stopped; }
};

// The last line taken and not yet noted in the part: its bytes stay where
// they are until the reader's block moves on.
struct TakenLine {
    bool taken = false;
    std::string_view held;
    std::uint64_t end = 0;
    std::string_view time;
};

void note_end(PartRead& part, TakenLine& last) {
    if (part.pending_time_size != 0) {
        part.latest_time.assign(part.pending_time, part.pending_time_size);
        part.pending_time_size = 0;
    }
    if (!last.taken) return;
    part.took_line = true;
    part.end = last.end;
    part.end_line_bytes = last.held.size();
    part.end_crc32 = crc32_of(last.held);
    part.end_time.assign(last.time);
    last.taken = false;
}

// Parses one line and hands its record on. A last line without an end that
// does not fit is not taken: the web server may still be writing it, and the
// next run reads it whole. Returns false when the read must end (an invalid
// JSON line, or the sink stopped it).
bool take_line(const Line& line, LineParser& parser, LogTimeCache& time_cache, const RecordSink& sink,
               PartRead& part, TakenLine& last) {
    const auto take = [&](std::string_view time) {
        ++part.lines;
        last = TakenLine{true, line.held, line.end, time};
    };
    if (line.too_long) {
        if (!line.unterminated) take({});
        return true;
    }
    const std::string_view text = strip_white_space(line.text);
    AccessRecord record;
    const LineVerdict verdict = parse_log_line(parser, text, record, line.utf8_checked, &line.quotes);
    if (verdict == LineVerdict::invalid) {
        part.invalid_line = ++part.lines;
        part.invalid_at = line.end - line.held.size();
        return false;
    }
    const std::optional<LogInstant> instant =
        verdict == LineVerdict::record ? parse_log_time(record.time, time_cache) : std::nullopt;
    if (!instant) {
        if (!line.unterminated) {
            if (text.empty()) ++part.blank_lines;
            take({});
        }
        return true;
    }
    ++part.records;
    take(record.time);
    if (record.time.size() <= sizeof part.pending_time) {
        std::memcpy(part.pending_time, record.time.data(), record.time.size());
        part.pending_time_size = record.time.size();
    } else {
        // No log time stamp is this long; kept correct all the same.
        part.latest_time.assign(record.time);
        part.pending_time_size = 0;
    }
    if (!sink(record, *instant)) {
        part.stopped = true;
        return false;
    }
    return true;
}

// Reads a stretch of the log that starts at a line start, to its end or
// until the part is no longer wanted.
void read_part(LineFormat format, const RecordSink& sink, PartRead& part, LineReader reader) {
    const LineParserHandle parser = make_line_parser(format);
    LogTimeCache time_cache;
    TakenLine last;
    Line line;
    while (next_line(reader, line)) {
        if (!take_line(line, *parser, time_cache, sink, part, last)) return;
        if (line.last_of_block) note_end(part, last);
    }
    part.failure = std::move(reader.error);
}

// Where the parts of a plain file start, from `begin` on: just after a line
// feed, which ends a line whether it stands alone or closes a CRLF, so every
// part starts at a line start and reads exactly as it would in one pass. A
// plain file is read by position, in one part when it is small.
std::vector<std::uint64_t> part_starts(int fd, const ReadSplit& split, std::uint64_t begin, std::uint64_t size) {
    std::vector<std::uint64_t> starts{begin};
    const std::uint64_t length = size > begin ? size - begin : 0;
    const std::uint64_t parts = std::min<std::uint64_t>(split.parts, length / std::max<std::size_t>(split.min_part_bytes, 1));
    char block[64 << 10];
    for (std::uint64_t k = 1; k < parts; ++k) {
        std::uint64_t at = std::max(begin + length / parts * k, starts.back());
        const char* lf = nullptr;
        while (!lf) {
            const ssize_t got = ::pread(fd, block, sizeof block, static_cast<off_t>(at));
            if (got <= 0) break;
            lf = static_cast<const char*>(std::memchr(block, '\n', static_cast<std::size_t>(got)));
            at += lf ? static_cast<std::uint64_t>(lf - block) + 1 : static_cast<std::uint64_t>(got);
        }
        if (!lf || at >= size) break;
        if (at > starts.back()) starts.push_back(at);
    }
    return starts;
}

// The bytes of a plain file from `at` up to `end`, by position, so that parts
// read side by side from one descriptor.
ReadBytes plain_range(int fd, const std::string& path, std::uint64_t at, std::uint64_t end) {
    return [fd, &path, at, end](char* into, std::size_t size, std::string& error) mutable -> long {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, end - at));
        for (;;) {
            if (want == 0) return 0;
            const ssize_t got = ::pread(fd, into, want, static_cast<off_t>(at));
            if (got >= 0) {
                at += static_cast<std::uint64_t>(got);
                return static_cast<long>(got);
            }
            if (errno != EINTR) {
                error = system_error(errno, path);
                return -1;
            }
        }
    };
}

// A part's block shrinks from 1 MiB to MIN_PART_BLOCK as the parts grow
// past four.
constexpr std::size_t PARTS_BLOCK_BYTES = 4u << 20;
constexpr std::size_t MIN_PART_BLOCK = 128u << 10;

// Reads the parts side by side, one thread each; a part that ends the read
// early makes every later part useless, and they stop at their next block.
void read_parts(LineFormat format, const std::string& path, int fd, const std::vector<std::uint64_t>& starts,
                bool after_cr, const std::vector<RecordSink>& sinks, std::vector<PartRead>& parts) {
    std::atomic<std::size_t> first_ended{starts.size()};
    const auto end_from = [&first_ended](std::size_t i) {
        std::size_t seen = first_ended.load();
        while (i < seen && !first_ended.compare_exchange_weak(seen, i)) {
        }
    };
    // The parts' blocks take PARTS_BLOCK_BYTES together, so that the memory
    // of a read does not grow with the cores.
    const std::size_t chunk =
        std::clamp(PARTS_BLOCK_BYTES / starts.size(), MIN_PART_BLOCK, NGINX_LOG_CHUNK_SIZE);
    // What a part threw (memory running out, say): an exception must not
    // leave its thread, which would end the process without a word. The run
    // ends with it as it would on one core, after every thread is joined.
    std::vector<std::exception_ptr> thrown(starts.size());
    const auto read_one = [&](std::size_t i) {
        try {
            // The last part reads on to the end, as one pass would if the file grew.
            const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1] : UINT64_MAX;
            LineReader reader =
                make_line_reader(plain_range(fd, path, starts[i], end),
                                 [&first_ended, i] { return first_ended.load(std::memory_order_relaxed) >= i; },
                                 starts[i], i == 0 && after_cr, format == LineFormat::text);
            reader.chunk = chunk;
            read_part(format, sinks[i], parts[i], std::move(reader));
            if (parts[i].ended_early()) end_from(i);
        } catch (...) {
            thrown[i] = std::current_exception();
            end_from(i);
        }
    };
    std::vector<std::size_t> left_over;  // parts no thread could be started for
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 1; i < starts.size(); ++i) {
            try {
                threads.emplace_back(read_one, i);
            } catch (const std::system_error&) {
                left_over.push_back(i);
            }
        }
        read_one(0);
        for (const std::size_t i : left_over) read_one(i);
    }  // every thread joined
    // The first in file order, as one pass would have met it.
    for (const std::exception_ptr& exception : thrown) {
        if (exception) std::rethrow_exception(exception);
    }
}

// The lines that end before `offset`, a line start, counted as the line
// reader cuts them: at a LF, a CR LF or a lone CR. nullopt when the bytes
// cannot be read.
std::optional<std::uint64_t> count_lines_before(const ReadBytes& read, std::uint64_t offset) {
    const auto block = std::make_unique_for_overwrite<char[]>(NGINX_LOG_CHUNK_SIZE);
    std::uint64_t lines = 0;
    bool after_cr = false;
    std::string error;
    for (std::uint64_t at = 0; at < offset;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(NGINX_LOG_CHUNK_SIZE, offset - at));
        const long got = read(block.get(), want, error);
        if (got <= 0) return std::nullopt;
        for (const char c : std::string_view(block.get(), static_cast<std::size_t>(got))) {
            lines += c == '\r' || (c == '\n' && !after_cr);
            after_cr = c == '\r';
        }
        at += static_cast<std::uint64_t>(got);
    }
    return lines;
}

// The lines of the file before `offset`, where a read that resumed began. The
// file is read again through the descriptor open on it (a compressed one
// decompressed again, through a new opening of it), so that a rotation since
// cannot change what is counted. Only a read that fails there pays for this.
std::optional<std::uint64_t> lines_before_read(const LogSource& source, const std::string& path,
                                               std::uint64_t offset) {
    if (offset == 0) return 0;
    if (!source.compressed) return count_lines_before(plain_range(source.descriptor.fd, path, 0, offset), offset);
    LogSource again;
    if (!open_log_source(again, "/proc/self/fd/" + std::to_string(source.descriptor.fd)).empty()) return std::nullopt;
    return count_lines_before([&](char* into, std::size_t size, std::string& error) {
        return read_log_source(again, into, size, error);
    }, offset);
}

// The line is numbered from the file's start, whichever line the read began
// at, so that an operator can find it with `sed -n Np`; its byte offset says
// where it is when the number is not known.
std::string invalid_line_error(const std::string& path, std::optional<std::uint64_t> line, std::uint64_t at,
                               bool compressed) {
    const std::string where = std::to_string(at) + (compressed ? " of its decompressed text" : "");
    return (line ? "line " + std::to_string(*line) + " of '" + path + "' (at byte " + where + ")"
                 : "the line at byte " + where + " of '" + path + "'") +
           " is not a JSON object with the members \"time_local\" and \"request\" as strings and "
           "\"body_bytes_sent\" as a string or a non-negative integer";
}

// Where the read's first invalid line is (JSON mode), in the read's own count.
struct InvalidLine {
    std::uint64_t line_in_read = 0;  // 0: none
    std::uint64_t at = 0;
};

// The parts in file order, as one pass would have met them: counts added up
// to the part where the read ended, and the position of the last line taken.
void merge_parts(const std::vector<PartRead>& parts, ReadOutcome& outcome, FilePosition& position,
                 InvalidLine& invalid) {
    std::uint64_t lines_before = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const PartRead& part = parts[i];
        outcome.records += part.records;
        outcome.lines += part.lines;
        outcome.blank_lines += part.blank_lines;
        outcome.parts = i + 1;
        if (!part.latest_time.empty()) outcome.latest_time = part.latest_time;
        if (!part.failure.empty()) {
            outcome.error = part.failure;
        } else if (part.invalid_line != 0) {
            invalid = InvalidLine{lines_before + part.invalid_line, part.invalid_at};
        } else if (part.stopped) {
            outcome.stopped = true;
        } else {
            lines_before += part.lines;
            if (part.took_line) {
                position.offset = part.end;
                position.line_bytes = part.end_line_bytes;
                position.line_crc32 = part.end_crc32;
                position.line_time = part.end_time;
            }
            continue;
        }
        return;
    }
}

}  // namespace

ReadOutcome load_nginx_logs(const std::string& path, LineFormat format, const RecordSink& sink) {
    return load_nginx_logs(path, format, ReadSplit{}, [&](std::size_t) { return sink; });
}

ReadOutcome load_nginx_logs(const std::string& path, LineFormat format, const ReadSplit& split,
                            const PartSinks& sink_for) {
    return load_nginx_logs(path, format, split, ReadRequest{},
                           [&](std::size_t part, bool) { return sink_for(part); });
}

ReadOutcome load_nginx_logs(const std::string& path, LineFormat format, const ReadSplit& split,
                            const ReadRequest& request, const WindowedSinks& sink_for) {
    ReadOutcome outcome;
    LogSource source;
    if (std::string error = open_log_source(source, path); !error.empty()) {
        outcome.error = std::move(error);
        return outcome;
    }
    FileFacts facts;
    if (!facts_of_descriptor(source.descriptor.fd, facts)) facts.regular = false;
    if (request.planned_inode && *request.planned_inode != std::pair{facts.device, facts.inode}) {
        outcome.start = ReadStart::skipped;
        return outcome;
    }

    ResumePlan plan = plan_resume(source, facts, request.expected);
    outcome.start = plan.start;
    // A copy that ends before where its text was read to holds nothing
    // unread: it is read through, to know where it ends, and no record of it
    // goes to the sinks.
    if (plan.start == ReadStart::truncated && request.copy_of_expected) outcome.start = ReadStart::short_copy;
    const bool billed = outcome.start != ReadStart::short_copy;
    const RecordSink none = [](const AccessRecord&, LogInstant) { return true; };
    outcome.compressed = source.compressed;
    outcome.modified_s = facts.modified_s;
    if (!plan.error.empty()) {
        outcome.error = std::move(plan.error);
        return outcome;
    }
    const bool regular = facts.regular;
    // Lines of a file read on are new by their position; those of a file no
    // run has read, by the file.
    const bool windowed = plan.start != ReadStart::resumed && !(request.unread && plan.start == ReadStart::from_start);
    outcome.windowed = windowed;
    FilePosition position = std::move(plan.position);
    outcome.from_byte = position.offset;
    position.device = facts.device;
    position.inode = facts.inode;
    position.birth_ns = facts.birth_ns;
    position.file_bytes = facts.size;
    position.read_at.clear();
    position.unread = position.pending = false;
    position.listed = true;

    std::vector<PartRead> parts;
    if (regular && !source.compressed) {
        const std::vector<std::uint64_t> starts = part_starts(source.descriptor.fd, split, position.offset, facts.size);
        std::vector<RecordSink> sinks;
        for (std::size_t i = 0; i < starts.size(); ++i) sinks.push_back(billed ? sink_for(i, windowed) : none);
        parts.resize(starts.size());
        read_parts(format, path, source.descriptor.fd, starts, plan.after_cr, sinks, parts);
    } else {
        // Compressed logs and pipes are streams: one part. What was taken
        // from the stream to look at the file comes first.
        parts.resize(1);
        const RecordSink sink = billed ? sink_for(0, windowed) : none;
        std::size_t pending_at = 0;
        read_part(format, sink, parts[0],
                  make_line_reader(
                      [&](char* into, std::size_t size, std::string& error) -> long {
                          if (pending_at < plan.pending.size()) {
                              const std::size_t count = std::min(size, plan.pending.size() - pending_at);
                              std::memcpy(into, plan.pending.data() + pending_at, count);
                              pending_at += count;
                              return static_cast<long>(count);
                          }
                          return read_log_source(source, into, size, error);
                      },
                      {}, position.offset, plan.after_cr, format == LineFormat::text));
    }
    const std::uint64_t read_from = position.offset;
    InvalidLine invalid;
    merge_parts(parts, outcome, position, invalid);
    if (invalid.line_in_read != 0) {
        const std::optional<std::uint64_t> before = lines_before_read(source, path, read_from);
        outcome.error = invalid_line_error(path, before ? std::optional(*before + invalid.line_in_read) : std::nullopt,
                                           invalid.at, source.compressed);
    }
    if (regular && outcome.error.empty() && !outcome.stopped) {
        const Head head = head_of(plan.prefix, position.offset);
        position.head_bytes = head.bytes;
        position.head_crc32 = head.crc32;
        position.path = path;
        outcome.end = std::move(position);
    }
    return outcome;
}

}  // namespace intake
