#include "intake/line_reader.hpp"

#include <cassert>
#include <cstring>
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "intake/line_parser.hpp"

namespace intake {
namespace {

// The bytes of a 64-byte block that may end a line (LF, and CR where the
// lines have one), and its quotes: one bit a byte, the first byte lowest.
struct BlockMarks {
    std::uint64_t ends = 0;
    std::uint64_t quotes = 0;
};

BlockMarks block_marks_scalar(const char* p, bool cr) {
    BlockMarks marks;
    for (unsigned i = 0; i < 64; ++i) {
        if (p[i] == '\n' || (cr && p[i] == '\r')) marks.ends |= std::uint64_t{1} << i;
        if (p[i] == '"') marks.quotes |= std::uint64_t{1} << i;
    }
    return marks;
}

#if defined(__SSE2__)
BlockMarks block_marks_sse2(const char* p, bool cr) {
    const __m128i lf = _mm_set1_epi8('\n'), quote = _mm_set1_epi8('"');
    // Without a CR among the lines, the CR compare finds LFs once more.
    const __m128i cr_or_lf = _mm_set1_epi8(cr ? '\r' : '\n');
    BlockMarks marks;
    for (unsigned i = 0; i < 64; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr_or_lf));
        marks.ends |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(ends))} << i;
        marks.quotes |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))} << i;
    }
    return marks;
}
#endif

#if defined(__x86_64__)
[[gnu::target("avx2")]] BlockMarks block_marks_avx2(const char* p, bool cr) {
    const __m256i lf = _mm256_set1_epi8('\n'), quote = _mm256_set1_epi8('"');
    const __m256i cr_or_lf = _mm256_set1_epi8(cr ? '\r' : '\n');
    BlockMarks marks;
    for (unsigned i = 0; i < 64; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i ends = _mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, cr_or_lf));
        marks.ends |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(ends))} << i;
        marks.quotes |=
            std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote)))} << i;
    }
    return marks;
}
#endif

// The first line end in [p, end), or nullptr, with the line's first quotes:
// one pass in 64-byte blocks, which may read up to 63 bytes past `end`.
// Inlined into one function per path, so that each block's marks stay in
// registers.
template <BlockMarks (*MARKS)(const char*, bool)>
[[gnu::always_inline]] inline const char* find_line_end(const char* p, const char* end, bool cr, LineQuotes& quotes) {
    quotes.count = 0;
    for (const char* block = p; block < end; block += 64) {
        BlockMarks marks = MARKS(block, cr);
        if (end - block < 64) {
            const std::uint64_t in_range = (std::uint64_t{1} << (end - block)) - 1;
            marks.ends &= in_range;
            marks.quotes &= in_range;
        }
        const char* stop = nullptr;
        if (marks.ends != 0) {
            const int at = __builtin_ctzll(marks.ends);
            marks.quotes &= (std::uint64_t{1} << at) - 1;
            stop = block + at;
        }
        for (std::uint64_t q = marks.quotes; q != 0 && quotes.count < LINE_QUOTES; q &= q - 1) {
            quotes.at[quotes.count++] = block + __builtin_ctzll(q);
        }
        if (stop) return stop;
    }
    return nullptr;
}

const char* line_end_scalar(const char* p, const char* end, bool cr, LineQuotes& quotes) {
    return find_line_end<block_marks_scalar>(p, end, cr, quotes);
}
#if defined(__SSE2__)
const char* line_end_sse2(const char* p, const char* end, bool cr, LineQuotes& quotes) {
    return find_line_end<block_marks_sse2>(p, end, cr, quotes);
}
#endif
#if defined(__x86_64__)
[[gnu::target("avx2")]] const char* line_end_avx2(const char* p, const char* end, bool cr, LineQuotes& quotes) {
    return find_line_end<block_marks_avx2>(p, end, cr, quotes);
}
#endif

const char* line_end_and_quotes(const char* p, const char* end, bool cr, VectorPath path, LineQuotes& quotes) {
    switch (path) {
#if defined(__x86_64__)
        case VectorPath::avx2: return line_end_avx2(p, end, cr, quotes);
#endif
#if defined(__SSE2__)
        case VectorPath::sse2: return line_end_sse2(p, end, cr, quotes);
#endif
        default: return line_end_scalar(p, end, cr, quotes);
    }
}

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
                    .last_of_block = true,
                    .quotes = {}};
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
    LineQuotes quotes;
    const char* const stop = line_end_and_quotes(p, end, reader.has_cr, reader.vectors, quotes);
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
                .last_of_block = next == end,
                .quotes = quotes};
    reader.at = static_cast<std::size_t>(next - data);
}

}  // namespace

LineReader make_line_reader(ReadBytes read, StillWanted still_wanted, std::uint64_t base, bool after_cr,
                            bool check_utf8, VectorPath vectors) {
    assert(vector_path_available(vectors));
    LineReader reader;
    reader.vectors = vectors;
    reader.read = std::move(read);
    reader.still_wanted = std::move(still_wanted);
    reader.check_utf8 = check_utf8;
    // Room for a carried-over partial line of the longest length kept, one
    // block behind it, and the parser's padding, which the search for line
    // ends reads into too. Pages past what a run really uses are never
    // touched, so they cost no memory.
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
