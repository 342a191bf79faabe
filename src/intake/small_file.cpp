#include "intake/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace intake {
namespace {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

}  // namespace

int read_small_file(const std::string& path, std::size_t limit, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    content.clear();
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        if (got == 0) break;
        content.append(block, static_cast<std::size_t>(got));
        if (content.size() > limit) {
            ::close(fd);
            return EFBIG;
        }
    }
    ::close(fd);
    return 0;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

CheckpointWrite prepare_replacement(const std::string& shown_path, const std::string& target,
                                    std::string_view content, std::string_view what) {
    CheckpointWrite result;
    result.pending = PendingCheckpoint{target, target + ".tmp"};
    const std::string& temporary = result.pending.temporary_path;
    const auto fail = [&](int error) {
        result.error = "Cannot write the " + std::string(what) + " '" + shown_path + "' (through '" + temporary +
                       "'): " + std::strerror(error);
        return result;
    };
    // Runs never overlap (the run lock), so a fixed temporary name is safe; a
    // leftover from a killed run is simply overwritten.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(errno);
    struct stat existing;
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::fchmod(fd, existing.st_mode & 07777);  // keep the mode an operator chose
    }
    if (!write_all(fd, content) || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(error);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return fail(error);
    }
    return result;
}

std::string put_in_place(const PendingCheckpoint& pending, std::string_view what) {
    if (::rename(pending.temporary_path.c_str(), pending.path.c_str()) != 0) {
        const int error = errno;
        ::unlink(pending.temporary_path.c_str());
        return "Cannot replace the " + std::string(what) + " '" + pending.path + "': " + std::strerror(error);
    }
    // Make the rename itself durable: the positions file's must be before
    // the checkpoint moves, since the order of the two renames is what keeps
    // a crash between them harmless.
    const int directory = ::open(directory_of(pending.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return {};
}

}  // namespace intake
