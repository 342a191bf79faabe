// The OrgStreamBandwidth console line.
#include <cstddef>
#include <string_view>

#include "accounting/accounting.hpp"

namespace accounting {
namespace {

// Quoted the way the console line shows keys; a quote or a backslash inside
// is escaped so that the line stays readable back.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '\'';
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c != '\'' && c != '\\' && byte >= 0x20 && byte != 0x7F) continue;
        out.append(text, plain_from, i - plain_from);
        plain_from = i + 1;
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        }
    }
    out.append(text, plain_from);
    out += '\'';
}

}  // namespace

std::string render_bandwidth(const std::vector<BandwidthPair>& pairs) {
    std::string out;
    append_bandwidth(out, pairs);
    return out;
}

void append_bandwidth(std::string& out, const std::vector<BandwidthPair>& pairs) {
    // Room for the plain text, so that megabytes are not copied as they
    // grow; names that need escapes may still grow it.
    std::size_t size = out.size() + 2;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i == 0 || pairs[i].user_id != pairs[i - 1].user_id) size += pairs[i].user_id.size() + 8;
        size += pairs[i].feed_name.size() + 32;
    }
    out.reserve(size);
    out += "{";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const bool new_user = i == 0 || pairs[i].user_id != pairs[i - 1].user_id;
        if (new_user) {
            if (i > 0) out += "}, ";
            append_quoted(out, pairs[i].user_id);
            out += ": {";
        } else {
            out += ", ";
        }
        append_quoted(out, pairs[i].feed_name);
        out += ": ";
        append_amount(out, mebibytes(pairs[i].bytes));
    }
    if (!pairs.empty()) out += "}";
    out += "}";
}

}  // namespace accounting
