#include "intake/rotation_plan.hpp"

#include <dirent.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <ctime>

#include "intake/rotated_names.hpp"
#include "intake/small_file.hpp"

namespace intake {
namespace {

// nginx writes into a renamed log until it has reopened its log, which takes
// moments after logrotate's signal; a rotated file untouched for longer than
// this is finished. That only decides whether its loss is worth a WARNING:
// a finished file found again is still read on when it has grown.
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
    const RotationPlaces& places;
    const ReadClock& clock;
    const ReadHead& head_of;
    const HoldsLastLine& holds;
    RotationPlan plan;
    std::vector<bool> found;  // per entry: its file was found
    std::vector<Candidate> candidates;
    // The run before kept what it found unread in this directory: a file
    // none of the entries is was not there then.
    bool watched = false;
    std::vector<FilePosition> found_unread;  // entries to add for files found and not read
    std::vector<std::size_t> emptied;         // entries of the log, found empty at their inode
    std::optional<ListedFile> log;            // the log as listed, and its first bytes
    FileHead log_head;
};

const FileHead& look(const Planning& planning, Candidate& candidate) {
    if (!candidate.head) candidate.head = planning.head_of(candidate.file);
    return *candidate.head;
}

// The file is the entry's, or a copy of it: the same head, and the entry's
// last line at its position.
bool holds(const Planning& planning, Candidate& candidate, const FilePosition& entry) {
    const FileHead& head = look(planning, candidate);
    return head.readable && compare_head(entry, head.prefix) == HeadVerdict::same &&
           planning.holds(candidate.file, head, entry);
}

bool belongs_to_log(const Planning& planning, const FilePosition& entry) {
    return intake::belongs_to_log(entry.path, planning.log_path, planning.places);
}

std::string missing_warning(const FilePosition& entry, const RotationPlaces& places) {
    std::string directories;
    for (const std::string& directory : places.directories) {
        directories += (directories.empty() ? "'" : " or '") + (directory.empty() ? "." : directory) + "'";
    }
    return "The log file '" + entry.path + "' (device " + std::to_string(entry.device) + ", inode " +
           std::to_string(entry.inode) + "), last " + (entry.pending ? "found unread" : "read") + " at " +
           entry.read_at + ", is no longer in " + directories +
           " under a name that logrotate gives it: lines written into it after " + entry.read_at +
           " may not be counted. If it was moved or compressed under another name, run the job on it "
           "(README: \"Compressed logs and catching up after missed runs\").";
}

std::int64_t entry_read_s(const FilePosition& entry) { return read_at_seconds(entry.read_at).value_or(0); }

bool settled(const FilePosition& entry) { return entry.unread && !entry.pending; }

// An entry for a file found and not read.
FilePosition found_unread(const Planning& planning, const Candidate& candidate, bool pending) {
    FilePosition entry;
    const FileFacts& facts = candidate.file.facts;
    entry.device = facts.device;
    entry.inode = facts.inode;
    entry.birth_ns = facts.birth_ns;
    entry.file_bytes = facts.size;
    entry.path = candidate.file.path;
    entry.read_at = planning.clock.read_at;
    entry.unread = true;
    entry.pending = pending;
    // No head, even when an earlier pass read one: a head stands for bytes
    // a run has read (it lies within the offset), and an entry at offset 0
    // with one would make the positions file unreadable to the next run.
    return entry;
}

// One WARNING when the clock is behind the last run or the checkpoint: a
// step back, or a clock that ran fast before. Nothing below depends on it.
void say_clock_behind(Planning& planning) {
    const FilePosition* last = nullptr;
    for (const FilePosition& entry : planning.known) {
        if (!last || entry_read_s(entry) > entry_read_s(*last)) last = &entry;
    }
    const ReadClock& clock = planning.clock;
    std::string behind;
    if (last && clock.now_s < entry_read_s(*last)) {
        behind = "the last run (" + last->read_at + ")";
    } else if (clock.checkpoint_s && clock.now_s < *clock.checkpoint_s) {
        behind = "the checkpoint (" + clock.checkpoint + ")";
    } else {
        return;
    }
    planning.plan.warnings.push_back("The system clock (" + clock.read_at + ") is behind " + behind +
                                     ": it was set back, or ran ahead before. Files are still read on from where "
                                     "earlier runs stopped, whatever their times.");
}

// The log: its inode's entry when the head agrees, else an entry whose head
// it holds (a compressed or copied file run by argument). A file found
// unread before has no position to go on from.
void find_log_entry(Planning& planning, const LogDirectory& directory) {
    if (!directory.log) return;
    const std::vector<FilePosition>& known = planning.known;
    const FileHead head = planning.head_of(*directory.log);
    planning.log = directory.log;
    planning.log_head = head;
    std::optional<std::size_t> chosen;
    bool inode_known = false;
    for (std::size_t i = 0; i < known.size() && !chosen; ++i) {
        if (!same_inode(known[i], directory.log->facts)) continue;
        inode_known = true;
        if (!head.readable || compare_head(known[i], head.prefix) != HeadVerdict::different) chosen = i;
    }
    for (std::size_t i = 0; i < known.size() && !chosen && head.readable; ++i) {
        if (compare_head(known[i], head.prefix) == HeadVerdict::same && planning.holds(*directory.log, head, known[i])) {
            chosen = i;
        }
    }
    if (chosen) {
        planning.found[*chosen] = true;
        if (!settled(known[*chosen])) planning.plan.log_expected = known[*chosen];
    }
    planning.plan.log_unread = planning.watched && !chosen && !inode_known;
    // Empty at a remembered inode: truncated in place (copytruncate), the
    // copy perhaps not yet listed. The entry is no file gone: it stays for
    // the copy, read on from it by this run or the next.
    if (!chosen && inode_known && directory.log->facts.size == 0) {
        for (std::size_t i = 0; i < known.size(); ++i) {
            if (same_inode(known[i], directory.log->facts)) planning.emptied.push_back(i);
        }
    }
}

// A remembered file of the size it had when read holds nothing new; when it
// can no longer grow, it is marked finished.
void unchanged(Planning& planning, std::size_t i, const Candidate& candidate) {
    FilePosition& entry = planning.plan.known[i];
    const FileFacts& facts = candidate.file.facts;
    if (entry.live && !may_grow(false, planning.log_path, candidate.head && candidate.head->compressed,
                                facts.modified_s, planning.clock.now_s)) {
        entry.live = false;
        planning.plan.changed = true;
    }
}

// Of the entries with a head read further than `from`, the one read
// furthest that `fits`.
template <class Fits>
std::optional<std::size_t> furthest_entry(const Planning& planning, std::uint64_t from, Fits fits) {
    const std::vector<FilePosition>& known = planning.known;
    std::optional<std::size_t> furthest;
    for (std::size_t j = 0; j < known.size(); ++j) {
        const FilePosition& other = known[j];
        if (other.unread || other.head_bytes == 0 || other.offset <= (furthest ? known[*furthest].offset : from)) {
            continue;
        }
        if (fits(other)) furthest = j;
    }
    return furthest;
}

// The entry is the log's as a run read it, and the log has been truncated
// in place since: still at its inode, but shorter or beginning otherwise.
bool truncated_in_place(const Planning& planning, const FilePosition& entry) {
    if (!planning.log || !same_inode(entry, planning.log->facts)) return false;
    return planning.log->facts.size < entry.offset ||
           (planning.log_head.readable && compare_head(entry, planning.log_head.prefix) == HeadVerdict::different);
}

// The log's entry, the log truncated in place since, and the file beginning
// as that text did but read less far (`from`): copytruncate's copy, which
// may end before where the log was read to (a run read the log between the
// copy and the truncation). Its text is then found, and no file gone. Only
// there: elsewhere a file that merely begins as another did is another file.
void find_billed_to(Planning& planning, Candidate& candidate, std::uint64_t from, PlannedRead& read) {
    const FileHead& head = look(planning, candidate);
    if (!head.readable) return;
    const std::optional<std::size_t> furthest = furthest_entry(planning, from, [&](const FilePosition& other) {
        return compare_head(other, head.prefix) == HeadVerdict::same && truncated_in_place(planning, other);
    });
    if (!furthest) return;
    planning.found[*furthest] = true;
    read.billed_to = planning.known[*furthest];
}

// The entry's file is `candidate`: what of it to read.
void claim(Planning& planning, std::size_t i, Candidate& candidate) {
    planning.found[i] = true;
    candidate.claimed = true;
    const FilePosition& entry = planning.known[i];
    PlannedRead read{candidate.file.path, candidate.file.facts, std::nullopt, {}, false, std::nullopt};
    if (entry.pending) {
        read.unread = true;  // its lines were never billed, whatever the checkpoint says now
    } else if (!entry.unread) {
        // One text can have several entries: a run that comes while
        // copytruncate is copying reads the copy's first lines and the log
        // on beyond them; once the copy is whole, its own entry stands
        // before lines the log's read billed. It goes on from the furthest.
        const std::size_t furthest =
            furthest_entry(planning, entry.offset, [&](const FilePosition& other) {
                return holds(planning, candidate, other);
            }).value_or(i);
        planning.found[furthest] = true;
        read.expected = planning.known[furthest];
        find_billed_to(planning, candidate, read.expected->offset, read);
    }
    planning.plan.before_log.push_back(std::move(read));
}

// Every entry's inode among the rotations. A file of the size it had when
// read (or found) is not opened; one that changed is read on, however its
// times look: a clock set back makes a file written since look older.
void match_inodes(Planning& planning) {
    const std::vector<FilePosition>& known = planning.known;
    for (std::size_t i = 0; i < known.size(); ++i) {
        if (planning.found[i]) continue;
        const FilePosition& entry = known[i];
        for (Candidate& candidate : planning.candidates) {
            if (candidate.claimed || !same_inode(entry, candidate.file.facts)) continue;
            const std::uint64_t size_then = entry.file_bytes != 0 || entry.unread ? entry.file_bytes : entry.offset;
            if (!entry.pending && candidate.file.facts.size == size_then) {
                planning.found[i] = true;
                candidate.claimed = true;
                unchanged(planning, i, candidate);
            } else if (entry.unread || !look(planning, candidate).readable ||
                       compare_head(entry, candidate.head->prefix) != HeadVerdict::different) {
                // A file found unread before that changed since is read
                // from its start, with the time window.
                claim(planning, i, candidate);
            }
            break;  // another first line: the inode was given to a new file
        }
    }
}

// An earlier release kept no list of the files it found: the first run
// after it takes a rotation untouched since that release's last run as one
// found then. The only time a file's times decide, and only once.
void take_earlier_past(Planning& planning) {
    if (planning.watched) return;
    std::int64_t last_run_s = 0;
    for (const FilePosition& entry : planning.known) last_run_s = std::max(last_run_s, entry_read_s(entry));
    for (Candidate& candidate : planning.candidates) {
        const FileFacts& facts = candidate.file.facts;
        if (candidate.claimed || std::max(facts.modified_s, facts.changed_s) >= last_run_s) continue;
        candidate.claimed = true;
        planning.found_unread.push_back(found_unread(planning, candidate, false));
    }
}

// An entry whose inode is gone may live on in a copy (compression, or
// copytruncate's copy): a rotation no entry is, holding its head. Its read
// goes on from the entry, which also tells whether it holds more.
void match_copies(Planning& planning) {
    const std::vector<FilePosition>& known = planning.known;
    for (std::size_t i = 0; i < known.size(); ++i) {
        if (planning.found[i] || known[i].head_bytes == 0 || settled(known[i])) continue;
        for (Candidate& candidate : planning.candidates) {
            if (candidate.claimed) continue;
            if (holds(planning, candidate, known[i])) {
                claim(planning, i, candidate);
                break;
            }
        }
    }
}

// The plain file a compressed rotation is made from (`access.log.1` for
// `access.log.1.gz`), when it is listed.
bool plain_one_listed(const Planning& planning, const Candidate& candidate) {
    const std::string& path = candidate.file.path;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= directory_prefix(path).size()) return false;
    const std::string plain = path.substr(0, dot);
    return std::any_of(planning.candidates.begin(), planning.candidates.end(),
                       [&](const Candidate& other) { return other.file.path == plain; });
}

