#include "accounting/accounting.hpp"

#include <algorithm>
#include <charconv>

namespace accounting {
namespace {

constexpr std::string_view STORED_SUFFIX = ".stream";
constexpr unsigned MEBIBYTE_SHIFT = 20;

// Quoted the way the console line shows keys; a quote or a backslash inside
// is escaped so that the line stays readable back.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '\'';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '\'';
}

// Shortest text that reads back as the same double, never in exponent form,
// always with a digit after the point.
void append_amount(std::string& out, double amount) {
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, amount, std::chars_format::fixed);
    out.append(text, result.ptr);
    if (std::string_view(text, result.ptr - text).find('.') == std::string_view::npos) out += ".0";
}

}  // namespace

void add_request(OrgStreamBandwidth& sums, const SegmentAttributes& attributes) {
    const std::uint64_t position = sums.next_position++;
    if (attributes.feed_name.empty() || attributes.user_id.empty()) return;
    sums.key.assign(attributes.user_id);
    sums.key += '/';  // cannot occur in a user id (digits) nor in a feed name
    sums.key += attributes.feed_name;
    PairTotal& total = sums.totals[sums.key];
    total.bytes += attributes.bytes;
    total.latest = position;
}

std::vector<BandwidthPair> ordered_pairs(const OrgStreamBandwidth& sums) {
    struct Entry {
        const std::string* key;
        const PairTotal* total;
        std::uint64_t user_latest;
    };
    std::unordered_map<std::string_view, std::uint64_t> user_latest;
    for (const auto& [key, total] : sums.totals) {
        const std::string_view user = std::string_view(key).substr(0, key.find('/'));
        std::uint64_t& latest = user_latest[user];
        latest = std::max(latest, total.latest);
    }
    std::vector<Entry> entries;
    entries.reserve(sums.totals.size());
    for (const auto& [key, total] : sums.totals) {
        entries.push_back({&key, &total, user_latest[std::string_view(key).substr(0, key.find('/'))]});
    }
    // Positions are unique per record, so users never tie and stay grouped.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.user_latest != b.user_latest) return a.user_latest > b.user_latest;
        return a.total->latest > b.total->latest;
    });
    std::vector<BandwidthPair> pairs;
    pairs.reserve(entries.size());
    for (const Entry& entry : entries) {
        const std::size_t slash = entry.key->find('/');
        pairs.push_back({entry.key->substr(0, slash),
                         entry.key->substr(slash + 1) + std::string(STORED_SUFFIX), entry.total->bytes});
    }
    return pairs;
}

double mebibytes(ByteCount bytes) {
    return static_cast<double>(bytes) / static_cast<double>(1u << MEBIBYTE_SHIFT);
}

double round_to_five_decimals(ByteCount bytes) {
    // bytes / 2^20 * 10^5 = quotient + remainder / 2^20, all in integers.
    const ByteCount scaled = bytes * 100000u;
    ByteCount quotient = scaled >> MEBIBYTE_SHIFT;
    const ByteCount remainder = scaled & ((ByteCount{1} << MEBIBYTE_SHIFT) - 1);
    const ByteCount half = ByteCount{1} << (MEBIBYTE_SHIFT - 1);
    if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
    // One correctly rounded division gives the double nearest to the decimal.
    return static_cast<double>(quotient) / 100000.0;
}

std::string render_bandwidth(const std::vector<BandwidthPair>& pairs) {
    std::string out = "{";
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
    return out;
}

}  // namespace accounting
