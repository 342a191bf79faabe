#include "intake/log_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace intake {
namespace {

// Compressed bytes asked of the file per read.
constexpr std::size_t COMPRESSED_BLOCK = 256u << 10;

std::string system_error(int error, const std::string& path) {
    return std::string(std::strerror(error)) + ": '" + path + "'";
}

long read_fd(int fd, void* into, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, into, size);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

// Refills the compressed input when it has run out. Returns false on a read failure.
bool refill(LogSource& source, std::string& error) {
    if (source.input_at < source.input_size || source.input_ended) return true;
    const long got = read_fd(source.descriptor.fd, source.input.get(), COMPRESSED_BLOCK);
    if (got < 0) {
        error = system_error(errno, source.path);
        return false;
    }
    source.input_size = static_cast<std::size_t>(got);
    source.input_at = 0;
    source.input_ended = got == 0;
    return true;
}

std::string damaged(const LogSource& source, const std::string& problem) {
    return std::string("the ") + compression_name(source.compression) + "-compressed log '" + source.path + "' " +
           problem;
}

constexpr const char* TRAILING_GZIP_DATA =
    "has data after its last gzip member that is neither another member nor zero padding";

// Some copy tools pad a file with zero bytes, and gzip itself accepts them
// after the last member; nothing else may follow it. Reads to the file's end.
bool only_zeros_follow(LogSource& source, std::string& error) {
    for (;;) {
        if (!refill(source, error)) return false;
        const unsigned char* const at = source.input.get() + source.input_at;
        const std::size_t available = source.input_size - source.input_at;
        if (available == 0) return true;
        for (std::size_t i = 0; i < available; ++i) {
            if (at[i] != 0) {
                error = damaged(source, TRAILING_GZIP_DATA);
                return false;
            }
        }
        source.input_at = source.input_size;
    }
}

long read_compressed(LogSource& source, char* into, std::size_t size, std::string& error) {
    std::size_t produced = 0;
    while (produced < size) {
        if (!refill(source, error)) return -1;
        const unsigned char* const next = source.input.get() + source.input_at;
        const std::size_t available = source.input_size - source.input_at;
        if (!source.in_stream) {
            // Between streams: the log ends here, or another stream starts (as
            // `cat a.gz b.gz` makes).
            if (available == 0) break;
            if (!may_start_stream(source.compression, *next)) {
                if (source.compression == Compression::gzip && *next == 0) {
                    if (!only_zeros_follow(source, error)) return -1;
                    break;
                }
                error = damaged(source, source.compression == Compression::gzip
                                            ? TRAILING_GZIP_DATA
                                            : std::string("has data after its last ") +
                                                  compression_name(source.compression) +
                                                  " stream that is not another stream");
                return -1;
            }
            if (std::string problem = restart_decoder(*source.decoder); !problem.empty()) {
                error = damaged(source, "cannot be decompressed: " + problem);
                return -1;
            }
            source.in_stream = true;
        }
        const DecodeStep step =
            decode(*source.decoder, next, available, source.input_ended, into + produced, size - produced);
        source.input_at += step.consumed;
        produced += step.produced;
        if (!step.problem.empty()) {
            error = damaged(source, (step.over_memory_limit ? "cannot be decompressed: " : "is corrupt: ") + step.problem);
            return -1;
        }
        if (step.stream_end) {
            source.in_stream = false;
        } else if (step.consumed == 0 && step.produced == 0) {
            // Every decoder moves on while it has input and room for output,
            // so a step without progress means the file has no more of it.
            error = damaged(source, source.input_ended ? "is truncated: the compressed stream ends early"
                                                       : "cannot be decompressed: the decoder is stuck");
            return -1;
        }
    }
    return static_cast<long>(produced);
}

}  // namespace

std::string open_log_source(LogSource& source, const std::string& path) {
    source.path = path;
    // A device is no log: /dev/zero never ends. Looked at before opening,
    // since opening some devices already acts on them.
    if (struct stat status; ::stat(path.c_str(), &status) == 0 && (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))) {
        return std::string("Not a log file but a ") + (S_ISCHR(status.st_mode) ? "character" : "block") +
               " device: '" + path + "'";
    }
    // Non-blocking open so that a FIFO without a writer cannot hang the run.
    source.descriptor = FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!source.descriptor.valid()) return system_error(errno, path);
    ::fcntl(source.descriptor.fd, F_SETFL, ::fcntl(source.descriptor.fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(source.descriptor.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // Look at the first bytes; a pipe may hand them over one at a time.
    source.input = std::make_unique_for_overwrite<unsigned char[]>(COMPRESSED_BLOCK);
    while (source.input_size < MAGIC_BYTES) {
        const long got = read_fd(source.descriptor.fd, source.input.get() + source.input_size,
                                 COMPRESSED_BLOCK - source.input_size);
        if (got < 0) return system_error(errno, path);
        if (got == 0) {
            source.input_ended = true;
            break;
        }
        source.input_size += static_cast<std::size_t>(got);
    }
    source.compression = recognise_compression(source.input.get(), source.input_size);
    source.compressed = source.compression != Compression::none;
    if (source.compressed) {
        if (std::string problem = start_decoder(source.decoder, source.compression); !problem.empty()) {
            return damaged(source, "cannot be decompressed: " + problem);
        }
        source.in_stream = true;
    }
    return {};
}

long read_log_source(LogSource& source, char* into, std::size_t size, std::string& error) {
    if (source.compressed) return read_compressed(source, into, size, error);
    if (source.input_at < source.input_size) {
        const std::size_t count = std::min(size, source.input_size - source.input_at);
        std::memcpy(into, source.input.get() + source.input_at, count);
        source.input_at += count;
        return static_cast<long>(count);
    }
    if (source.input_ended) return 0;
    const long got = read_fd(source.descriptor.fd, into, size);
    if (got < 0) error = system_error(errno, source.path);
    return got;
}

}  // namespace intake
