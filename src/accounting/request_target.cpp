#include "accounting/request_target.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace accounting {
namespace {

constexpr std::string_view USER_ID = "user_id";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value of a hex digit, or -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte "%XX" at `at` stands for, or -1 when no two hex digits follow.
int escaped_byte(std::string_view text, std::size_t at) {
    if (at + 2 >= text.size()) return -1;
    const int high = hex_value(text[at + 1]), low = hex_value(text[at + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Bytes that end the target: space and control bytes.
bool ends_target(unsigned char c) { return c <= 0x20; }
// Bytes that make the target other than plain wherever they are: a fragment,
// a byte the text format escapes, and DEL, which nginx refuses.
bool breaks_plain(unsigned char c) { return c == '#' || c == '\\' || c == 0x7F; }
// In the path, also an escape and a '/' followed by '/' or '.': those change
// the path nginx matches. In the query they change nothing read in place.
bool breaks_plain_path(unsigned char c, bool slash_before) {
    return c == '%' || (slash_before && (c == '/' || c == '.'));
}

TargetParts refused() {
    TargetParts parts;
    parts.refused = true;
    return parts;
}

TargetScan finish_scan(std::string_view text, std::size_t end, bool specials, std::size_t query_at) {
    TargetScan scan;
    scan.end = end;
    scan.query_at = query_at;
    scan.refused = (end < text.size() && text[end] != ' ');
    scan.plain = !specials && !scan.refused && end > 0 && text[0] == '/';
    return scan;
}

// Where the authority of an absolute-form target ends and its path begins, as
// nginx's request-line parser accepts it; npos when nginx refuses the target.
std::size_t skip_absolute_form(std::string_view target) {
    std::size_t i = 0;
    if (target.empty() || !is_alpha(target[0])) return std::string_view::npos;
    while (i < target.size() && (is_alpha(target[i]) || is_digit(target[i]) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.')) {
        ++i;
    }
    if (target.substr(i, 3) != "://") return std::string_view::npos;
    i += 3;
    const std::size_t host = i;
    if (i < target.size() && target[i] == '[') {
        // An IP literal: nginx takes these characters up to the ']'.
        constexpr std::string_view LITERAL = "-._~!$&'()*+,;=:";
        ++i;
        while (i < target.size() && target[i] != ']') {
            const char c = target[i];
            if (!is_alpha(c) && !is_digit(c) && LITERAL.find(c) == std::string_view::npos) {
                return std::string_view::npos;
            }
            ++i;
        }
        if (i == target.size()) return std::string_view::npos;
        ++i;
    } else {
        while (i < target.size() && (is_alpha(target[i]) || is_digit(target[i]) || target[i] == '.' ||
                                     target[i] == '-')) {
            ++i;
        }
        const std::string_view name = target.substr(host, i - host);
        // An empty host, or one with "..", fails nginx's host check.
        if (name.empty() || name.find("..") != std::string_view::npos) return std::string_view::npos;
    }
    if (i < target.size() && target[i] == ':') {
        ++i;
        while (i < target.size() && is_digit(target[i])) ++i;
    }
    if (i < target.size() && target[i] != '/' && target[i] != '?') return std::string_view::npos;
    return i;
}

// Percent-decodes `path` into `out`, then merges runs of '/' and resolves
// "." and ".." segments in place, as nginx does: a decoded '/' or '.' counts
// as a literal one. False when nginx refuses the path: a '%' without two hex
// digits, an encoded NUL, a ".." above the root.
bool resolve_path(std::string_view path, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c <= 0x20 || c == 0x7F) return false;
        if (c != '%') {
            out += static_cast<char>(c);
            continue;
        }
        const int byte = escaped_byte(path, i);
        if (byte <= 0) return false;
        out += static_cast<char>(byte);
        i += 2;
    }
    if (out.empty()) out += '/';
    assert(out[0] == '/');
    // Writes never pass reads: every segment written was read after a '/'.
    std::size_t write = 0, read = 0;
    const std::size_t size = out.size();
    bool trailing_slash = false;
    while (read < size) {
        while (read < size && out[read] == '/') ++read;
        if (read == size) {
            trailing_slash = true;
            break;
        }
        const std::size_t start = read;
        while (read < size && out[read] != '/') ++read;
        const std::size_t length = read - start;
        if (length == 1 && out[start] == '.') {
            trailing_slash = true;
            continue;
        }
        if (length == 2 && out[start] == '.' && out[start + 1] == '.') {
            if (write == 0) return false;
            while (out[write - 1] != '/') --write;
            --write;
            trailing_slash = true;
            continue;
        }
        out[write++] = '/';
        std::memmove(&out[write], &out[start], length);
        write += length;
        trailing_slash = false;
    }
    if (write == 0 || trailing_slash) out[write++] = '/';
    out.resize(write);
    return true;
}

#if defined(__SSE2__)
__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
unsigned mask_of(__m128i bytes) { return static_cast<unsigned>(_mm_movemask_epi8(bytes)); }
__m128i equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

__m128i ends_target(__m128i v) {
    const __m128i space = _mm_set1_epi8(0x20);
    return _mm_cmpeq_epi8(_mm_max_epu8(v, space), space);
}
__m128i breaks_plain(__m128i v) {
    return _mm_or_si128(_mm_or_si128(equal(v, '#'), equal(v, '\\')), equal(v, 0x7F));
}
// A '/' marks its own byte when the next byte, in the same block, is '/' or '.'.
__m128i breaks_plain_path(__m128i v) {
    const __m128i slashes = equal(v, '/');
    const __m128i follows = _mm_srli_si128(_mm_or_si128(slashes, equal(v, '.')), 1);
    return _mm_or_si128(equal(v, '%'), _mm_and_si128(slashes, follows));
}

// The bits below the lowest bit set, all sixteen when none is.
unsigned below_lowest(unsigned bits) { return bits != 0 ? (bits & -bits) - 1 : 0xFFFFu; }

// The query, from `from` on: it needs only its end and the bytes that break
// plainness anywhere, sixteen new bytes a block. The last block is the
// text's last sixteen bytes; the bytes of it before `from` are left out.
TargetScan scan_query_blocks(std::string_view text, std::size_t query_at, bool specials) {
    const std::size_t last = text.size() - 16;
    for (std::size_t from = query_at + 1;; from += 16) {
        const std::size_t at = std::min(from, last);
        const __m128i v = load16(text.data() + at);
        const unsigned fresh = ~((1u << (from - at)) - 1);
        const unsigned stops = mask_of(ends_target(v)) & fresh;
        if ((mask_of(breaks_plain(v)) & fresh & below_lowest(stops)) != 0) specials = true;
        if (stops != 0) return finish_scan(text, at + static_cast<std::size_t>(__builtin_ctz(stops)), specials, query_at);
        if (at == last) return finish_scan(text, text.size(), specials, query_at);
    }
}

// Sixteen bytes at a time, fifteen forward in the path, so that each '/' and
// the byte after it meet in one block: the target is scanned for every GET
// and PUT, and this is all most lines need. Any byte that ends the path or
// breaks plainness sets one mask; which of them it was is looked at only
// then. The first '?' hands on to the query's cheaper blocks, so that the
// target is read once. The last block is the text's last sixteen bytes.
TargetScan scan_blocks(std::string_view text) {
    const std::size_t last = text.size() - 16;
    bool specials = false;
    for (std::size_t at = 0;; at = std::min(at + 15, last)) {
        const __m128i v = load16(text.data() + at);
        const __m128i ends_path = _mm_or_si128(ends_target(v), equal(v, '?'));
        const __m128i marks = _mm_or_si128(breaks_plain(v), breaks_plain_path(v));
        if (mask_of(_mm_or_si128(ends_path, marks)) == 0) {
            if (at == last) return finish_scan(text, text.size(), specials, std::string_view::npos);
            continue;
        }
        const unsigned ends = mask_of(ends_path);
        // A mark counts where it is, before the path's end.
        if ((mask_of(marks) & below_lowest(ends)) != 0) specials = true;
        if (ends != 0) {
            const std::size_t end = at + static_cast<std::size_t>(__builtin_ctz(ends));
            if (text[end] == '?') return scan_query_blocks(text, end, specials);
            return finish_scan(text, end, specials, std::string_view::npos);
        }
        if (at == last) return finish_scan(text, text.size(), specials, std::string_view::npos);
    }
}
#endif

#if defined(__x86_64__)
// The same two passes in blocks of thirty-two bytes, on processors that have
// AVX2: a segment request's target then takes three blocks instead of five.
// A '/' followed by '/' or '.' is found in the masks, since AVX2 shifts
// bytes only within halves of a block.
[[gnu::target("avx2")]] __m256i equal32(__m256i v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); }
[[gnu::target("avx2")]] std::uint32_t mask32(__m256i bytes) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
}
[[gnu::target("avx2")]] __m256i ends_target32(__m256i v) {
    const __m256i space = _mm256_set1_epi8(0x20);
    return _mm256_cmpeq_epi8(_mm256_max_epu8(v, space), space);
}
[[gnu::target("avx2")]] __m256i breaks_plain32(__m256i v) {
    return _mm256_or_si256(_mm256_or_si256(equal32(v, '#'), equal32(v, '\\')), equal32(v, 0x7F));
}
std::uint32_t below_lowest32(std::uint32_t bits) { return bits != 0 ? (bits & -bits) - 1 : 0xFFFFFFFFu; }

[[gnu::target("avx2")]] TargetScan scan_query_blocks32(std::string_view text, std::size_t query_at, bool specials) {
    const std::size_t last = text.size() - 32;
    for (std::size_t from = query_at + 1;; from += 32) {
        const std::size_t at = std::min(from, last);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at));
        const auto fresh = static_cast<std::uint32_t>(~((std::uint64_t{1} << (from - at)) - 1));
        const std::uint32_t stops = mask32(ends_target32(v)) & fresh;
        if ((mask32(breaks_plain32(v)) & fresh & below_lowest32(stops)) != 0) specials = true;
        if (stops != 0) return finish_scan(text, at + static_cast<std::size_t>(__builtin_ctz(stops)), specials, query_at);
        if (at == last) return finish_scan(text, text.size(), specials, query_at);
    }
}

