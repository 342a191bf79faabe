#include "intake/intake.hpp"
#include "intake/log_source.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <simdjson.h>
#include <system_error>
#include <thread>
#include <vector>
#include <isa-l/crc.h>

namespace intake {

struct LineParser {
    LineFormat format;
    simdjson::dom::parser json;
    char number_text[24];
    std::string repaired;  // a line that was not UTF-8, repaired, then the padding
};

void LineParserDeleter::operator()(LineParser* parser) const { delete parser; }

LineParserHandle make_line_parser(LineFormat format) {
    auto* parser = new LineParser;
    parser->format = format;
    return LineParserHandle(parser);
}

namespace {

static_assert(LINE_PADDING >= simdjson::SIMDJSON_PADDING);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more ASCII digits from `p`; the position after them, or nullptr.
const char* skip_digits(const char* p, const char* end) {
    const char* const start = p;
    while (p != end && is_digit(*p)) ++p;
    return p == start ? nullptr : p;
}

// `"`, any characters other than `"` (none at all too), then `"`, from `p`;
// the position after the closing quote, or nullptr. Long fields are searched
// with memchr, short ones byte by byte (a call costs more than a short loop).
const char* quoted(const char* p, const char* end, std::string_view& inner, bool long_field) {
    if (p == end || *p != '"') return nullptr;
    const char* const start = ++p;
    if (long_field) {
        p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (!p) return nullptr;
    } else {
        while (p != end && *p != '"') ++p;
        if (p == end) return nullptr;
    }
    inner = std::string_view(start, static_cast<std::size_t>(p - start));
    return p + 1;
}

const char* space(const char* p, const char* end) { return p != end && *p == ' ' ? p + 1 : nullptr; }

// addr " - " user " [" time "] \"" request "\" " status " " bytes " \"" referer "\" \"" agent "\"" ...
//
// The address, the remote user, the referer and the user agent are whatever
// the client sent or connected from (IPv6, an empty header, a Basic-auth
// name on a location that asks for none), so none of them may keep a request
// out of the accounting. nginx escapes a quote everywhere in this format, so
// the line's first quote is the one that opens the request; the time is found
// backwards from it, after the last " [", which a user name holding " [" or
// "] " cannot move. The time must still parse as a time stamp (checked by the
// caller), so a forged one never becomes a record or a checkpoint.
//
// Every line is parsed, since any line may be the last record and so the
// checkpoint: one forward pass, no allocation.
bool parse_text_line(std::string_view line, AccessRecord& out) {
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const char* const open = static_cast<const char*>(std::memchr(begin, '"', line.size()));
    if (!open) return false;
    const char* const address_end = static_cast<const char*>(std::memchr(begin, ' ', static_cast<std::size_t>(open - begin)));
    if (!address_end || address_end == begin) return false;
    const char* const user = address_end + 3;
    // " - ", a user of one character at least, " [", "] " before the quote.
    if (open - address_end < 3 + 1 + 2 + 2 || std::memcmp(address_end, " - ", 3) != 0 || open[-2] != ']' ||
        open[-1] != ' ') {
        return false;
    }
    const char* const time_end = open - 2;
    const char* bracket = time_end;  // the '[' of the last " [" after a non-empty user
    while (bracket > user + 1 && !(bracket[0] == '[' && bracket[-1] == ' ')) --bracket;
    if (bracket <= user + 1 || bracket + 1 == time_end) return false;
    const std::string_view time_text(bracket + 1, static_cast<std::size_t>(time_end - bracket - 1));

    const char* p = open;
    std::string_view request, referer, user_agent;
    if (!(p = quoted(p, end, request, true)) || !(p = space(p, end)) || !(p = skip_digits(p, end)) ||
        !(p = space(p, end))) {
        return false;
    }
    const char* const bytes = p;
    if (!(p = skip_digits(p, end))) return false;
    const std::string_view bytes_text(bytes, static_cast<std::size_t>(p - bytes));
    if (!(p = space(p, end)) || !(p = quoted(p, end, referer, false)) || !(p = space(p, end)) ||
        !quoted(p, end, user_agent, true)) {
        return false;
    }
    out = AccessRecord{time_text, request, bytes_text};
    return true;
}

LineVerdict parse_json_line(LineParser& parser, std::string_view line, AccessRecord& out) {
    simdjson::dom::element document;
    if (parser.json.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false)
            .get(document) != simdjson::SUCCESS) {
        return LineVerdict::no_fit;
    }
    simdjson::dom::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) return LineVerdict::invalid;
    std::string_view time, request;
    if (object.at_key("time_local").get_string().get(time) != simdjson::SUCCESS ||
        object.at_key("request").get_string().get(request) != simdjson::SUCCESS) {
        return LineVerdict::invalid;
    }
    simdjson::dom::element bytes;
    if (object.at_key("body_bytes_sent").get(bytes) != simdjson::SUCCESS) return LineVerdict::invalid;
    std::string_view bytes_text;
    switch (bytes.type()) {
        case simdjson::dom::element_type::STRING:
            bytes_text = std::string_view(bytes);
            break;
        case simdjson::dom::element_type::UINT64:
        case simdjson::dom::element_type::INT64: {
            std::uint64_t value;
            if (bytes.get_uint64().get(value) != simdjson::SUCCESS) return LineVerdict::invalid;
            char* const end = std::to_chars(parser.number_text,
                                            parser.number_text + sizeof parser.number_text, value).ptr;
            bytes_text = std::string_view(parser.number_text, end - parser.number_text);
            break;
        }
        default:
            return LineVerdict::invalid;
    }
    out = AccessRecord{time, request, bytes_text};
    return LineVerdict::record;
}

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// Bytes that are not UTF-8 come from clients (nginx passes bytes of 0x80 and
// above through as they are with escape=json) and must not keep a request out
// of the accounting. Each maximal invalid subsequence becomes one U+FFFD, as
// a decoder's replace mode does, so the same bytes always repair the same way.
void append_repaired_utf8(std::string& out, std::string_view line) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(line[i]); };
    for (std::size_t i = 0; i < line.size();) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Continuation bytes still due, and the range of the first one.
        int due = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            due = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            due = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            due = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
        }
        std::size_t next = i + 1;
        int got = 0;
        while (got < due && next < line.size()) {
            const unsigned char c = byte(next);
            if (c < (got == 0 ? low : 0x80) || c > (got == 0 ? high : 0xBF)) break;
            ++next;
            ++got;
        }
        if (due > 0 && got == due) {
            out.append(line.substr(i, next - i));
        } else {
            out += REPLACEMENT_CHARACTER;
        }
        i = next;
    }
}

