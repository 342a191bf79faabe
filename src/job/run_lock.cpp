/*
 * Keeps runs on one checkpoint apart with flock on a file beside it. A real run creates the file
 * and takes the exclusive lock, while a dry run only probes with a shared one. Neither waits: a
 * held lock comes back at once as a refusal, other errors as system failures.
 */
#include "job/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace job {
namespace {

intake::Failure lock_open_failure(const std::string& path, int error) {
    struct stat status;
    // ELOOP can also come from links among the directories, so lstat confirms that the lock file
    // itself is the link before the message asks for its removal.
    if (error == ELOOP && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        return intake::Failure{intake::FailureKind::refused, error, path,
                               "Cannot open the lock file '" + path +
                                   "': it is a symbolic link, which is not followed. Remove it."};
    }
    return intake::Failure{intake::FailureKind::system, error, path,
                           "Cannot open the lock file '" + path + "': " + std::strerror(error)};
}

intake::Failure lock_failure(const std::string& path, int error) {
    if (error == EWOULDBLOCK) {
        return intake::Failure{intake::FailureKind::refused, error, path,
                               "Another run is in progress: the lock file '" + path + "' is held. Exiting."};
    }
    return intake::Failure{intake::FailureKind::system, error, path,
                           "Cannot lock the lock file '" + path + "': " + std::strerror(error)};
}

}  // namespace

std::string lock_path(const std::string& checkpoint_path) { return checkpoint_path + ".lock"; }

intake::MaybeFailure acquire_run_lock(const std::string& checkpoint_path, intake::FileDescriptor& lock) {
    const std::string path = lock_path(checkpoint_path);
    // Never through a symbolic link: a dangling one would make the job create
    // its target wherever the link points.
    lock = intake::FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!lock.valid()) return lock_open_failure(path, errno);
    // The lock belongs to the open file, not to the path, so closing the caller's descriptor
    // releases it, also when the process dies.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return lock_failure(path, errno);
    return std::nullopt;
}

intake::MaybeFailure test_run_lock(const std::string& checkpoint_path) {
    const std::string path = lock_path(checkpoint_path);
    const intake::FileDescriptor lock(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // An absent file is the one open error that counts as success.
    if (!lock.valid()) return errno == ENOENT ? intake::MaybeFailure{} : lock_open_failure(path, errno);
    // Shared locks do not exclude each other, so dry runs can probe side by side; the descriptor
    // closes on return and drops the lock.
    if (::flock(lock.fd, LOCK_SH | LOCK_NB) != 0) return lock_failure(path, errno);
    return std::nullopt;
}

}  // namespace job