[[gnu::target("avx2")]] TargetScan scan_blocks32(std::string_view text) {
    const std::size_t last = text.size() - 32;
    bool specials = false;
    for (std::size_t at = 0;; at = std::min(at + 31, last)) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at));
        const __m256i slashes = equal32(v, '/');
        const std::uint32_t ends = mask32(_mm256_or_si256(ends_target32(v), equal32(v, '?')));
        const std::uint32_t pairs = mask32(slashes) & (mask32(_mm256_or_si256(slashes, equal32(v, '.'))) >> 1);
        const std::uint32_t marks = mask32(_mm256_or_si256(breaks_plain32(v), equal32(v, '%'))) | pairs;
        if ((ends | marks) != 0) {
            if ((marks & below_lowest32(ends)) != 0) specials = true;
            if (ends != 0) {
                const std::size_t end = at + static_cast<std::size_t>(__builtin_ctz(ends));
                if (text[end] == '?') return scan_query_blocks32(text, end, specials);
                return finish_scan(text, end, specials, std::string_view::npos);
            }
        }
        if (at == last) return finish_scan(text, text.size(), specials, std::string_view::npos);
    }
}
#endif

}  // namespace

TargetScan scan_target(std::string_view text, intake::VectorPath path) {
    assert(intake::vector_path_available(path));
#if defined(__x86_64__)
    if (path == intake::VectorPath::avx2 && text.size() >= 32) return scan_blocks32(text);
#endif
#if defined(__SSE2__)
    if (path != intake::VectorPath::scalar && text.size() >= 16) return scan_blocks(text);
#endif
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
    bool specials = false;
    bool slash_before = false;  // the byte before `i` is a '/'
    std::size_t query_at = std::string_view::npos;
    for (; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (ends_target(c)) break;
        const bool in_path = query_at == std::string_view::npos;
        if (breaks_plain(c) || (in_path && breaks_plain_path(c, slash_before))) specials = true;
        if (c == '?' && in_path) query_at = i;
        slash_before = c == '/';
    }
    return finish_scan(text, i, specials, query_at);
}