namespace {

// The view points into the parser and is followed by the padding.
std::string_view repair_utf8(LineParser& parser, std::string_view line) {
    std::string& out = parser.repaired;
    out.clear();
    append_repaired_utf8(out, line);
    const std::size_t size = out.size();
    out.append(LINE_PADDING, '\0');
    return std::string_view(out.data(), size);
}

// A JSON line the parser refused: parsed again, repaired, when it was not UTF-8.
[[gnu::noinline]] LineVerdict parse_refused_json_line(LineParser& parser, std::string_view line, AccessRecord& out) {
    if (simdjson::validate_utf8(line.data(), line.size())) return LineVerdict::no_fit;
    return parse_json_line(parser, repair_utf8(parser, line), out);
}

// `utf8_known`: the caller has already found the line valid UTF-8.
LineVerdict parse_line(LineParser& parser, std::string_view line, AccessRecord& out, bool utf8_known) {
    if (parser.format == LineFormat::text) {
        if (!utf8_known && !simdjson::validate_utf8(line.data(), line.size())) line = repair_utf8(parser, line);
        return parse_text_line(line, out) ? LineVerdict::record : LineVerdict::no_fit;
    }
    // The JSON parser checks UTF-8 itself: only a line it refuses is looked at again.
    const LineVerdict verdict = parse_json_line(parser, line, out);
    if (verdict != LineVerdict::no_fit || utf8_known) return verdict;
    return parse_refused_json_line(parser, line, out);
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view strip(std::string_view line) {
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    return line;
}

std::string system_error(int error, const std::string& path) {
    return std::string(std::strerror(error)) + ": '" + path + "'";
}

// How one stretch of the log (the whole log, or one part of it) was read.
struct PartRead {
    std::string failure;            // the source could not be read
    std::uint64_t lines = 0;        // lines taken, the failing one included
    std::uint64_t blank_lines = 0;  // of those, lines of white space only
    std::uint64_t records = 0;      // records handed to the sink
    std::uint64_t invalid_line = 0; // JSON mode: the line, counted in this part, that fails the read
    bool stopped = false;           // the sink asked to stop
    // The last line taken: where it ends in the (decompressed) stream, the
    // hash of its bytes, and its time text when it was a record.
    bool took_line = false;
    std::uint64_t end = 0;
    std::uint64_t end_line_bytes = 0;
    std::uint32_t end_crc32 = 0;
    std::string end_time;
    bool ended_early() const { return !failure.empty() || invalid_line != 0 || stopped; }
};

// Splits whole lines out of the read buffer and hands their records on.
struct LineStream {
    LineParser& parser;
    const RecordSink& sink;
    PartRead& part;
    LogTimeCache time_cache;
    bool after_cr = false;  // the previous region ended in a CR: a leading LF belongs to it
    // The last line taken in the current region: its bytes, its end included,
    // and its time text (valid until the region's bytes or the parser move on).
    bool taken = false;
    const char* last_start = nullptr;
    const char* last_end = nullptr;
    std::string_view last_time = {};

    // `after` is just past the line's end. A last line without an end that
    // does not fit is not taken: the web server may still be writing it, and
    // the next run reads it whole. Returns false when the read must end
    // (failure or the sink stopped it).
    bool take_line(std::string_view raw, const char* after, bool utf8_checked, bool unterminated = false) {
        ++part.lines;
        const auto taken_as = [&](std::string_view time) {
            taken = true;
            last_start = raw.data();
            last_end = after;
            last_time = time;
        };
        const auto no_fit = [&] {
            if (unterminated) {
                --part.lines;
            } else {
                taken_as({});
            }
            return true;
        };
        if (raw.size() > MAX_LOG_LINE_BYTES) return no_fit();
        const std::string_view line = strip(raw);
        AccessRecord record;
        const LineVerdict verdict = parse_line(parser, line, record, utf8_checked);
        if (verdict == LineVerdict::no_fit) {
            if (line.empty() && !unterminated) ++part.blank_lines;
            return no_fit();
        }
        if (verdict == LineVerdict::invalid) {
            part.invalid_line = part.lines;
            return false;
        }
        const std::optional<LogInstant> instant = parse_log_time(record.time, time_cache);
        if (!instant) return no_fit();
        ++part.records;
        taken_as(record.time);
        if (!sink(record, *instant)) {
            part.stopped = true;
            return false;
        }
        return true;
    }

    // `region` holds whole lines, each ended by LF, CR or CRLF, except that the
    // last may lack its end when `final` is set.
    bool take_region(const char* data, std::size_t size, bool final) {
        const char* p = data;
        const char* const end = data + size;
        if (after_cr && p < end && *p == '\n') ++p;
        after_cr = false;
        const bool has_cr = std::memchr(p, '\r', end - p) != nullptr;
        // Valid UTF-8 as a whole is by far the common case: one check for all
        // lines. JSON lines are checked by their parser anyway.
        const bool utf8_checked = parser.format == LineFormat::text && simdjson::validate_utf8(p, end - p);
        while (p < end) {
            const char* stop = static_cast<const char*>(std::memchr(p, '\n', end - p));
            if (has_cr) {
                const char* cr = static_cast<const char*>(
                    std::memchr(p, '\r', (stop ? stop : end) - p));
                if (cr) stop = cr;
            }
            if (!stop) {
                if (!final) break;  // cannot happen: callers pass whole lines
                return take_line(std::string_view(p, end - p), end, utf8_checked, true);
            }
            const char* next = stop + 1;
            if (*stop == '\r') {
                if (next < end && *next == '\n') {
                    ++next;
                } else if (next == end) {
                    after_cr = true;
                }
            }
            if (!take_line(std::string_view(p, stop - p), next, utf8_checked)) return false;
            p = next;
        }
        return true;
    }
};

// Remembers where the last line taken ends; `base` is the stream position of `data`.
void note_end(PartRead& part, std::uint64_t base, const char* data, const char* start, const char* end,
              std::string_view time) {
    part.took_line = true;
    part.end = base + static_cast<std::uint64_t>(end - data);
    part.end_line_bytes = static_cast<std::uint64_t>(end - start);
    part.end_crc32 = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(start),
                                     static_cast<std::uint64_t>(end - start));
    part.end_time.assign(time);
}

void note_region_end(PartRead& part, LineStream& lines, std::uint64_t base, const char* data) {
    if (lines.taken) note_end(part, base, data, lines.last_start, lines.last_end, lines.last_time);
    lines.taken = false;
}

// The position just after the last line end in the data, or nullptr.
const char* last_line_end(const char* data, std::size_t size) {
    const char* const lf = static_cast<const char*>(::memrchr(data, '\n', size));
    const char* const tail = lf ? lf + 1 : data;
    const char* const cr = static_cast<const char*>(::memrchr(tail, '\r', data + size - tail));
    if (cr) return cr + 1;
    return lf ? lf + 1 : nullptr;
}

// The first line end in the data, or nullptr.
const char* first_line_end(const char* data, std::size_t size) {
    const char* const lf = static_cast<const char*>(std::memchr(data, '\n', size));
    const char* const cr = static_cast<const char*>(std::memchr(data, '\r', lf ? lf - data : size));
    return cr ? cr : lf;
}

struct SourceCloser {
    LogSource& source;
    ~SourceCloser() { close_log_source(source); }
};

// Reads a stretch of the log that starts at a line start, block by block,
// through `read(into, size, error)` (the count, 0 at its end, -1 on failure).
// `abandon()` is asked between blocks whether the rest no longer matters.
// `base` is the stretch's position in the (decompressed) log; `after_cr` says
// that the byte before it is a CR, so that a leading LF ends no line.
template <class Read, class Abandon>
void read_lines(LineFormat format, const RecordSink& sink, PartRead& part, std::uint64_t base, bool after_cr,
                Read&& read, Abandon&& abandon) {
    // Room for a carried-over partial line of the longest length kept, one
    // block behind it, and the parser's padding. Pages past what a run really
    // uses are never touched, so they cost no memory.
    const std::size_t capacity = MAX_LOG_LINE_BYTES + NGINX_LOG_CHUNK_SIZE + LINE_PADDING;
    const auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    char* const data = buffer.get();

    LineParserHandle parser = make_line_parser(format);
    LineStream lines{*parser, sink, part, {}};
    lines.after_cr = after_cr;
    std::size_t held = 0;        // bytes of an unfinished line at the buffer's start
    bool dropping_long = false;  // inside a line too long to keep, until its end; counted when it ends

    for (;;) {
        if (abandon()) return;
        const long got = read(data + held, NGINX_LOG_CHUNK_SIZE, part.failure);
        if (got < 0) return;
        if (got == 0) {
            if (held > 0 && !dropping_long) {
                lines.take_region(data, held, true);
                note_region_end(part, lines, base, data);
            }
            return;
        }
        std::size_t start = 0;
        std::size_t size = held + static_cast<std::size_t>(got);
        if (dropping_long) {
            const char* end = first_line_end(data, size);
            if (!end) {
                base += size;
                held = 0;
                continue;
            }
            dropping_long = false;
            ++part.lines;
            // Only the line's last bytes are still at hand: they stand for it.
            note_end(part, base, data, data, end + 1, {});
            lines.after_cr = *end == '\r';
            start = static_cast<std::size_t>(end - data) + 1;
        }
        const char* whole_end = last_line_end(data + start, size - start);
        std::size_t rest_at = start;
        if (whole_end) {
            rest_at = static_cast<std::size_t>(whole_end - data);
            if (!lines.take_region(data + start, rest_at - start, false)) return;
            note_region_end(part, lines, base, data);
        }
        held = size - rest_at;
        if (held > MAX_LOG_LINE_BYTES) {
            dropping_long = true;
            base += size;
            held = 0;
        } else {
            base += rest_at;
            if (held > 0 && rest_at > 0) std::memmove(data, data + rest_at, held);
        }
    }
}

// Where the parts of a plain file start, from `begin` on: just after a line
// feed, which ends a line whether it stands alone or closes a CRLF, so every
// part starts at a line start and reads exactly as it would in one pass. A
// plain file is read by position, in one part when it is small.
std::vector<std::uint64_t> part_starts(const LogSource& source, const ReadSplit& split, std::uint64_t begin,
                                       std::uint64_t size) {
    std::vector<std::uint64_t> starts{begin};
    const std::uint64_t length = size > begin ? size - begin : 0;
    const std::uint64_t parts = std::min<std::uint64_t>(split.parts, length / std::max<std::size_t>(split.min_part_bytes, 1));
    char block[64 << 10];
    for (std::uint64_t k = 1; k < parts; ++k) {
        std::uint64_t at = std::max(begin + length / parts * k, starts.back());
        const char* lf = nullptr;
        while (!lf) {
            const ssize_t got = ::pread(source.fd, block, sizeof block, static_cast<off_t>(at));
            if (got <= 0) break;
            lf = static_cast<const char*>(std::memchr(block, '\n', static_cast<std::size_t>(got)));
            at += lf ? static_cast<std::uint64_t>(lf - block) + 1 : static_cast<std::uint64_t>(got);
        }
        if (!lf || at >= size) break;
        if (at > starts.back()) starts.push_back(at);
    }
    return starts;
}

const FilePosition* find_position(const std::vector<FilePosition>& known, const struct stat& status) {
    for (const FilePosition& entry : known) {
        if (names_file(entry, status)) return &entry;
    }
    return nullptr;
}

// Drops the first `count` bytes of the log's (decompressed) text, keeping the
// last `keep` of them in `tail`: compressed text can only be skipped by
// decompressing it.
enum class Dropped { all, log_ended, failed };
Dropped drop_prefix(LogSource& source, std::uint64_t count, std::uint64_t keep, std::string& tail,
                    std::string& error) {
    const auto block = std::make_unique_for_overwrite<char[]>(NGINX_LOG_CHUNK_SIZE);
    const std::uint64_t keep_from = count - std::min(keep, count);
    for (std::uint64_t at = 0; at < count;) {
        const long got = read_log_source(source, block.get(),
                                         static_cast<std::size_t>(std::min<std::uint64_t>(NGINX_LOG_CHUNK_SIZE, count - at)),
                                         error);
        if (got < 0) return Dropped::failed;
        if (got == 0) return Dropped::log_ended;
        const auto size = static_cast<std::uint64_t>(got);
        if (at + size > keep_from) {
            const std::uint64_t skip = at < keep_from ? keep_from - at : 0;
            tail.append(block.get() + skip, static_cast<std::size_t>(size - skip));
        }
        at += size;
    }
    return Dropped::all;
}

// The CRC-32 of gzip and zlib (ISA-L's is the same function, faster).
std::uint32_t crc32_of(std::string_view bytes) {
    return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The bytes of a plain file before `offset` that a position's hash covers.
bool read_before(int fd, std::uint64_t offset, std::uint64_t count, std::string& bytes) {
    bytes.resize(static_cast<std::size_t>(count));
    for (std::uint64_t done = 0; done < count;) {
        const ssize_t got = ::pread(fd, bytes.data() + done, static_cast<std::size_t>(count - done),
                                    static_cast<off_t>(offset - count + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::string invalid_line_error(const std::string& path, std::uint64_t line) {
    return "line " + std::to_string(line) + " of '" + path +
           "' is not a JSON object with the members \"time_local\" and \"request\" as strings and "
           "\"body_bytes_sent\" as a string or a non-negative integer";
}

}  // namespace

LineVerdict parse_log_line(LineParser& parser, std::string_view log_line, AccessRecord& out) {
    return parse_line(parser, log_line, out, false);
}

ReadOutcome load_nginx_logs(const std::string& path, LineFormat format, const RecordSink& sink) {
    return load_nginx_logs(path, format, ReadSplit{}, [&](std::size_t) { return sink; });
}

ReadOutcome load_nginx_logs(const std::string& path, LineFormat format, const ReadSplit& split,
                            const PartSinks& sink_for) {
    return load_nginx_logs(path, format, split, {}, false,
                           [&](std::size_t part, bool) { return sink_for(part); });
}

ReadOutcome load_nginx_logs(const std::string& path, LineFormat format, const ReadSplit& split,
                            const std::vector<FilePosition>& known, bool resume_only,
                            const WindowedSinks& sink_for) {
    ReadOutcome outcome;
    LogSource source;
    SourceCloser closer{source};
    if (std::string error = open_log_source(source, path); !error.empty()) {
        outcome.error = std::move(error);
        return outcome;
    }
    struct stat status;
    bool regular = ::fstat(source.fd, &status) == 0 && S_ISREG(status.st_mode);

    // Where this read begins, and the position it stands on.
    FilePosition position;
    bool after_cr = false;
    if (const FilePosition* entry = regular ? find_position(known, status) : nullptr) {
        std::string before;
        bool matches = false;
        if (!source.compressed) {
            if (static_cast<std::uint64_t>(status.st_size) < entry->offset) {
                outcome.start = ReadStart::truncated;
            } else {
                matches = read_before(source.fd, entry->offset, entry->line_bytes, before) &&
                          crc32_of(before) == entry->line_crc32;
            }
        } else if (!resume_only) {
            std::string error;
            switch (drop_prefix(source, entry->offset, entry->line_bytes, before, error)) {
                case Dropped::failed:
                    outcome.error = std::move(error);
                    return outcome;
                case Dropped::log_ended:
                    outcome.start = ReadStart::truncated;
                    break;
                case Dropped::all:
                    matches = crc32_of(before) == entry->line_crc32;
                    break;
            }
            if (!matches) {
                // The decompressed bytes are gone: start the file again.
                close_log_source(source);
                source = LogSource{};
                if (std::string reopen = open_log_source(source, path); !reopen.empty()) {
                    outcome.error = std::move(reopen);
                    return outcome;
                }
                regular = ::fstat(source.fd, &status) == 0 && S_ISREG(status.st_mode);
            }
        }
        if (matches) {
            outcome.start = ReadStart::resumed;
            position = *entry;
            after_cr = !before.empty() && before.back() == '\r';
        }
    }
    // Following a rotated file only ever reads on from where the last run
    // stopped in it, and a compressed file does not grow.
    if (resume_only && (outcome.start != ReadStart::resumed || source.compressed)) {
        outcome.start = ReadStart::skipped;
        return outcome;
    }
    const bool windowed = outcome.windowed();
    position.device = static_cast<std::uint64_t>(status.st_dev);
    position.inode = static_cast<std::uint64_t>(status.st_ino);
    position.read_at.clear();

    const std::vector<std::uint64_t> starts =
        regular && !source.compressed
            ? part_starts(source, split, position.offset, static_cast<std::uint64_t>(status.st_size))
            : std::vector<std::uint64_t>{};
    std::vector<PartRead> parts(std::max<std::size_t>(starts.size(), 1));
    if (starts.empty()) {
        const RecordSink sink = sink_for(0, windowed);
        read_lines(format, sink, parts[0], position.offset, after_cr,
                   [&](char* into, std::size_t size, std::string& error) {
                       return read_log_source(source, into, size, error);
                   },
                   [] { return false; });
    } else {
        std::vector<RecordSink> sinks;
        for (std::size_t i = 0; i < starts.size(); ++i) sinks.push_back(sink_for(i, windowed));
        // A part that ends the read early makes every later part useless.
        std::atomic<std::size_t> first_ended{starts.size()};
        const auto read_part = [&](std::size_t i) {
            std::uint64_t at = starts[i];
            // The last part reads on to the end, as one pass would if the file grew.
            const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1] : UINT64_MAX;
            read_lines(format, sinks[i], parts[i], at, i == 0 && after_cr,
                       [&](char* into, std::size_t size, std::string& error) -> long {
                           const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, end - at));
                           for (;;) {
                               if (want == 0) return 0;
                               const ssize_t got = ::pread(source.fd, into, want, static_cast<off_t>(at));
                               if (got >= 0) {
                                   at += static_cast<std::uint64_t>(got);
                                   return static_cast<long>(got);
                               }
                               if (errno != EINTR) {
                                   error = system_error(errno, path);
                                   return -1;
                               }
                           }
                       },
                       [&] { return first_ended.load(std::memory_order_relaxed) < i; });
            if (parts[i].ended_early()) {
                std::size_t seen = first_ended.load();
                while (i < seen && !first_ended.compare_exchange_weak(seen, i)) {
                }
            }
        };
        std::vector<std::thread> threads;
        std::vector<std::size_t> left_over;  // parts no thread could be started for
        for (std::size_t i = 1; i < starts.size(); ++i) {
            try {
                threads.emplace_back(read_part, i);
            } catch (const std::system_error&) {
                left_over.push_back(i);
            }
        }
        read_part(0);
        for (const std::size_t i : left_over) read_part(i);
        for (std::thread& thread : threads) thread.join();
    }

    // The parts in file order, as one pass would have met them.
    std::uint64_t lines_before = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const PartRead& part = parts[i];
        outcome.records += part.records;
        outcome.lines += part.lines;
        outcome.blank_lines += part.blank_lines;
        outcome.parts = i + 1;
        if (!part.failure.empty()) {
            outcome.error = part.failure;
        } else if (part.invalid_line != 0) {
            outcome.error = invalid_line_error(path, lines_before + part.invalid_line);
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
        break;
    }
    if (regular && outcome.error.empty() && !outcome.stopped) outcome.end = std::move(position);
    return outcome;
}

}  // namespace intake