// Whether a file begins as a remembered one does: a copy still being
// written (copytruncate's, mid-copy) holds a remembered head but not yet the
// last line read.
bool begins_as_remembered(const Planning& planning, std::string_view prefix) {
    return std::any_of(planning.known.begin(), planning.known.end(), [&](const FilePosition& entry) {
        return compare_head(entry, prefix) == HeadVerdict::same;
    });
}

// Rotations that are no entry's file, nor a copy of one: made since the last
// run (the days rotated twice between runs), read from their start. Where
// the last run listed the directory, such a file was not there then, and
// every line of it is one no run has billed: it is read without the time
// window, as the new log is, since after a clock set back its lines lie
// before a checkpoint from the future. One that cannot be read is kept, its
// lines to be billed by the first run that can read it.
void add_unread_rotations(Planning& planning) {
    for (Candidate& candidate : planning.candidates) {
        const FileFacts& facts = candidate.file.facts;
        if (candidate.claimed || facts.size == 0) continue;
        const FileHead& head = look(planning, candidate);
        if (head.readable) {
            const bool unbilled = planning.watched && !begins_as_remembered(planning, head.prefix);
            PlannedRead read{candidate.file.path, facts, std::nullopt, head.prefix, unbilled, std::nullopt};
            find_billed_to(planning, candidate, 0, read);
            planning.plan.before_log.push_back(std::move(read));
            continue;
        }
        // Gone or replaced since it was listed: the next run sees what is there.
        if (head.error.empty()) continue;
        // logrotate is still writing the compressed copy of a file that is
        // there in full: nothing of it is unread.
        if (head.compressed && plain_one_listed(planning, candidate)) continue;
        planning.plan.warnings.push_back(unreadable_rotation(candidate.file.path, head.error));
        ++planning.plan.missing;
        planning.found_unread.push_back(found_unread(planning, candidate, true));
    }
}