bool escapes_refused_byte(std::string_view target) {
    for (std::size_t at = target.find("\\x"); at != std::string_view::npos; at = target.find("\\x", at + 1)) {
        if (at + 3 >= target.size()) break;
        const int high = hex_value(target[at + 2]), low = hex_value(target[at + 3]);
        if (high >= 0 && low >= 0 && (high < 2 || (high == 7 && low == 15))) return true;
    }
    return false;
}

bool protocol_served(std::string_view text, bool get, bool one_space_after_method) {
    if (text == " HTTP/1.1") return true;  // nearly every line
    if (text == " HTTP/2.0") return one_space_after_method;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end && *p == ' ') ++p;
    if (p == end) return get;
    // "HTTP/1." exactly: a leading zero or a second digit of the major
    // version is refused (400, 505) as any other text is.
    if (end - p < 8 || std::memcmp(p, "HTTP/1.", 7) != 0) return false;
    p += 7;
    if (!is_digit(*p)) return false;
    // nginx refuses a digit added to a minor version already over 99.
    unsigned minor = 0;
    for (; p != end && is_digit(*p); ++p) {
        if (minor > 99) return false;
        minor = minor * 10 + static_cast<unsigned>(*p - '0');
    }
    while (p != end && *p == ' ') ++p;
    return p == end;
}

