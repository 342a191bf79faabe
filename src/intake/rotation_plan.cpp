#include "intake/rotation_plan.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "intake/rotated_names.hpp"
#include "intake/rotation_places.hpp"
#include "intake/small_file.hpp"

namespace intake {
namespace {

// nginx writes into a renamed log until it has reopened its log, which takes
// moments after logrotate's signal; a rotated file untouched for longer than
// this before a read to its end is finished.
constexpr std::int64_t WRITTEN_MOMENTS_AGO_S = 60;

struct Candidate {
    std::string path;
    FileFacts facts;
    bool looked = false;   // its first bytes were read
    bool readable = false;
    bool compressed = false;
    std::string prefix;
    std::string error;
    bool claimed = false;  // an entry's file, or the log's
};

bool look(Candidate& candidate);

// The rotations of the log in its places: regular files only, each name
// looked at (readdir's inode numbers are not always stat's, as on overlay
// file systems). A name with a compression suffix of no known compressor is
// a rotation only if its bytes are compressed.
std::vector<Candidate> list_rotations(const RotationPlaces& places) {
    std::vector<Candidate> found;
    for (const std::string& prefix : places.directories) {
        const DirectoryListing directory = open_directory(prefix.empty() ? "." : prefix);
        if (!directory) continue;
        while (const dirent* item = ::readdir(directory.get())) {
            const RotationSuffix suffix = rotation_suffix(item->d_name, places.log_name);
            if (!suffix.matches) continue;
            Candidate candidate;
            candidate.path = prefix + item->d_name;
            if (!facts_of_path(candidate.path, candidate.facts) || !candidate.facts.regular) continue;
            if (suffix.unknown_compression && look(candidate) && !candidate.compressed) continue;
            found.push_back(std::move(candidate));
        }
    }
    return found;
}

bool look(Candidate& candidate) {
    if (!candidate.looked) {
        candidate.looked = true;
        candidate.readable =
            read_file_prefix(candidate.path, candidate.facts, candidate.prefix, candidate.compressed, candidate.error);
    }
    return candidate.readable;
}

// The entry was last read under the log's name or one of its rotations' in
// its places: a file of this log, not of another one read by argument.
bool belongs_to_log(const FilePosition& entry, const std::string& log_path, const RotationPlaces& places) {
    if (entry.path == log_path || entry.path == places.directories.front() + places.log_name) return true;
    const std::string prefix = directory_prefix(entry.path);
    return std::find(places.directories.begin(), places.directories.end(), prefix) != places.directories.end() &&
           rotation_suffix(file_name(entry.path), places.log_name).matches;
}

std::string missing_warning(const FilePosition& entry, const RotationPlaces& places) {
    std::string directories;
    for (const std::string& directory : places.directories) {
        directories += (directories.empty() ? "'" : " or '") + (directory.empty() ? "." : directory) + "'";
    }
    return "The log file '" + entry.path + "' (device " + std::to_string(entry.device) + ", inode " +
           std::to_string(entry.inode) + "), last read at " + entry.read_at + ", is no longer in " + directories +
           " under a name that logrotate gives it: lines written into it after " + entry.read_at +
           " may not be counted. If it was moved or compressed under another name, run the job on it "
           "(README: \"Compressed logs and catching up after missed runs\").";
}

std::int64_t entry_read_s(const FilePosition& entry) { return read_at_seconds(entry.read_at).value_or(0); }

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

RotationPlan plan_rotations(const std::string& log_path, const std::string& rotations_directory,
                            const std::vector<FilePosition>& known, std::int64_t now_s) {
    RotationPlan plan;
    plan.known = known;
    if (known.empty()) return plan;  // a first run reads the log alone, as it always has
    std::vector<bool> found(known.size(), false);

    // The log: its inode's entry when the head agrees, else an entry whose
    // head it holds (a compressed or copied file run by argument).
    FileFacts log_facts;
    if (facts_of_path(log_path, log_facts, true) && log_facts.regular) {
        std::string prefix, error;
        bool compressed = false;
        const bool readable = read_file_prefix(log_path, log_facts, prefix, compressed, error);
        std::optional<std::size_t> chosen;
        for (std::size_t i = 0; i < known.size() && !chosen; ++i) {
            if (same_inode(known[i], log_facts) &&
                (!readable || compare_head(known[i], prefix) != HeadVerdict::different)) {
                chosen = i;
            }
        }
        for (std::size_t i = 0; i < known.size() && !chosen && readable; ++i) {
            if (holds_entry(log_path, log_facts, prefix, known[i])) chosen = i;
        }
        if (chosen) {
            plan.log_expected = known[*chosen];
            found[*chosen] = true;
        }
    }

    const RotationPlaces places = rotation_places(log_path, rotations_directory);
    std::vector<Candidate> candidates = list_rotations(places);
    std::int64_t last_run_s = 0;
    for (const FilePosition& entry : known) last_run_s = std::max(last_run_s, entry_read_s(entry));

    // Every other entry, newest first: its inode (fast), else, for a file
    // that may have grown after its read, a rotation written since that
    // holds its head (compressed or copied).
    const auto claim = [&](std::size_t i, Candidate& candidate) {
        found[i] = true;
        candidate.claimed = true;
        FilePosition& entry = plan.known[i];
        if (candidate.facts.modified_s >= entry_read_s(entry)) {
            plan.before_log.push_back({candidate.path, candidate.facts, entry});
        } else if (entry.live && !may_grow(false, log_path, candidate.looked && candidate.compressed,
                                           candidate.facts.modified_s, now_s)) {
            // Untouched since its read, and long enough, or compressed: finished.
            entry.live = false;
            plan.changed = true;
        }
    };
    for (std::size_t i = 0; i < known.size(); ++i) {
        if (found[i]) continue;
        const FilePosition& entry = known[i];
        for (Candidate& candidate : candidates) {
            if (candidate.claimed || !same_inode(entry, candidate.facts)) continue;
            // Untouched since the read: no need to open it (yesterday's .gz).
            if (candidate.facts.modified_s < entry_read_s(entry) ||
                (look(candidate) && compare_head(entry, candidate.prefix) != HeadVerdict::different)) {
                claim(i, candidate);
            }
            break;
        }
        if (found[i] || !entry.live || entry.head_bytes == 0) continue;
        // A copy made since the read: logrotate's compression gives the copy
        // the file's modification time, so only the change time tells.
        for (Candidate& candidate : candidates) {
            if (candidate.claimed ||
                std::max(candidate.facts.modified_s, candidate.facts.changed_s) < entry_read_s(entry)) {
                continue;
            }
            if (look(candidate) && holds_entry(candidate.path, candidate.facts, candidate.prefix, entry)) {
                claim(i, candidate);
                break;
            }
        }
    }

    // Rotations no run has read, written since the last run (the days
    // rotated twice between runs); a copy of a remembered file is not one.
    for (Candidate& candidate : candidates) {
        if (candidate.claimed || candidate.facts.modified_s < last_run_s || candidate.facts.size == 0) continue;
        if (!look(candidate)) {
            if (!candidate.error.empty()) {
                plan.warnings.push_back(unreadable_rotation(candidate.path, candidate.error));
                ++plan.missing;
            }
            continue;
        }
        const bool copy = std::any_of(known.begin(), known.end(), [&](const FilePosition& entry) {
            return holds_entry(candidate.path, candidate.facts, candidate.prefix, entry);
        });
        if (!copy) plan.before_log.push_back({candidate.path, candidate.facts, std::nullopt});
    }

    for (std::size_t i = 0; i < known.size(); ++i) {
        FilePosition& entry = plan.known[i];
        if (found[i] || !entry.live || !belongs_to_log(entry, log_path, places)) continue;
        plan.warnings.push_back(missing_warning(entry, places));
        ++plan.missing;
        entry.live = false;  // said once
        plan.changed = true;
    }

    // Oldest first: by modification time, a file's last write; among equal
    // times by the name, a higher number or an earlier date being older.
    std::stable_sort(plan.before_log.begin(), plan.before_log.end(), [&](const PlannedRead& a, const PlannedRead& b) {
        if (a.facts.modified_s != b.facts.modified_s) return a.facts.modified_s < b.facts.modified_s;
        return rotated_earlier(rotation_suffix(file_name(a.path), places.log_name),
                               rotation_suffix(file_name(b.path), places.log_name));
    });
    return plan;
}

}  // namespace intake
