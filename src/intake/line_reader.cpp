#include "intake/line_reader.hpp"

#include <cassert>
#include <cstring>
#include <simdjson.h>

#include "intake/line_parser.hpp"

namespace intake {
namespace {

// The position just after the last line end in the data, or nullptr.
const char* last_line_end(const char* data, std::size_t size) {
    const char* const lf = static_cast<const char*>(::memrchr(data, '\n', size));
    const char* const tail = lf ? lf + 1 : data;
    const char* const cr = static_cast<const char*>(::memrchr(tail, '\r', static_cast<std::size_t>(data + size - tail)));
    if (cr) return cr + 1;
    return lf ? lf + 1 : nullptr;
}

// The first line end in the data, or nullptr.
const char* first_line_end(const char* data, std::size_t size) {
    const char* const lf = static_cast<const char*>(std::memchr(data, '\n', size));
    const char* const cr = static_cast<const char*>(std::memchr(data, '\r', lf ? static_cast<std::size_t>(lf - data) : size));
    return cr ? cr : lf;
}

// The lines of the buffer from `start`: its whole lines, or with `final` all
// of it (the stream's unfinished last line).
void take_lines(LineReader& reader, std::size_t start, bool final) {
    const char* const data = reader.buffer.get();
    reader.at = start;
    reader.final = final;
    reader.utf8 = false;
    reader.utf8_end = 0;
    if (final) {
        reader.lines_end = reader.size;
    } else {
        const char* const whole_end = last_line_end(data + start, reader.size - start);
        reader.lines_end = whole_end ? static_cast<std::size_t>(whole_end - data) : start;
    }
    // Without a whole line, a CR just before still waits for its LF.
    if (reader.at == reader.lines_end) return;
    if (reader.after_cr && data[reader.at] == '\n') ++reader.at;
    reader.after_cr = false;
    const std::size_t count = reader.lines_end - reader.at;
    reader.has_cr = std::memchr(data + reader.at, '\r', count) != nullptr;
}

// Lines are checked as UTF-8 in stretches of whole lines about this long: a
// stretch that passes spares each of its lines its own check. A log with a
// few invalid lines here and there then pays for the lines near them only,
// not for whole blocks.
constexpr std::size_t UTF8_STRETCH = 8u << 10;

// Checks the stretch of whole lines that starts at the next line.
void check_utf8_stretch(LineReader& reader) {
    const char* const data = reader.buffer.get();
    std::size_t end = reader.lines_end;
    if (end - reader.at > UTF8_STRETCH) {
        const char* const whole_end = last_line_end(data + reader.at, UTF8_STRETCH);
        if (whole_end) end = static_cast<std::size_t>(whole_end - data);
    }
    reader.utf8 = simdjson::validate_utf8(data + reader.at, end - reader.at);
    reader.utf8_end = end;
}

// Reads the next block behind what is left of the last one. True when the
// end of a line too long to hold came with it: `line` is that line.
bool read_block(LineReader& reader, Line& line) {
    char* const data = reader.buffer.get();
    std::size_t held = reader.size - reader.lines_end;  // an unfinished line
    if (held > MAX_LOG_LINE_BYTES) {
        reader.dropping_long = true;
        reader.base += reader.size;
        held = 0;
    } else {
        reader.base += reader.lines_end;
        if (held > 0 && reader.lines_end > 0) std::memmove(data, data + reader.lines_end, held);
    }
    reader.size = held;
    reader.at = reader.lines_end = 0;
    if (reader.still_wanted && !reader.still_wanted()) {
        reader.ended = true;
        return false;
    }
    assert(reader.chunk > 0 && reader.chunk <= NGINX_LOG_CHUNK_SIZE);
    const long got = reader.read(data + held, reader.chunk, reader.error);
    if (got <= 0) {
        reader.ended = true;
        if (got == 0 && held > 0 && !reader.dropping_long) take_lines(reader, 0, true);
        return false;
    }
    reader.size = held + static_cast<std::size_t>(got);
    std::size_t start = 0;
    if (reader.dropping_long) {
        const char* const end = first_line_end(data, reader.size);
        if (!end) {
            reader.base += reader.size;
            reader.size = 0;
            return false;
        }
        reader.dropping_long = false;
        start = static_cast<std::size_t>(end - data) + 1;
        // Only the line's last bytes are still at hand: they stand for it.
        line = Line{.text = {},
                    .held = std::string_view(data, start),
                    .end = reader.base + start,
                    .utf8_checked = false,
                    .unterminated = false,
                    .too_long = true,
                    .last_of_block = true};
        reader.after_cr = *end == '\r';
        take_lines(reader, start, false);
        return true;
    }
    take_lines(reader, start, false);
    return false;
}

void cut_line(LineReader& reader, Line& line) {
    if (reader.check_utf8 && reader.at >= reader.utf8_end) check_utf8_stretch(reader);
    const char* const data = reader.buffer.get();
    const char* const p = data + reader.at;
    const char* const end = data + reader.lines_end;
    const char* stop = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (reader.has_cr) {
        const char* const cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>((stop ? stop : end) - p)));
        if (cr) stop = cr;
    }
    const char* next = end;
    if (stop) {
        next = stop + 1;
        if (*stop == '\r') {
            if (next < end && *next == '\n') {
                ++next;
            } else if (next == end) {
                reader.after_cr = true;
            }
        }
    } else {
        assert(reader.final);  // a block's lines all end but the stream's last
    }
    const std::string_view text(p, static_cast<std::size_t>((stop ? stop : end) - p));
    assert(static_cast<std::size_t>(next - p) <= MAX_HELD_LINE_BYTES);
    line = Line{.text = text,
                .held = std::string_view(p, static_cast<std::size_t>(next - p)),
                .end = reader.base + static_cast<std::uint64_t>(next - data),
                .utf8_checked = reader.utf8 && text.data() + text.size() <= data + reader.utf8_end,
                .unterminated = stop == nullptr,
                .too_long = text.size() > MAX_LOG_LINE_BYTES,
                .last_of_block = next == end};
    reader.at = static_cast<std::size_t>(next - data);
}

}  // namespace

LineReader make_line_reader(ReadBytes read, StillWanted still_wanted, std::uint64_t base, bool after_cr,
                            bool check_utf8) {
    LineReader reader;
    reader.read = std::move(read);
    reader.still_wanted = std::move(still_wanted);
    reader.check_utf8 = check_utf8;
    // Room for a carried-over partial line of the longest length kept, one
    // block behind it, and the parser's padding. Pages past what a run really
    // uses are never touched, so they cost no memory.
    reader.buffer = std::make_unique_for_overwrite<char[]>(MAX_LOG_LINE_BYTES + NGINX_LOG_CHUNK_SIZE + LINE_PADDING);
    reader.base = base;
    reader.after_cr = after_cr;
    return reader;
}

bool next_line(LineReader& reader, Line& line) {
    for (;;) {
        if (reader.at < reader.lines_end) {
            cut_line(reader, line);
            return true;
        }
        if (reader.ended) return false;
        if (read_block(reader, line)) return true;
    }
}

}  // namespace intake
