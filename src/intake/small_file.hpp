// The small files the job keeps beside the checkpoint (the checkpoint and the
// positions), read whole and replaced whole: the new content is written and
// flushed beside the old first, then renamed over it, which is atomic.
// Internal to intake.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "intake/intake.hpp"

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

// Writes all of `data` to `fd`, again after an interrupted write. False on a
// failure, with errno set.
bool write_all(int fd, std::string_view data);

std::string directory_of(const std::string& path);

// `text` as a JSON string, quotes included: the short escapes, and \uXXXX
// (one per UTF-16 unit) for everything outside printable ASCII. A byte that
// starts no valid UTF-8 sequence stands for itself, so nothing is lost.
void append_json_string(std::string& out, std::string_view text);

// Reads the whole file into `content`. Returns 0, the errno of a failed open
// or read, or EFBIG when the file holds more than `limit` bytes. Opened
// without blocking, so that a FIFO put there cannot hang the run.
int read_small_file(const std::string& path, std::size_t limit, std::string& content);

// Writes `content` to `<target>.tmp`, with the mode of the file it will
// replace, and flushes it. `what` and `shown_path` name the file in the error.
CheckpointWrite prepare_replacement(const std::string& shown_path, const std::string& target,
                                    std::string_view content, std::string_view what);
// Renames the prepared file over its target and makes the rename durable;
// returns the failure, or empty text.
std::string put_in_place(const PendingCheckpoint& pending, std::string_view what);

}  // namespace intake
