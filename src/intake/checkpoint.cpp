/*
 * Checks, reads, renders and replaces the small JSON file that holds the last check time as one
 * string member. A path is first tested for whether it can be replaced at all, then the stored
 * text is loaded, and later a new text is rendered and its prepared replacement put in place.
 * Problems come back as Failure values that separate a system error, a path refused by rule and a
 * file with unusable content. The functions share no state, and the time text passes through
 * uninterpreted.
 */
#include "intake/intake.hpp"
#include "intake/json_string.hpp"
#include "intake/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <simdjson.h>

namespace intake {
namespace {

// A checkpoint is one short member; anything this large is not one.
constexpr std::size_t MAX_CHECKPOINT_BYTES = 1u << 20;

// The error number is 0 because no system call failed: the file was read, but its content is
// unusable.
Failure damaged(const std::string& path, const std::string& problem) {
    return {FailureKind::damaged, 0, path, "The checkpoint file '" + path + "' " + problem};
}

Failure cannot_read(const std::string& path, int error) {
    return {FailureKind::system, error, path, "Cannot read the checkpoint file '" + path + "': " + std::strerror(error)};
}

Failure refused(const std::string& path, std::string message) {
    return {FailureKind::refused, 0, path, std::move(message)};
}

// The system's error text is appended directly, so `message` must bring its own separator, such as
// a closing ": ".
Failure cannot_use(const std::string& path, int error, const std::string& message) {
    return {FailureKind::system, error, path, message + std::strerror(error)};
}

// rename() cannot replace a file mounted over its directory entry (a
// bind-mounted file): it fails with EBUSY. A bind mount from the same file
// system keeps the device, so the mount ids are compared too.
bool is_mount_point(const std::string& file, const std::string& directory) {
    // If either lookup fails, the answer is false, so the path is not refused on a guess.
    struct statx of_file, of_directory;
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_MNT_ID, &of_file) != 0 ||
        ::statx(AT_FDCWD, directory.c_str(), 0, STATX_MNT_ID, &of_directory) != 0) {
        return false;
    }
    if (of_file.stx_dev_major != of_directory.stx_dev_major || of_file.stx_dev_minor != of_directory.stx_dev_minor) {
        return true;
    }
    // The kernel reports in stx_mask which fields it filled in. Mount ids count only when both
    // results carry one; otherwise an equal device is taken as no mount point.
    return (of_file.stx_mask & of_directory.stx_mask & STATX_MNT_ID) != 0 &&
           of_file.stx_mnt_id != of_directory.stx_mnt_id;
}

}  // namespace

// Returns nullopt when the checkpoint and the positions file both pass. It only looks and creates
// nothing.
MaybeFailure check_checkpoint_path(const std::string& path) {
    if (path.empty()) {
        return refused(path, "The checkpoint path (LAST_RUN_TIME_PATH) is empty: it must name a file, such as "
                             "/etc/quimra/last_bandwidth_check.json.");
    }
    // back() needs a non-empty string, which the check above ensures.
    if (path.back() == '/') return refused(path, "The checkpoint path '" + path + "' ends in '/': it must name a file.");
    const std::string target = replacement_target(path);
    const std::string directory = directory_of(target);
    struct stat status;
    // A missing file (ENOENT) is accepted, since a first run has none yet; other lookup errors are
    // reported.
    if (::stat(target.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            return refused(path, "The checkpoint path '" + path + "' is a directory: it must name a file.");
        }
        if (is_mount_point(target, directory)) {
            return refused(path, "The checkpoint file '" + path +
                                     "' is a mount point, which cannot be replaced: mount its directory instead.");
        }
    } else if (errno != ENOENT) {
        return cannot_use(path, errno, "Cannot look up the checkpoint file '" + path + "': ");
    }
    // The new checkpoint is made beside the old one and renamed over it.
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        // The failure carries the directory as its path, because that is where the permission is
        // lacking.
        return cannot_use(directory, errno, "Cannot write in the checkpoint's directory '" + directory + "': ");
    }
    // The positions file sits beside the path as given (a link's directory
    // when the checkpoint is a link) and is renamed into place just before
    // the checkpoint, so it must be replaceable too; a link is replaced
    // where it leads, as the checkpoint's is.
    const std::string positions = positions_path(path);
    const std::string positions_target = replacement_target(positions);
    const std::string positions_directory = directory_of(positions_target);
    // A positions file that does not exist yet passes here.
    if (::stat(positions_target.c_str(), &status) == 0 && !S_ISDIR(status.st_mode) &&
        is_mount_point(positions_target, positions_directory)) {
        return refused(positions, "The positions file '" + positions +
                                      "' is a mount point, which cannot be replaced: mount its directory instead.");
    }
    // An equal directory has already passed the same access test above.
    if (positions_directory != directory &&
        ::faccessat(AT_FDCWD, positions_directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return cannot_use(positions_directory, errno,
                          "Cannot write in the positions file's directory '" + positions_directory + "': ");
    }
    return std::nullopt;
}

CheckpointLoad load_last_check_time(const std::string& path) {
    CheckpointLoad load;
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        // With ENOTDIR a parent in the path is not a directory, so the file cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) {
            load.file_missing = true;
        } else {
            load.error = cannot_read(path, errno);
        }
        return load;
    }
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    // A non-zero `error` becomes a system failure and `problem` is ignored; with 0, `problem`
    // describes the damaged content.
    const auto report = [&](int error, const std::string& problem) -> MaybeFailure {
        return error != 0 ? cannot_read(path, error) : damaged(path, problem);
    };
    if (!read_json_file(path, MAX_CHECKPOINT_BYTES, "is too large to be a checkpoint", parser, document, report,
                        load.error)) {
        return load;
    }
    simdjson::dom::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) {
        load.error = damaged(path, "does not hold a JSON object");
        return load;
    }
    simdjson::dom::element member;
    // An object without the member is no error: `load` returns with no text, no error and
    // file_missing not set here.
    if (object.at_key("last_bandwidth_check").get(member) != simdjson::SUCCESS) return load;
    std::string_view text;
    if (member.get_string().get(text) != simdjson::SUCCESS) {
        load.error = damaged(path, "holds a \"last_bandwidth_check\" that is not a string");
        return load;
    }
    // The view points into memory owned by the local parser, so the text must be copied before
    // returning.
    load.text = std::string(text);
    return load;
}

// The key must match the one load_last_check_time looks up. For the text abc the result is
// {"last_bandwidth_check": "abc"}, with no line end after it.
std::string render_checkpoint(std::string_view last_check_time) {
    std::string out = "{\"last_bandwidth_check\": ";
    append_json_string(out, last_check_time);
    out += "}";
    return out;
}

MaybeFailure update_time(Replacement& pending) { return put_small_file_in_place(pending, "checkpoint file"); }

}  // namespace intake
