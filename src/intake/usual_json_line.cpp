#include "intake/usual_json_line.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace intake {
namespace {

// The quotes of a 64-byte block, and the bytes that leave the usual shape:
// a backslash (an escape), and bytes below 0x20 or above 0x7F, which are
// invalid JSON or need a UTF-8 check. One bit a byte, the first byte lowest.
struct BlockMasks {
    std::uint64_t quotes = 0;
    std::uint64_t unusual = 0;
};

BlockMasks block_masks_scalar(const char* p) {
    BlockMasks masks;
    for (unsigned i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '"') masks.quotes |= std::uint64_t{1} << i;
        if (c == '\\' || c < 0x20 || c >= 0x80) masks.unusual |= std::uint64_t{1} << i;
    }
    return masks;
}

#if defined(__SSE2__)
BlockMasks block_masks_sse2(const char* p) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    BlockMasks masks;
    for (unsigned i = 0; i < 64; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // As signed bytes, everything above 0x7F is negative: one compare
        // finds those and the control bytes.
        const __m128i unusual = _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmplt_epi8(v, space));
        masks.quotes |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))} << i;
        masks.unusual |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(unusual))} << i;
    }
    return masks;
}
#endif

#if defined(__x86_64__)
[[gnu::target("avx2")]] BlockMasks block_masks_avx2(const char* p) {
    const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), space = _mm256_set1_epi8(0x20);
    BlockMasks masks;
    for (unsigned i = 0; i < 64; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i unusual = _mm256_or_si256(_mm256_cmpeq_epi8(v, backslash), _mm256_cmpgt_epi8(space, v));
        masks.quotes |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote)))} << i;
        masks.unusual |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(unusual))} << i;
    }
    return masks;
}
#endif

BlockMasks block_masks(const char* p, VectorPath path) {
    switch (path) {
#if defined(__x86_64__)
        case VectorPath::avx2: return block_masks_avx2(p);
#endif
#if defined(__SSE2__)
        case VectorPath::sse2: return block_masks_sse2(p);
#endif
        default: return block_masks_scalar(p);
    }
}

// Where each of the three members was found; empty views until then.
struct Members {
    std::string_view time, request, bytes;
    bool duplicate = false;
};

void note_member(Members& members, std::string_view key, std::string_view value) {
    std::string_view* slot = nullptr;
    if (key == "time_local") {
        slot = &members.time;
    } else if (key == "request") {
        slot = &members.request;
    } else if (key == "body_bytes_sent") {
        slot = &members.bytes;
    } else {
        return;
    }
    // The JSON parser's choice between two members of one name is its own
    // affair: such a line goes to it.
    if (slot->data() != nullptr) members.duplicate = true;
    *slot = value;
}

}  // namespace

// The quotes are walked in order. With no backslash in the line, each pair
// of them is one string; a key's closing quote must be followed by ':' and
// the value's opening quote, a value's by ',' and the next key's opening
// quote, or by the line's closing '}'. Anything else between two strings
// moves the next quote away from where it is expected.
bool read_usual_json_line(std::string_view line, AccessRecord& out, VectorPath path) {
    const char* const data = line.data();
    const std::size_t size = line.size();
    if (size < 2 || data[0] != '{' || data[size - 1] != '}') return false;
    Members members;
    std::size_t expected = 1;       // where the next string must open
    std::size_t opened = 0;         // the open string's first byte; 0: none open
    bool key = true;                // the next string is a key
    std::string_view last_key;
    bool closed = false;            // the '}' was reached right after a value
    for (std::size_t base = 0; base < size; base += 64) {
        BlockMasks masks = block_masks(data + base, path);
        if (size - base < 64) {
            const std::uint64_t in_line = (std::uint64_t{1} << (size - base)) - 1;
            masks.quotes &= in_line;
            masks.unusual &= in_line;
        }
        if (masks.unusual != 0) return false;
        for (std::uint64_t quotes = masks.quotes; quotes != 0; quotes &= quotes - 1) {
            const std::size_t at = base + static_cast<std::size_t>(__builtin_ctzll(quotes));
            if (opened == 0) {
                if (at != expected || closed) return false;
                opened = at + 1;
                continue;
            }
            const std::string_view text(data + opened, at - opened);
            opened = 0;
            const char after = data[at + 1];  // within the line: it ends in '}'
            expected = at + 2;
            if (key) {
                if (after != ':') return false;
                last_key = text;
            } else {
                note_member(members, last_key, text);
                if (after == '}') {
                    if (expected != size) return false;
                    closed = true;
                } else if (after != ',') {
                    return false;
                }
            }
            key = !key;
        }
    }
    if (!closed || members.duplicate || members.time.data() == nullptr || members.request.data() == nullptr ||
        members.bytes.data() == nullptr) {
        return false;
    }
    out = AccessRecord{members.time, members.request, members.bytes};
    return true;
}

}  // namespace intake
