#include "intake/rotated_names.hpp"

#include <algorithm>

namespace intake {
namespace {

constexpr std::string_view KNOWN_COMPRESSION[] = {".gz", ".xz", ".zst", ".bz2"};
// What a `dateformat` may put between its specifiers and before the first.
constexpr std::string_view DATE_SEPARATORS = "-_.+:,@";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_separator(char c) { return DATE_SEPARATORS.find(c) != std::string_view::npos; }

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// A dot, a letter, then letters or digits: `.gz`, `.gzip`, `.log`.
bool is_word_suffix(std::string_view text) {
    return text.size() >= 2 && text[0] == '.' && is_letter(text[1]) &&
           std::all_of(text.begin() + 2, text.end(), [](char c) { return is_letter(c) || is_digit(c); });
}

// Where the last word suffix of `text` begins, or npos.
std::size_t last_word_suffix(std::string_view text) {
    const std::size_t dot = text.rfind('.');
    return dot != std::string_view::npos && dot > 0 && is_word_suffix(text.substr(dot)) ? dot
                                                                                       : std::string_view::npos;
}

// `.N`, a number of fewer than 8 digits (a longer one is a date: `.%Y%m%d`),
// or a dateformat's expansion: a separator first, a digit last, digit runs
// of at least two digits between separators.
struct Mark {
    bool valid = false;
    bool dated = false;
    std::string_view rank;
};
Mark mark_of(std::string_view text) {
    if (text.size() < 2 || !is_separator(text[0]) || !is_digit(text.back())) return {};
    if (text[0] == '.' && all_digits(text.substr(1)) && text.size() - 1 < 8) return {true, false, text.substr(1)};
    std::size_t run = 0;
    for (const char c : text) {
        if (is_digit(c)) {
            ++run;
        } else if (!is_separator(c) || (run == 1)) {
            return {};
        } else {
            run = 0;
        }
    }
    if (run < 2) return {};
    return {true, true, text};
}

// `rest` (what follows the log's stem) as a mark, then `extension`, then
// perhaps a compression suffix.
RotationSuffix suffix_after_stem(std::string_view rest, std::string_view extension) {
    const auto with_mark = [&](std::string_view marked) -> RotationSuffix {
        if (!marked.ends_with(extension)) return {};
        const Mark mark = mark_of(marked.substr(0, marked.size() - extension.size()));
        if (!mark.valid) return {};
        return {true, mark.dated, mark.rank, false, false};
    };
    if (RotationSuffix plain = with_mark(rest); plain.matches) return plain;
    const std::size_t cut = last_word_suffix(rest);
    if (cut == std::string_view::npos) return {};
    RotationSuffix found = with_mark(rest.substr(0, cut));
    if (!found.matches) return {};
    const std::string_view compression = rest.substr(cut);
    found.compressed = true;
    found.unknown_compression =
        std::find(std::begin(KNOWN_COMPRESSION), std::end(KNOWN_COMPRESSION), compression) == std::end(KNOWN_COMPRESSION);
    return found;
}

// Compares dates by their digit runs in order, each as a number.
bool date_earlier(std::string_view a, std::string_view b) {
    const auto next_run = [](std::string_view& text) {
        const std::size_t from = std::min(text.find_first_of("0123456789"), text.size());
        text.remove_prefix(from);
        const std::size_t to = std::min(text.find_first_not_of("0123456789"), text.size());
        std::string_view run = text.substr(0, to);
        text.remove_prefix(to);
        run.remove_prefix(std::min(run.find_first_not_of('0'), run.size()));
        return run;
    };
    while (!a.empty() || !b.empty()) {
        const std::string_view x = next_run(a), y = next_run(b);
        if (x.size() != y.size()) return x.size() < y.size();
        if (x != y) return x < y;
    }
    return false;
}

}  // namespace

RotationSuffix rotation_suffix(std::string_view name, std::string_view log_name) {
    if (log_name.empty() || name.size() <= log_name.size()) return {};
    // The log's whole name as the stem first; then, for `extension`, each
    // split of it at a dot into a stem and the extension kept at the end.
    if (name.starts_with(log_name)) {
        if (RotationSuffix found = suffix_after_stem(name.substr(log_name.size()), {}); found.matches) return found;
    }
    for (std::size_t dot = log_name.find('.', 1); dot != std::string_view::npos; dot = log_name.find('.', dot + 1)) {
        const std::string_view stem = log_name.substr(0, dot);
        if (!name.starts_with(stem)) continue;
        if (RotationSuffix found = suffix_after_stem(name.substr(stem.size()), log_name.substr(dot)); found.matches) {
            return found;
        }
    }
    return {};
}

bool looks_rotated(std::string_view name) {
    for (const std::string_view suffix : KNOWN_COMPRESSION) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
    }
    // A mark at the end, or before an extension.
    std::string_view rest = name;
    if (const std::size_t cut = last_word_suffix(rest); cut != std::string_view::npos) {
        rest = rest.substr(0, cut);
    }
    for (const std::string_view candidate : {name, rest}) {
        for (std::size_t at = 1; at < candidate.size(); ++at) {
            if (is_separator(candidate[at]) && mark_of(candidate.substr(at)).valid) return true;
        }
    }
    return false;
}

bool rotated_earlier(const RotationSuffix& a, const RotationSuffix& b) {
    if (a.dated != b.dated) return !a.dated;  // numbers were given before a switch to dates
    if (a.dated) return date_earlier(a.rank, b.rank);
    return date_earlier(b.rank, a.rank);  // a higher number is older
}

}  // namespace intake
