#include "intake/rotation_plan.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "intake/rotated_names.hpp"
#include "intake/small_file.hpp"

namespace intake {
namespace {

// nginx writes into a renamed log until it has reopened its log, which takes
// moments after logrotate's signal; a rotated file untouched for longer than
// this before a read to its end is finished.
constexpr std::int64_t WRITTEN_MOMENTS_AGO_S = 60;

struct Candidate {
    ListedFile file;
    std::optional<FileHead> head;  // once looked at
    bool claimed = false;          // an entry's file, or the log's
};

// One plan being made: what every pass reads and adds to.
struct Planning {
    const std::string& log_path;
    const std::vector<FilePosition>& known;
    const ReadHead& head_of;
    RotationPlan plan;
    std::vector<bool> found;  // per entry: its file was found
    std::vector<Candidate> candidates;
};

std::string directory_prefix(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string file_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const FileHead& look(const Planning& planning, Candidate& candidate) {
    if (!candidate.head) candidate.head = planning.head_of(candidate.file);
    return *candidate.head;
}

// The entry was last read under the log's name or one of its rotations' in
// its directory: a file of this log, not of another one read by argument.
bool belongs_to_log(const FilePosition& entry, const std::string& log_path) {
    if (entry.path == log_path) return true;
    const std::string prefix = directory_prefix(log_path);
    if (!entry.path.starts_with(prefix)) return false;
    const std::string_view name = std::string_view(entry.path).substr(prefix.size());
    return name.find('/') == std::string_view::npos && rotation_suffix(name, file_name(log_path)).matches;
}

std::string missing_warning(const FilePosition& entry, const std::string& log_path) {
    const std::string directory = directory_prefix(log_path).empty() ? "." : directory_prefix(log_path);
    return "The log file '" + entry.path + "' (device " + std::to_string(entry.device) + ", inode " +
           std::to_string(entry.inode) + "), last read at " + entry.read_at + ", is no longer in '" + directory +
           "' under a name that logrotate gives it: lines written into it after " + entry.read_at +
           " may not be counted. If it was moved or compressed under another name, run the job on it "
           "(README: \"Compressed logs and catching up after missed runs\").";
}

std::int64_t entry_read_s(const FilePosition& entry) { return read_at_seconds(entry.read_at).value_or(0); }

// The log: its inode's entry when the head agrees, else an entry whose head
// it holds (a compressed or copied file run by argument).
void find_log_entry(Planning& planning, const LogDirectory& directory) {
    if (!directory.log) return;
    const std::vector<FilePosition>& known = planning.known;
    const FileHead head = planning.head_of(*directory.log);
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < known.size() && !chosen; ++i) {
        if (same_inode(known[i], directory.log->facts) &&
            (!head.readable || compare_head(known[i], head.prefix) != HeadVerdict::different)) {
            chosen = i;
        }
    }
    for (std::size_t i = 0; i < known.size() && !chosen && head.readable; ++i) {
        if (compare_head(known[i], head.prefix) == HeadVerdict::same) chosen = i;
    }
    if (chosen) {
        planning.plan.log_expected = known[*chosen];
        planning.found[*chosen] = true;
    }
}

// The entry's file is `candidate`: read on from the entry when it was
// written since, else, when it can no longer grow, marked finished.
void claim(Planning& planning, std::size_t i, Candidate& candidate, std::int64_t now_s) {
    planning.found[i] = true;
    candidate.claimed = true;
    FilePosition& entry = planning.plan.known[i];
    const FileFacts& facts = candidate.file.facts;
    if (facts.modified_s >= entry_read_s(entry)) {
        planning.plan.before_log.push_back({candidate.file.path, facts, entry});
    } else if (entry.live &&
               !may_grow(false, planning.log_path, candidate.head && candidate.head->compressed, facts.modified_s,
                         now_s)) {
        // Untouched since its read, and long enough, or compressed: finished.
        entry.live = false;
        planning.plan.changed = true;
    }
}

// Every other entry, newest first: its inode (fast), else, for a file that
// may have grown after its read, a rotation written since that holds its
// head (compressed or copied).
void follow_entries(Planning& planning, std::int64_t now_s) {
    const std::vector<FilePosition>& known = planning.known;
    for (std::size_t i = 0; i < known.size(); ++i) {
        if (planning.found[i]) continue;
        const FilePosition& entry = known[i];
        for (Candidate& candidate : planning.candidates) {
            if (candidate.claimed || !same_inode(entry, candidate.file.facts)) continue;
            // Untouched since the read: no need to open it (yesterday's .gz).
            if (candidate.file.facts.modified_s < entry_read_s(entry) ||
                (look(planning, candidate).readable &&
                 compare_head(entry, candidate.head->prefix) != HeadVerdict::different)) {
                claim(planning, i, candidate, now_s);
            }
            break;
        }
        if (planning.found[i] || !entry.live || entry.head_bytes == 0) continue;
        // A copy made since the read: logrotate's compression gives the copy
        // the file's modification time, so only the change time tells.
        for (Candidate& candidate : planning.candidates) {
            const FileFacts& facts = candidate.file.facts;
            if (candidate.claimed || std::max(facts.modified_s, facts.changed_s) < entry_read_s(entry)) continue;
            if (look(planning, candidate).readable && compare_head(entry, candidate.head->prefix) == HeadVerdict::same) {
                claim(planning, i, candidate, now_s);
                break;
            }
        }
    }
}

// Rotations no run has read, written since the last run (the days rotated
// twice between runs); a copy of a remembered file is not one.
void add_unread_rotations(Planning& planning) {
    std::int64_t last_run_s = 0;
    for (const FilePosition& entry : planning.known) last_run_s = std::max(last_run_s, entry_read_s(entry));
    for (Candidate& candidate : planning.candidates) {
        const FileFacts& facts = candidate.file.facts;
        if (candidate.claimed || facts.modified_s < last_run_s || facts.size == 0) continue;
        const FileHead& head = look(planning, candidate);
        if (!head.readable) {
            if (!head.error.empty()) {
                planning.plan.warnings.push_back(unreadable_rotation(candidate.file.path, head.error));
                ++planning.plan.missing;
            }
            continue;
        }
        const bool copy = std::any_of(planning.known.begin(), planning.known.end(), [&](const FilePosition& entry) {
            return compare_head(entry, head.prefix) == HeadVerdict::same;
        });
        if (!copy) planning.plan.before_log.push_back({candidate.file.path, facts, std::nullopt});
    }
}

// A file of this log that may hold lines no run read and is nowhere to be
// found: said once.
void warn_missing(Planning& planning) {
    for (std::size_t i = 0; i < planning.known.size(); ++i) {
        FilePosition& entry = planning.plan.known[i];
        if (planning.found[i] || !entry.live || !belongs_to_log(entry, planning.log_path)) continue;
        planning.plan.warnings.push_back(missing_warning(entry, planning.log_path));
        ++planning.plan.missing;
        entry.live = false;
        planning.plan.changed = true;
    }
}

// Oldest first: by modification time, a file's last write; among equal times
// by the name, a higher number or an earlier date being older.
void order_oldest_first(std::vector<PlannedRead>& reads, const std::string& log_path) {
    const std::string log_name = file_name(log_path);
    std::stable_sort(reads.begin(), reads.end(), [&](const PlannedRead& a, const PlannedRead& b) {
        if (a.facts.modified_s != b.facts.modified_s) return a.facts.modified_s < b.facts.modified_s;
        return rotated_earlier(rotation_suffix(file_name(a.path), log_name),
                               rotation_suffix(file_name(b.path), log_name));
    });
}

}  // namespace

bool may_grow(bool at_log_path, const std::string& log_path, bool compressed, std::int64_t modified_s,
              std::int64_t now_s) {
    if (compressed) return false;
    if (at_log_path) return !looks_rotated(file_name(log_path));
    return modified_s + WRITTEN_MOMENTS_AGO_S > now_s;
}

std::string unreadable_rotation(const std::string& path, const std::string& error) {
    return "The rotated log '" + path + "' cannot be read, so its lines are not counted by this run: " + error;
}

std::optional<std::int64_t> read_at_seconds(const std::string& read_at) {
    std::tm utc{};
    char zone = 0;
    int consumed = 0;
    if (std::sscanf(read_at.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                    &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &zone, &consumed) != 7 ||
        zone != 'Z' || static_cast<std::size_t>(consumed) != read_at.size()) {
        return std::nullopt;
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&utc));
}

