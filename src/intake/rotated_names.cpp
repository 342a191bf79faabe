/*
 * Decides from text alone whether a file name is a rotation of a log, and which of two rotations
 * is older. A compression suffix is cut off first, then the remainder is parsed as a number or
 * date. The resulting rank is a view into the caller's name, so that string must outlive the
 * result.
 */
#include "intake/rotated_names.hpp"

#include <algorithm>

namespace intake {
namespace {

constexpr std::string_view COMPRESSION_SUFFIXES[] = {".gz", ".xz", ".zst", ".bz2"};

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name without a compression suffix; `compressed` says whether it had one.
std::string_view without_compression(std::string_view name, bool& compressed) {
    for (const std::string_view suffix : COMPRESSION_SUFFIXES) {
        // The strict size test leaves a name that is nothing but a suffix, such as `.gz`, whole.
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            compressed = true;
            return name.substr(0, name.size() - suffix.size());
        }
    }
    compressed = false;
    return name;
}

// `.N` or `-DATE` alone.
RotationSuffix bare_suffix(std::string_view suffix) {
    RotationSuffix found;
    if (suffix.size() < 2) return found;
    const std::string_view digits = suffix.substr(1);
    if (!all_digits(digits)) return found;
    if (suffix[0] == '.') {
        found.matches = true;
    } else if (suffix[0] == '-' && digits.size() >= 8 && digits.size() <= 14) {
        found.matches = true;
        found.dated = true;
    }
    // Set even when nothing matched, as for `-2024`; rotation_suffix then returns an empty result
    // instead.
    found.rank = digits;
    return found;
}

}  // namespace

RotationSuffix rotation_suffix(std::string_view name, std::string_view log_name) {
    if (log_name.empty() || name.size() <= log_name.size() || !name.starts_with(log_name)) return {};
    bool compressed = false;
    const std::string_view rest = without_compression(name.substr(log_name.size()), compressed);
    RotationSuffix found = bare_suffix(rest);
    found.compressed = found.matches && compressed;
    if (!found.matches) return {};
    return found;
}

bool looks_rotated(std::string_view name) {
    bool compressed = false;
    const std::string_view rest = without_compression(name, compressed);
    if (compressed) return true;
    // `access.log-20240101` is cut at the `-` and matches; `access.log` yields `.log`, which has
    // no digits.
    const std::size_t cut = rest.find_last_of(".-");
    return cut != std::string_view::npos && cut > 0 && bare_suffix(rest.substr(cut)).matches;
}

bool rotated_earlier(const RotationSuffix& a, const RotationSuffix& b) {
    if (a.dated != b.dated) return !a.dated;  // numbers were given before a switch to dates
    const auto numeric_less = [](std::string_view x, std::string_view y) {
        // Without leading zeros, the shorter text is the smaller number, so nothing is converted
        // and no length can overflow: `09` becomes `9`, below `10`.
        x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
        y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    };
    // Numbers compare swapped, as `.2` is older than `.1`; equal ranks give false, as sorting
    // requires.
    return a.dated ? numeric_less(a.rank, b.rank) : numeric_less(b.rank, a.rank);
}

}  // namespace intake