// Whether a listed file was gone by the time its head was read: logrotate
// renamed it meanwhile, and what the listing missed is under a name the
// next run sees.
bool listing_outrun(const Planning& planning) {
    return std::any_of(planning.candidates.begin(), planning.candidates.end(), [](const Candidate& candidate) {
        return candidate.head && !candidate.head->readable && candidate.head->error.empty();
    });
}

// A file of this log that may hold lines no run read and is nowhere to be
// found: said once, by a run whose listing logrotate did not outrun.
void warn_missing(Planning& planning) {
    const bool outrun = listing_outrun(planning);
    for (std::size_t i = 0; i < planning.known.size(); ++i) {
        FilePosition& entry = planning.plan.known[i];
        if (outrun) break;
        if (planning.found[i] || (!entry.live && !entry.pending) || !belongs_to_log(planning, entry)) continue;
        if (std::find(planning.emptied.begin(), planning.emptied.end(), i) != planning.emptied.end()) continue;
        planning.plan.warnings.push_back(missing_warning(entry, planning.places));
        ++planning.plan.missing;
        entry.live = entry.pending = false;
        planning.plan.changed = true;
    }
    planning.plan.known.insert(planning.plan.known.end(), planning.found_unread.begin(), planning.found_unread.end());
    if (!planning.found_unread.empty()) planning.plan.changed = true;
}

