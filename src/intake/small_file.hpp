// The small files the job writes and reads whole (the checkpoint, the
// positions, the metrics, the lock): an owned descriptor, whole reads and
// writes, and a replacement written and flushed beside the old file first,
// then renamed over it, which is atomic.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "intake/failure.hpp"

namespace intake {

// A descriptor that is closed when its owner goes; it cannot be copied.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int owned) : fd(owned) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    void reset();
    bool valid() const { return fd >= 0; }
};

// Reads the whole file into `content`. Returns 0, the errno of a failed open
// or read, or EFBIG when the file holds more than `limit` bytes. Opened
// without blocking, so that a FIFO put there cannot hang the run.
[[nodiscard]] int read_all(const std::string& path, std::size_t limit, std::string& content);

// Writes all of `data` to `fd`, again after an interrupted write. False on a
// failure, with errno set.
[[nodiscard]] bool write_all(int fd, std::string_view data);

std::string directory_of(const std::string& path);

// A directory's listing, closed when it goes; empty when it cannot be opened.
using DirectoryListing = std::unique_ptr<DIR, int (*)(DIR*)>;
DirectoryListing open_directory(const std::string& path);

// New content for `target`, waiting in a temporary file beside it. Unless it
// is committed, the temporary file is removed when the replacement goes.
struct Replacement {
    std::string target;
    std::string temporary;
    bool committed = false;
    Replacement() = default;
    Replacement(Replacement&& other) noexcept
        : target(std::move(other.target)), temporary(std::move(other.temporary)),
          committed(std::exchange(other.committed, true)) {}
    Replacement& operator=(Replacement&& other) noexcept {
        if (this != &other) {
            discard();
            target = std::move(other.target);
            temporary = std::move(other.temporary);
            committed = std::exchange(other.committed, true);
        }
        return *this;
    }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement() { discard(); }
    void discard();
};

struct ReplacementMode {
    // The temporary file gets a name of its own (`<target>.XXXXXX`) instead
    // of `<target>.tmp`: for writers that hold no lock.
    bool unique_name = false;
    // The mode of the new file; none keeps the mode of the file replaced.
    std::optional<mode_t> mode;
    // Flushed before it is renamed. Left unflushed only where another file
    // (the commit record) holds the same content durably.
    bool flushed = true;
};

// Writes `content` to the temporary file and flushes it. Returns the errno
// of the first failure (the temporary file is then gone), or 0; `temporary`
// names the file either way.
[[nodiscard]] int prepare_replacement(Replacement& replacement, const std::string& target, std::string_view content,
                                      const ReplacementMode& mode = {});
// Renames the temporary file over the target and makes the rename durable
// (the directory synced). Returns the errno of a failure, or 0.
[[nodiscard]] int commit_replacement(Replacement& replacement);
// The two halves of it, for renames that must follow each other with nothing
// in between: the rename alone, then the sync of the directory `path` is in.
[[nodiscard]] int rename_replacement(Replacement& replacement);
[[nodiscard]] int sync_directory_of(const std::string& path);

// A checkpoint (or positions file) that is a symbolic link is replaced where
// it leads, so the link an operator made stays in place; a dangling link is
// replaced itself.
std::string replacement_target(const std::string& path);

// The checkpoint's and the positions file's replacement, a symbolic link
// replaced where it leads; `what` names the file in the failure.
[[nodiscard]] MaybeFailure prepare_small_file(Replacement& pending, const std::string& path, std::string_view content,
                                              std::string_view what, bool flushed = true);
// Flushes the file's content to the disk. Returns the errno of a failure, or 0.
[[nodiscard]] int sync_file(const std::string& path);
// Writes `content` over the file in place, creating it when missing, and
// flushes it: one sync where the file is there already (its directory is
// synced too when it was made). Returns the errno of a failure, or 0.
[[nodiscard]] int overwrite_in_place(const std::string& path, std::string_view content);
// The rename alone: the next run's start makes it durable, with its directory.
[[nodiscard]] MaybeFailure put_small_file_in_place(Replacement& pending, std::string_view what);

}  // namespace intake
