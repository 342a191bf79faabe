/*
 * Reads small files whole and replaces them through a temporary file beside the target. A
 * replacement is prepared (written, given its mode, flushed if asked), then renamed over the
 * target, and the directory sync makes that rename last. The Replacement carries both names
 * between the steps and decides whether the temporary file is still to be unlinked. Overwriting in
 * place is the other way to write, without a rename. Most functions return 0 or an errno; the
 * small-file pair turns that into a Failure with a message.
 */
#include "intake/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace intake {

void FileDescriptor::reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Setting `committed` even after an unlink makes a second call harmless: the name is never
// unlinked twice, when another file might already bear it.
void Replacement::discard() {
    if (!committed && !temporary.empty()) ::unlink(temporary.c_str());
    committed = true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the data: of 10 bytes with 4 written, the next turn offers
        // the last 6.
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

int read_all(const std::string& path, std::size_t limit, std::string& content) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return errno;
    content.clear();
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(file.fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        content.append(block, static_cast<std::size_t>(got));
        // Checked after each block, so `content` can exceed the limit by up to one block before
        // the read stops. A file of exactly `limit` bytes passes.
        if (content.size() > limit) return EFBIG;
    }
}

DirectoryListing open_directory(const std::string& path) { return {::opendir(path.c_str()), ::closedir}; }

// "/var/log/a" gives "/var/log", "/a" gives "/", and a bare "a" gives ".", so the result can
// always be opened as a directory.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int prepare_replacement(Replacement& replacement, const std::string& target, std::string_view content,
                        const ReplacementMode& mode) {
    // Assigning a fresh value discards what the caller's object still held, removing an earlier
    // temporary file that was never renamed.
    replacement = Replacement{};
    replacement.target = target;
    FileDescriptor file;
    if (mode.unique_name) {
        replacement.temporary = target + ".XXXXXX";
        file = FileDescriptor(::mkostemp(replacement.temporary.data(), O_CLOEXEC));
    } else {
        // Runs never overlap (the run lock), so a fixed temporary name is
        // safe; a leftover from a killed run is simply overwritten.
        replacement.temporary = target + ".tmp";
        file = FileDescriptor(
            ::open(replacement.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    }
    if (!file.valid()) return errno;
    replacement.committed = false;  // from here on the temporary file is ours to remove
    // fchmod ignores the umask, unlike the mode given to open. A requested mode must be set or the
    // call fails; copying the old file's mode is only attempted.
    if (mode.mode) {
        if (::fchmod(file.fd, *mode.mode) != 0) return errno;
    } else if (struct stat existing; ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::fchmod(file.fd, existing.st_mode & 07777);  // keep the mode an operator chose
    }
    if (!write_all(file.fd, content) || (mode.flushed && ::fsync(file.fd) != 0)) return errno;
    FileDescriptor closing = std::move(file);
    // Closed by hand because the destructor drops close's result, and a late write error may show
    // only there. The exchange leaves -1 behind, so the descriptor is not closed twice.
    const int fd = std::exchange(closing.fd, -1);
    if (::close(fd) != 0) return errno;
    return 0;
}

int rename_replacement(Replacement& replacement) {
    if (::rename(replacement.temporary.c_str(), replacement.target.c_str()) != 0) return errno;
    // The temporary name no longer exists after the rename, so the destructor must not unlink it.
    replacement.committed = true;
    return 0;
}

int sync_directory_of(const std::string& path) {
    const FileDescriptor directory(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return errno;
    // EINVAL: a file system that cannot sync a directory, and has nothing to make durable.
    if (::fsync(directory.fd) != 0 && errno != EINVAL) return errno;
    return 0;
}

int sync_file(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return errno;
    if (::fsync(file.fd) != 0) return errno;
    return 0;
}

int overwrite_in_place(const std::string& path, std::string_view content) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    // Only a missing file is created. A symbolic link fails with ELOOP under O_NOFOLLOW, and
    // O_EXCL refuses a file that appeared between the two opens.
    const bool made = !file.valid() && errno == ENOENT;
    if (made) file = FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.valid()) return errno;
    // One write from the start, then the length cut to it: a power loss
    // leaves the old content, the new, or a mix that does not parse.
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t wrote = ::pwrite(file.fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return errno;
        done += static_cast<std::size_t>(wrote);
    }
    // Cuts off the old tail: 4 new bytes over 10 old ones would otherwise leave 6 stale bytes
    // behind.
    if (::ftruncate(file.fd, static_cast<off_t>(content.size())) != 0 || ::fdatasync(file.fd) != 0) return errno;
    return made ? sync_directory_of(path) : 0;
}

// An error from the sync comes after the rename: the target then already has the new content,
// though it may not survive a power loss.
int commit_replacement(Replacement& replacement) {
    if (const int error = rename_replacement(replacement); error != 0) return error;
    return sync_directory_of(replacement.target);
}

std::string replacement_target(const std::string& path) {
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // Resolving first also puts the temporary file beside the real file, since rename cannot
        // cross file systems.
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            std::string target = resolved;
            std::free(resolved);
            return target;
        }
    }
    return path;
}

MaybeFailure prepare_small_file(Replacement& pending, const std::string& path, std::string_view content,
                                std::string_view what, bool flushed) {
    if (const int error = prepare_replacement(pending, replacement_target(path), content, {.unique_name = false, .mode = std::nullopt, .flushed = flushed});
        error != 0) {
        return Failure{FailureKind::system, error, path,
                       "Cannot write the " + std::string(what) + " '" + path + "' (through '" + pending.temporary +
                           "'): " + std::strerror(error)};
    }
    return std::nullopt;
}

MaybeFailure put_small_file_in_place(Replacement& pending, std::string_view what) {
    if (const int error = rename_replacement(pending); error != 0) {
        return Failure{FailureKind::system, error, pending.target,
                       "Cannot replace the " + std::string(what) + " '" + pending.target + "': " + std::strerror(error)};
    }
    return std::nullopt;
}

}  // namespace intake
