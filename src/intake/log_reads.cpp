// Which files one run reads, and from where: the log, and before it the rest
// of the file the last run read when the log has been rotated since.
#include "intake/intake.hpp"
#include "intake/file_read.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

namespace intake {
namespace {

// The file of `entry` under another name in the log's directory, when it has
// grown past where the last run stopped. nginx's `create` rotation renames
// the log in its directory and keeps writing to it until told to reopen.
std::optional<std::string> rotated_file(const std::string& log_path, const FilePosition& entry) {
    const std::size_t slash = log_path.rfind('/');
    const std::string prefix = slash == std::string::npos ? "" : log_path.substr(0, slash + 1);
    const DirectoryListing directory = open_directory(prefix.empty() ? "." : prefix);
    if (!directory) return std::nullopt;
    std::optional<std::string> found;
    while (const dirent* item = ::readdir(directory.get())) {
        const std::string path = prefix + item->d_name;
        struct stat status;
        // Each name is looked at: readdir's inode numbers are not always stat's (overlay file systems).
        if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && names_file(entry, status) &&
            static_cast<std::uint64_t>(status.st_size) > entry.offset) {
            found = path;
            break;
        }
    }
    return found;
}

// Puts the file's new position first, in place of its old one.
void remember(std::vector<FilePosition>& known, FilePosition position, const std::string& read_at) {
    position.read_at = read_at;
    std::erase_if(known, [&](const FilePosition& entry) {
        return entry.device == position.device && entry.inode == position.inode;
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

}  // namespace

LogReads read_access_logs(const std::string& log_path, LineFormat format, const ReadSplit& split,
                          const std::vector<FilePosition>& positions, const std::string& read_at,
                          const FileSinks& sink_for) {
    LogReads reads;
    std::vector<FilePosition> known = positions;
    const auto read = [&](const std::string& path, bool resume_only) {
        const std::size_t file = reads.files.size();
        bool began = false;
        ReadOutcome outcome = load_nginx_logs(path, format, split, known, resume_only,
                                              [&](std::size_t part, bool windowed) {
                                                  began = true;
                                                  return sink_for(file, part, windowed);
                                              });
        if (outcome.start == ReadStart::skipped) return true;
        struct stat status;
        // A rotated file deleted since it was found has nothing left to give.
        if (resume_only && !began && !outcome.error.empty() && ::stat(path.c_str(), &status) != 0 &&
            errno == ENOENT) {
            return true;
        }
        if (outcome.end) {
            remember(known, *outcome.end, read_at);
            reads.positions_changed = true;
        }
        if (outcome.start == ReadStart::truncated) {
            reads.notices.push_back("The log '" + path +
                                    "' is shorter than where the last run stopped reading it: it was truncated "
                                    "in place, so it is read from its start with the time window.");
        }
        reads.lines += outcome.lines;
        reads.records += outcome.records;
        reads.blank_lines += outcome.blank_lines;
        const bool go_on = outcome.error.empty() && !outcome.stopped;
        if (!outcome.error.empty() && !reads.error) {
            reads.error = Failure{FailureKind::system, 0, path, "An error occurred: " + outcome.error};
        }
        reads.files.push_back(FileRead{path, outcome.start, outcome.parts, std::move(outcome.end)});
        return go_on;
    };

    // The file the last run read is no longer the log: its lines written
    // since that run come first, being the older ones.
    struct stat log_status;
    if (!known.empty() && ::stat(log_path.c_str(), &log_status) == 0 && !names_file(known.front(), log_status)) {
        if (const std::optional<std::string> rotated = rotated_file(log_path, known.front())) {
            if (!read(*rotated, true)) return reads;
        }
    }
    if (!read(log_path, false)) return reads;
    if (reads.records == 0 && reads.lines > reads.blank_lines) {
        reads.error = no_record_error(log_path, format, reads.lines);
    }
    if (known.size() > MAX_POSITIONS) known.resize(MAX_POSITIONS);
    reads.positions = std::move(known);
    return reads;
}

void merge_in_file_order(const LogReads& reads, const std::function<void(std::size_t file, std::size_t part)>& merge) {
    for (std::size_t file = 0; file < reads.files.size(); ++file) {
        for (std::size_t part = 0; part < reads.files[file].counted_parts; ++part) merge(file, part);
    }
}

}  // namespace intake