// Oldest first: by modification time, a file's last write; among equal times
// by the name, a higher number or an earlier date being older.
void order_oldest_first(std::vector<PlannedRead>& reads, const std::string& log_name) {
    std::stable_sort(reads.begin(), reads.end(), [&](const PlannedRead& a, const PlannedRead& b) {
        if (a.facts.modified_s != b.facts.modified_s) return a.facts.modified_s < b.facts.modified_s;
        return rotated_earlier(rotation_suffix(file_name(a.path), log_name),
                               rotation_suffix(file_name(b.path), log_name));
    });
}

}  // namespace

bool belongs_to_log(const std::string& path, const std::string& log_path, const RotationPlaces& places) {
    assert(!places.directories.empty());
    if (path == log_path || path == places.directories.front() + places.log_name) return true;
    return std::find(places.directories.begin(), places.directories.end(), directory_prefix(path)) !=
               places.directories.end() &&
           rotation_suffix(file_name(path), places.log_name).matches;
}

bool is_live_log(const FilePosition& entry) {
    return entry.live && !entry.path.empty() && !looks_rotated(file_name(entry.path));
}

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

// The rotations of the log in its places: regular files only, each name
// looked at (readdir's inode numbers are not always stat's, as on overlay
// file systems).
LogDirectory list_log_directory(const std::string& log_path, const std::string& rotations_directory) {
    LogDirectory found;
    if (FileFacts facts; facts_of_path(log_path, facts, true) && facts.regular) found.log = ListedFile{log_path, facts};
    found.places = rotation_places(log_path, rotations_directory);
    for (const std::string& prefix : found.places.directories) {
        const DirectoryListing directory = open_directory(prefix.empty() ? "." : prefix);
        if (!directory) continue;
        while (const dirent* item = ::readdir(directory.get())) {
            const RotationSuffix suffix = rotation_suffix(item->d_name, found.places.log_name);
            if (!suffix.matches) continue;
            ListedFile file{prefix + item->d_name, {}};
            if (!facts_of_path(file.path, file.facts) || !file.facts.regular) continue;
            // `access.log.1.tmp` kept by hand is no compressed rotation; one
            // that cannot be read is kept, to be said.
            if (suffix.unknown_compression) {
                const FileHead head = read_head(file);
                if (head.readable && !head.compressed) continue;
            }
            found.rotations.push_back(std::move(file));
        }
    }
    return found;
}

