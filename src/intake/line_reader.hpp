// The line reader: cuts a stream of bytes into lines in one buffer it owns,
// and hands each out with where it ends in the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "intake/line_parser.hpp"
#include "intake/vector_path.hpp"

namespace intake {

// Bytes asked of the stream per read: large reads into one reused buffer.
inline constexpr std::size_t NGINX_LOG_CHUNK_SIZE = 1u << 20;
// A longer line cannot come from a web server's access log; it is dropped
// like any other line that does not fit, so memory stays bounded.
inline constexpr std::size_t MAX_LOG_LINE_BYTES = 4u << 20;

// The most bytes a line the reader hands out holds, its end included: an
// unfinished line of MAX_LOG_LINE_BYTES with a whole block behind it. No
// position records a longer line.
inline constexpr std::size_t MAX_HELD_LINE_BYTES = MAX_LOG_LINE_BYTES + NGINX_LOG_CHUNK_SIZE;

// Gives up to `size` bytes at `into`: the count, 0 at the stream's end, or
// -1 with `error` set.
using ReadBytes = std::function<long(char* into, std::size_t size, std::string& error)>;
// Asked before each read whether the rest of the stream still matters.
using StillWanted = std::function<bool()>;

// A line ends at a line feed, a CR LF or a lone CR.
struct Line {
    // Without its line end; followed in memory by at least LINE_PADDING
    // readable bytes, as the line parser needs. Empty for a line too long.
    std::string_view text;
    // The line's bytes as held, its end included: what a position's hash
    // covers. Of a line too long to hold, only its last bytes.
    std::string_view held;
    std::uint64_t end = 0;      // the stream offset just past the line's end
    bool utf8_checked = false;  // its block was found valid UTF-8 as a whole
    bool unterminated = false;  // the stream's last line, without a line end
    bool too_long = false;      // longer than MAX_LOG_LINE_BYTES
    // The bytes of this line and of every line before it move at the next
    // call: what is kept of them must be copied now.
    bool last_of_block = false;
    LineQuotes quotes;  // the first quotes of `text`
};

struct LineReader {
    ReadBytes read;
    StillWanted still_wanted;
    bool check_utf8 = false;         // check the lines as UTF-8 a stretch at a time
    VectorPath vectors = VectorPath::scalar;  // how line ends and quotes are looked for
    std::size_t chunk = NGINX_LOG_CHUNK_SIZE;  // bytes asked per read, at most NGINX_LOG_CHUNK_SIZE
    std::unique_ptr<char[]> buffer;  // an unfinished line, then a block, then the padding
    std::uint64_t base = 0;          // the stream offset of buffer[0]
    std::size_t size = 0;            // bytes in the buffer
    std::size_t at = 0;              // the next line's start
    std::size_t lines_end = 0;       // the end of the buffer's whole lines
    bool final = false;              // the buffer's lines end the stream
    bool has_cr = false;             // a CR among the buffer's lines: lines end at CRs too
    bool utf8 = false;               // the lines up to `utf8_end` are valid UTF-8
    std::size_t utf8_end = 0;        // the end of the lines checked as UTF-8 so far
    bool after_cr = false;           // the last line ended in a CR: a leading LF belongs to it
    bool dropping_long = false;      // inside a line too long to hold, until its end
    bool ended = false;
    std::string error;               // why the stream could not be read
};

// A reader of the stream that `read` gives from offset `base`, a line start.
// `after_cr`: the byte before `base` is a CR, so that a leading LF ends no
// line. `still_wanted` may be empty. `vectors`: one the machine has.
LineReader make_line_reader(ReadBytes read, StillWanted still_wanted, std::uint64_t base, bool after_cr,
                            bool check_utf8, VectorPath vectors = best_vector_path());

// The next line: false at the stream's end, after a failure (`error` set) or
// once the stream is no longer wanted.
[[nodiscard]] bool next_line(LineReader& reader, Line& line);

}  // namespace intake
