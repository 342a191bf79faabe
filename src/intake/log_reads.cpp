// Which files one run reads, and from where: the log, and before it the rest
// of every remembered file that logrotate has rotated since, and the
// rotations no run has read.
#include "intake/intake.hpp"
#include "intake/file_read.hpp"
#include "intake/rotation_plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

namespace intake {
namespace {

// Whether an entry of the same inode stands for the same file: an inode
// freed by a deleted file is soon given to a new one, and the old file's
// entry must stay to recognise its compressed copy.
bool same_file(const FilePosition& entry, const FilePosition& position) {
    if (entry.device != position.device || entry.inode != position.inode) return false;
    if (entry.birth_ns != 0 && position.birth_ns != 0) return entry.birth_ns == position.birth_ns;
    return entry.head_bytes == 0 || position.head_bytes == 0 ||
           (entry.head_bytes == position.head_bytes && entry.head_crc32 == position.head_crc32);
}

// Puts the file's new position first, in place of the entry it was read on
// from (a compressed copy's entry replaces the file's) and of an older entry
// of the same file.
void remember(std::vector<FilePosition>& known, FilePosition position,
              const std::optional<FilePosition>& read_on_from) {
    std::erase_if(known, [&](const FilePosition& entry) {
        return (read_on_from && entry == *read_on_from) || same_file(entry, position);
    });
    known.insert(known.begin(), std::move(position));
}

// Lines that are not blank, and not one of them fits: the log is not in the
// format the job was told (JSON_LOGS), or not an access log at all
// (compressed in a form the job does not read). Ending in order would bill
// nothing and look like success. An empty log, or blank lines only, is just
// a quiet day.
Failure no_record_error(const std::string& log_path, LineFormat format, std::uint64_t lines) {
    return {FailureKind::input, 0, log_path, "An error occurred: no line of '" + log_path + "' (" + std::to_string(lines) +
           (lines == 1 ? " line" : " lines") + ") is an access log record in the " +
           (format == LineFormat::json ? "JSON lines" : "text") +
           " format: check JSON_LOGS (true reads JSON lines, anything else text lines)."};
}

// An entry for a file no run could read yet: its lines stay to be billed.
FilePosition left_unread(const std::string& path, const FileFacts& facts, const std::string& read_at) {
    FilePosition entry;
    entry.device = facts.device;
    entry.inode = facts.inode;
    entry.birth_ns = facts.birth_ns;
    entry.file_bytes = facts.size;
    entry.path = path;
    entry.read_at = read_at;
    entry.unread = entry.pending = true;
    return entry;
}

// What the positions file keeps: every entry a live log depends on (its
// own, those of its rotations still there, the files found and not read),
// then the rest, newest first, up to MAX_POSITIONS in all. So runs by
// argument over other files never push out what the live log's next run
// needs. `listed`: the directory of `log_path` as this run saw it.
std::vector<FilePosition> positions_to_keep(std::vector<FilePosition> known, const std::string& log_path,
                                            const std::string& rotations_directory, const LogDirectory& listed) {
    std::vector<std::pair<std::string, RotationPlaces>> live_logs;
    for (const FilePosition& entry : known) {
        if (!is_live_log(entry)) continue;
        live_logs.emplace_back(entry.path, entry.path == log_path ? listed.places
                                                                  : rotation_places(entry.path, rotations_directory));
    }
    const auto present = [&](const FilePosition& entry) {
        const auto here = [&](const ListedFile& file) { return same_inode(entry, file.facts); };
        return (listed.log && here(*listed.log)) || std::any_of(listed.rotations.begin(), listed.rotations.end(), here);
    };
    const auto needed = [&](const FilePosition& entry) {
        if (entry.live || entry.pending) return true;
        // Of a live log's files, only those still there; a run on another
        // path did not look.
        return std::any_of(live_logs.begin(), live_logs.end(), [&](const auto& log) {
            return belongs_to_log(entry.path, log.first, log.second) && (log.first != log_path || present(entry));
        });
    };
    const std::size_t needed_count = static_cast<std::size_t>(std::count_if(known.begin(), known.end(), needed));
    std::size_t others = 0;
    std::erase_if(known, [&](const FilePosition& entry) {
        return !needed(entry) && ++others + needed_count > MAX_POSITIONS;
    });
    return known;
}

}  // namespace

LogReads read_access_logs(const std::string& log_path, const std::string& rotations_directory, LineFormat format,
                          const ReadSplit& split, const std::vector<FilePosition>& positions, const ReadClock& clock,
                          const FileSinks& sink_for, const FileDone& file_done) {
    LogReads reads;
    const LogDirectory directory = list_log_directory(log_path, rotations_directory);
    RotationPlan plan = plan_rotations(log_path, positions, directory, clock, read_head, holds_last_line);
    std::vector<FilePosition> known = std::move(plan.known);
    reads.positions_changed = plan.changed;
    reads.warnings = std::move(plan.warnings);
    reads.missing_files = plan.missing;
    std::set<std::pair<std::uint64_t, std::uint64_t>> read_inodes;  // a file under two names is read once
    // Entries read on from in this run, and the entries their reads ended
    // at: a second copy of one text (a .1 and its .1.gz) goes on from where
    // the first one's read ended.
    std::vector<std::pair<FilePosition, FilePosition>> read_on;
    std::vector<FilePosition> made;  // the entries this run's reads ended at
    std::size_t begun = 0;

    const auto read = [&](const std::string& path, std::optional<FilePosition> expected,
                          const PlannedRead* planned, bool unread) {
        const bool at_log_path = !planned;
        // Only a read that goes on from it makes a file found by its first
        // line that entry's: one that merely begins alike is another file.
        // Of the entries of its text, the one read furthest (a copy and the
        // log it was made from may both have one).
        bool by_first_line = false;
        if (planned && !expected && !planned->prefix.empty()) {
            for (const FilePosition& entry : known) {
                if (entry.unread || (expected && entry.offset <= expected->offset)) continue;
                if (holds_entry(planned->path, planned->facts, planned->prefix, entry)) {
                    expected = entry;
                    by_first_line = true;
                }
            }
        }
        for (bool moved = true; expected && moved;) {
            moved = false;
            for (const auto& [from, to] : read_on) {
                if (from == *expected) {
                    expected = to;
                    moved = true;
                    break;
                }
            }
        }
        // A copy that may end before where its text was read to goes on from
        // there when it reaches it, and is read no further when it does not.
        const bool copy_of_expected =
            planned && planned->billed_to && (!expected || planned->billed_to->offset > expected->offset);
        if (copy_of_expected) expected = planned->billed_to;
        const bool second_copy = expected && std::find(made.begin(), made.end(), *expected) != made.end();
        ReadRequest request{expected ? &*expected : nullptr, std::nullopt, unread, copy_of_expected};
        if (planned) {
            if (!read_inodes.insert({planned->facts.device, planned->facts.inode}).second) return true;
            request.planned_inode = std::pair{planned->facts.device, planned->facts.inode};
        }
        const std::size_t file = begun++;
        bool began = false;
        ReadOutcome outcome = load_nginx_logs(path, format, split, request, [&](std::size_t part, bool windowed) {
            began = true;
            return sink_for(file, part, windowed);
        });
        if (!began) outcome.parts = 0;  // no part to merge
        // Shorter than an entry it merely begins like: just another file.
        if (by_first_line && outcome.start == ReadStart::truncated) outcome.start = ReadStart::from_start;
        if (outcome.start == ReadStart::skipped) return true;
        struct stat status;
        if (!at_log_path && !outcome.error.empty()) {
            // A rotation gone since the run looked has nothing left to give;
            // one that cannot be read is left out whole, and said so.
            if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return true;
            reads.warnings.push_back(unreadable_rotation(path, outcome.error));
            ++reads.missing_files;
            // A copy of a file read before is found again by its text; any
            // other file is kept, so that a later run bills its lines.
            if (!expected) {
                remember(known, left_unread(path, planned->facts, clock.read_at), std::nullopt);
                reads.positions_changed = true;
            }
            return true;
        }
        if (outcome.end) {
            if (at_log_path && !read_inodes.insert({outcome.end->device, outcome.end->inode}).second) {
                // The log is a rotation read a moment ago: its lines count once.
                return true;
            }
            // An empty log where a remembered one was: truncated in place
            // (copytruncate), its copy perhaps still being written. The entry
            // stays, so that the copy is read on from it once it is there.
            if (at_log_path && outcome.end->offset == 0 &&
                std::any_of(known.begin(), known.end(), [&](const FilePosition& entry) {
                    return entry.offset > 0 && same_file(entry, *outcome.end);
                })) {
                return true;
            }
            outcome.end->read_at = clock.read_at;
            outcome.end->live = may_grow(at_log_path, log_path, outcome.compressed, outcome.modified_s, clock.now_s);
            // A short copy's position is its text's, which it does not
            // replace: the log the text was read from goes on by its own.
            const bool went_on = outcome.start != ReadStart::from_start && outcome.start != ReadStart::short_copy;
            if (went_on && expected) read_on.emplace_back(*expected, *outcome.end);
            made.push_back(*outcome.end);
            remember(known, *outcome.end, went_on ? expected : std::nullopt);
            reads.positions_changed = true;
        }
        if (outcome.start == ReadStart::short_copy) {
            reads.notices.push_back("The file '" + path + "' begins as '" + expected->path + "' did and ends before byte " +
                                    std::to_string(expected->offset) + ", where the run at " + expected->read_at +
                                    " read that text to: a copy of its beginning (copytruncate's), with nothing "
                                    "unread.");
        } else if (outcome.start == ReadStart::truncated) {
            reads.notices.push_back("The log '" + path +
                                    "' is shorter than where the last run stopped reading it: it was truncated "
                                    "in place, so it is read from its start with the time window.");
        } else if (outcome.start == ReadStart::rewritten) {
            reads.warnings.push_back("The log '" + path + "' holds other bytes before byte " +
                                     std::to_string(expected->offset) + ", where the run at " + expected->read_at +
                                     " stopped reading it: it was replaced in place by other lines, so it is read "
                                     "from its start with the time window, and lines it held after " +
                                     expected->read_at + " may not be counted.");
            ++reads.missing_files;
        }
        reads.lines += outcome.lines;
        reads.records += outcome.records;
        reads.blank_lines += outcome.blank_lines;
        const bool go_on = outcome.error.empty() && !outcome.stopped;
        if (!outcome.error.empty() && !reads.error) {
            reads.error = Failure{FailureKind::system, 0, path, "An error occurred: " + outcome.error};
        }
        if (!outcome.latest_time.empty()) reads.latest_time = std::move(outcome.latest_time);
        reads.files.push_back(FileRead{path, outcome.start, outcome.parts, std::move(outcome.end), file, outcome.lines,
                                       outcome.from_byte, second_copy});
        if (file_done) file_done(reads.files.back());
        return go_on;
    };

    // The older lines first: the rotations, oldest first, then the log.
    for (const PlannedRead& planned : plan.before_log) {
        if (!read(planned.path, planned.expected, &planned, planned.unread)) return reads;
    }
    if (!read(log_path, plan.log_expected, nullptr, plan.log_unread)) return reads;
    if (reads.records == 0 && reads.lines > reads.blank_lines) {
        reads.error = no_record_error(log_path, format, reads.lines);
    }
    reads.positions = positions_to_keep(std::move(known), log_path, rotations_directory, directory);
    return reads;
}

}  // namespace intake