FileHead read_head(const ListedFile& file) {
    FileHead head;
    head.readable = read_file_prefix(file.path, file.facts, head.prefix, head.compressed, head.error);
    return head;
}

bool holds_last_line(const ListedFile& file, const FileHead& head, const FilePosition& entry) {
    return holds_entry(file.path, file.facts, head.prefix, entry);
}

RotationPlan plan_rotations(const std::string& log_path, const std::vector<FilePosition>& known,
                            const LogDirectory& directory, const ReadClock& clock, const ReadHead& head_of,
                            const HoldsLastLine& holds) {
    Planning planning{log_path, known, directory.places, clock, head_of, holds, {},
                      std::vector<bool>(known.size(), false), {}, false, {}, {}, std::nullopt, {}};
    planning.plan.known = known;
    for (const ListedFile& file : directory.rotations) planning.candidates.push_back({file, std::nullopt, false});
    if (known.empty()) {
        // A first run reads the log alone, as it always has; the rotations
        // already there are its past.
        for (const Candidate& candidate : planning.candidates) {
            planning.plan.known.push_back(found_unread(planning, candidate, false));
        }
        planning.plan.changed = !planning.candidates.empty();
        return std::move(planning.plan);
    }
    planning.watched = std::any_of(known.begin(), known.end(), [&](const FilePosition& entry) {
        return entry.listed && belongs_to_log(planning, entry);
    });
    say_clock_behind(planning);
    find_log_entry(planning, directory);
    match_inodes(planning);
    take_earlier_past(planning);
    match_copies(planning);
    add_unread_rotations(planning);
    warn_missing(planning);
    order_oldest_first(planning.plan.before_log, directory.places.log_name);
    return std::move(planning.plan);
}

}  // namespace intake