TargetParts normalise_target(std::string_view target, std::string& storage) {
    std::size_t path_at = 0;
    if (target.empty() || target.find('\x7F') != std::string_view::npos) return refused();
    if (target[0] != '/') {
        path_at = skip_absolute_form(target);
        if (path_at == std::string_view::npos) return refused();
    }
    const std::string_view rest = target.substr(path_at);
    const std::size_t path_end = rest.find_first_of("?#");
    TargetParts parts;
    if (path_end != std::string_view::npos && rest[path_end] == '?') {
        const std::string_view query = rest.substr(path_end + 1);
        parts.query = query.substr(0, query.find('#'));
    }
    if (!resolve_path(rest.substr(0, path_end), storage)) return refused();
    parts.path = storage;
    return parts;
}

// Whether a parameter name, percent-decoded as it is read, is "user_id".
bool decodes_to_user_id(std::string_view name) {
    std::size_t matched = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        int c = static_cast<unsigned char>(name[i]);
        if (c == '%') {
            if (const int byte = escaped_byte(name, i); byte >= 0) {
                c = byte;
                i += 2;
            }
        }
        if (matched == USER_ID.size() || c != static_cast<unsigned char>(USER_ID[matched++])) return false;
    }
    return matched == USER_ID.size();
}

// The leading digits of a value in which a digit is encoded, decoded.
[[gnu::noinline]] std::string_view decoded_leading_digits(std::string_view value, std::size_t digits,
                                                          std::string& storage) {
    storage.assign(value.substr(0, digits));
    for (std::size_t i = digits; i < value.size(); ++i) {
        char c = value[i];
        if (c == '%') {
            if (const int byte = escaped_byte(value, i); byte >= 0) {
                c = static_cast<char>(byte);
                i += 2;
            }
        }
        if (!is_digit(c)) break;
        storage += c;
    }
    return storage;
}

// Whether the query holds "user_id=" at `at`, compared as one word and a
// byte: the usual spelling, met in nearly every segment request.
bool user_id_as_sent(std::string_view query, std::size_t at) {
    if (query.size() < at + 8) return false;
    std::uint64_t word;
    std::memcpy(&word, query.data() + at, sizeof word);
    std::uint64_t as_sent;
    std::memcpy(&as_sent, "user_id=", sizeof as_sent);
    return word == as_sent;
}

std::string_view user_id_of_query(std::string_view query, std::string& storage) {
    const std::size_t size = query.size();
    for (std::size_t at = 0; at < size;) {
        // Queries are short: one pass byte by byte, the usual spelling first.
        std::size_t value_at = std::string_view::npos;
        std::size_t end = at;
        if (user_id_as_sent(query, at)) {
            value_at = at + USER_ID.size() + 1;
        } else {
            bool encoded = false;
            for (; end < size && query[end] != '&' && query[end] != '='; ++end) {
                if (query[end] == '%') encoded = true;
            }
            if (end < size && query[end] == '=' && encoded && decodes_to_user_id(query.substr(at, end - at))) {
                value_at = end + 1;
            }
        }
        if (value_at != std::string_view::npos) {
            // The digits as sent are the user unless an encoded byte follows
            // them, which may be one more digit.
            end = value_at;
            while (end < size && is_digit(query[end])) ++end;
            if (end == size || query[end] != '%') {
                if (end > value_at) return query.substr(value_at, end - value_at);
            } else {
                const std::size_t digits = end - value_at;
                while (end < size && query[end] != '&') ++end;
                const std::string_view decoded =
                    decoded_leading_digits(query.substr(value_at, end - value_at), digits, storage);
                if (!decoded.empty()) return decoded;
            }
        }
        while (end < size && query[end] != '&') ++end;
        at = end + 1;
    }
    return {};
}

}  // namespace accounting