// The rotations of the log in its directory: regular files only, each name
// looked at (readdir's inode numbers are not always stat's, as on overlay
// file systems).
LogDirectory list_log_directory(const std::string& log_path) {
    LogDirectory found;
    if (FileFacts facts; facts_of_path(log_path, facts, true) && facts.regular) found.log = ListedFile{log_path, facts};
    const std::string prefix = directory_prefix(log_path);
    const std::string log_name = file_name(log_path);
    const DirectoryListing directory = open_directory(prefix.empty() ? "." : prefix);
    if (!directory) return found;
    while (const dirent* item = ::readdir(directory.get())) {
        if (!rotation_suffix(item->d_name, log_name).matches) continue;
        ListedFile file{prefix + item->d_name, {}};
        if (facts_of_path(file.path, file.facts) && file.facts.regular) found.rotations.push_back(std::move(file));
    }
    return found;
}

FileHead read_head(const ListedFile& file) {
    FileHead head;
    head.readable = read_file_prefix(file.path, file.facts, head.prefix, head.compressed, head.error);
    return head;
}

RotationPlan plan_rotations(const std::string& log_path, const std::vector<FilePosition>& known,
                            const LogDirectory& directory, std::int64_t now_s, const ReadHead& head_of) {
    Planning planning{log_path, known, head_of, {}, std::vector<bool>(known.size(), false), {}};
    planning.plan.known = known;
    if (known.empty()) return planning.plan;  // a first run reads the log alone, as it always has
    for (const ListedFile& file : directory.rotations) planning.candidates.push_back({file, std::nullopt, false});
    find_log_entry(planning, directory);
    follow_entries(planning, now_s);
    add_unread_rotations(planning);
    warn_missing(planning);
    order_oldest_first(planning.plan.before_log, log_path);
    return std::move(planning.plan);
}

}  // namespace intake
