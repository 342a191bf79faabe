#include "accounting/request_target.hpp"

#include <cassert>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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

// Bytes that end the target (space, control bytes) and bytes that make it
// other than plain.
bool ends_target(unsigned char c) { return c <= 0x20; }
bool breaks_plain(unsigned char c) { return c == '%' || c == '#' || c == '\\' || c == 0x7F; }

TargetParts refused() {
    TargetParts parts;
    parts.refused = true;
    return parts;
}

TargetScan finish_scan(std::string_view text, std::size_t end, bool specials) {
    TargetScan scan;
    scan.end = end;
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
    if (out.empty()) out = "/";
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

}  // namespace

TargetScan scan_target(std::string_view text) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
    bool specials = false;
    bool slash_before = false;  // the byte before `i` is a '/'
#if defined(__SSE2__)
    // Sixteen bytes at a time: the target is scanned for every GET and PUT,
    // and most lines never need more than this one pass.
    const __m128i space = _mm_set1_epi8(0x20), percent = _mm_set1_epi8('%'), hash = _mm_set1_epi8('#'),
                  del = _mm_set1_epi8(0x7F), backslash = _mm_set1_epi8('\\'), slash = _mm_set1_epi8('/'),
                  dot = _mm_set1_epi8('.');
    for (; i + 16 <= size; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, space), space)));
        const auto odd = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, percent), _mm_cmpeq_epi8(v, hash)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, backslash)))));
        const auto slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)));
        const auto dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, dot)));
        // A '/' or '.' right after a '/': "//" or "/.".
        const unsigned pairs = ((slashes << 1) | static_cast<unsigned>(slash_before)) & (slashes | dots);
        const unsigned marks = odd | pairs;
        if (stops != 0) {
            const unsigned before_stop = (stops & -stops) - 1;
            return finish_scan(text, i + static_cast<std::size_t>(__builtin_ctz(stops)),
                               specials || (marks & before_stop) != 0);
        }
        specials = specials || marks != 0;
        slash_before = (slashes >> 15) != 0;
    }
#endif
    for (; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (ends_target(c)) break;
        if (breaks_plain(c) || (slash_before && (c == '/' || c == '.'))) specials = true;
        slash_before = c == '/';
    }
    return finish_scan(text, i, specials);
}

bool escapes_refused_byte(std::string_view target) {
    for (std::size_t at = target.find("\\x"); at != std::string_view::npos; at = target.find("\\x", at + 1)) {
        if (at + 3 >= target.size()) break;
        const int high = hex_value(target[at + 2]), low = hex_value(target[at + 3]);
        if (high >= 0 && low >= 0 && (high < 2 || (high == 7 && low == 15))) return true;
    }
    return false;
}

bool protocol_fits(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) return true;
    if (text.substr(i, 5) != "HTTP/") return false;
    i += 5;
    for (const char separator : {'.', ' '}) {
        const std::size_t digits = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == digits) return false;
        if (i == text.size()) return separator == ' ';
        if (text[i] != separator) return false;
        ++i;
    }
    while (i < text.size() && text[i] == ' ') ++i;
    return i == text.size();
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

std::string_view user_id_of_query(std::string_view query, std::string& storage) {
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view parameter = query.substr(at, end - at);
        at = end + 1;
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = parameter.substr(0, equals);
        if (name != USER_ID) {
            // The name decoded, compared byte by byte as it is decoded.
            if (name.find('%') == std::string_view::npos) continue;
            std::size_t matched = 0;
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i) {
                int c = static_cast<unsigned char>(name[i]);
                if (c == '%') {
                    if (const int byte = escaped_byte(name, i); byte >= 0) {
                        c = byte;
                        i += 2;
                    }
                }
                same = matched < USER_ID.size() && c == static_cast<unsigned char>(USER_ID[matched++]);
            }
            if (!same || matched != USER_ID.size()) continue;
        }
        const std::string_view value = parameter.substr(equals + 1);
        std::size_t digits = 0;
        while (digits < value.size() && is_digit(value[digits])) ++digits;
        if (digits == value.size() || value[digits] != '%') {
            if (digits > 0) return value.substr(0, digits);
            continue;
        }
        // A digit encoded: the rest is decoded into the storage.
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
        if (!storage.empty()) return storage;
    }
    return {};
}

}  // namespace accounting
