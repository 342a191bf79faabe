/*
 * Turns text into JSON string literals, makes nginx's \xHH escapes readable to a JSON parser, and
 * loads small JSON files whole. The writer takes its text one code point at a time and puts out
 * printable ASCII only. The escape decoder works on raw bytes instead and may leave invalid UTF-8
 * to its caller.
 */
#include "intake/json_string.hpp"

#include <cerrno>
#include <charconv>
#include <simdjson.h>

#include "intake/small_file.hpp"

namespace intake {
namespace {

// Decodes one UTF-8 sequence at `at`; a byte that starts no valid sequence
// stands for itself, so that nothing is ever lost from the text.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // The length test comes first, so that validation never reads past the text; validation then
    // refuses overlong forms and surrogates.
    if (length == 0 || at + length > text.size() ||
        !simdjson::validate_utf8(text.data() + at, static_cast<std::size_t>(length))) {
        ++at;
        return lead;
    }
    // The mask keeps the lead's payload bits: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29
    // gives U+00E9.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) value = (value << 6) | (byte(at + i) & 0x3F);
    at += length;
    return value;
}

// `unit` must fit 16 bits: four hex digits are written, highest first, and higher bits would be
// lost.
void append_unicode_escape(std::string& out, char32_t unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_code_point(text, at);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= 0x20 && c <= 0x7E) {
                    out += static_cast<char>(c);
                } else if (c > 0xFFFF) {
                    const char32_t v = c - 0x10000;
                    append_unicode_escape(out, 0xD800 + (v >> 10));
                    append_unicode_escape(out, 0xDC00 + (v & 0x3FF));
                } else {
                    append_unicode_escape(out, c);
                }
        }
    }
    out += '"';
}

bool decode_nginx_hex_escapes(std::string& out, std::string_view line) {
    if (line.find("\\x") == std::string_view::npos) return false;
    bool found = false;
    bool in_string = false;
    std::size_t copied = 0;  // `line` up to here is in `out`
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // An escaped quote never gets here, since the escape branch below steps over it.
        if (c == '"') {
            in_string = !in_string;
            continue;
        }
        if (c != '\\' || !in_string || i + 1 == line.size()) continue;
        unsigned byte = 0;
        const char* const digits = line.data() + i + 2;
        // Both digits must lie within the line and be hex; "\x4g" stops after one digit and is
        // copied unchanged.
        if (line[i + 1] != 'x' || i + 3 >= line.size() ||
            std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2) {
            ++i;  // a JSON escape: its second character is no quote that ends the string
            continue;
        }
        // `"a\x22b"` is copied up to the backslash, then gets `\"`, and the rest follows from
        // `copied`.
        out.append(line.substr(copied, i - copied));
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 0x20) {
            append_unicode_escape(out, byte);
        } else {
            // Written raw, so that neighbours such as \xC3\xA9 join into one UTF-8 character.
            out += static_cast<char>(byte);
        }
        i += 3;
        copied = i + 1;
        found = true;
    }
    if (found) out.append(line.substr(copied));
    return found;
}

bool read_json_file(const std::string& path, std::size_t limit, std::string_view too_large,
                    simdjson::dom::parser& parser, simdjson::dom::element& document, const JsonFileReport& report,
                    MaybeFailure& failure) {
    std::string content;
    if (const int error = read_all(path, limit, content); error != 0) {
        // `report` may return no failure, so only the false result tells the caller that
        // `document` is unset.
        failure = error == EFBIG ? report(0, std::string(too_large)) : report(error, {});
        return false;
    }
    if (const auto error = parser.parse(simdjson::padded_string(content)).get(document)) {
        failure = report(0, std::string("is not valid JSON: ") + simdjson::error_message(error));
        return false;
    }
    return true;
}

}  // namespace intake
