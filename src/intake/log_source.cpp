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
constexpr unsigned char GZIP_MAGIC[] = {0x1f, 0x8b};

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
    const long got = read_fd(source.fd, source.input.get(), COMPRESSED_BLOCK);
    if (got < 0) {
        error = system_error(errno, source.path);
        return false;
    }
    source.input_size = static_cast<std::size_t>(got);
    source.input_at = 0;
    source.input_ended = got == 0;
    return true;
}

std::string damaged(const LogSource& source, const char* problem) {
    return "the compressed log '" + source.path + "' " + problem;
}

long read_compressed(LogSource& source, char* into, std::size_t size, std::string& error) {
    z_stream& z = source.stream;
    z.next_out = reinterpret_cast<Bytef*>(into);
    z.avail_out = static_cast<uInt>(size);
    while (z.avail_out > 0) {
        if (!refill(source, error)) return -1;
        const std::size_t available = source.input_size - source.input_at;
        if (!source.in_member) {
            // Between members: the log ends here, or another member starts (as
            // `cat a.gz b.gz` makes).
            if (available == 0) break;
            if (source.input.get()[source.input_at] != GZIP_MAGIC[0]) {
                error = damaged(source, "has data after its compressed stream that is not a gzip member");
                return -1;
            }
            if (inflateReset(&z) != Z_OK) {
                error = damaged(source, "cannot be decompressed");
                return -1;
            }
            source.in_member = true;
        }
        if (available == 0) {
            error = damaged(source, "is truncated: the compressed stream ends early");
            return -1;
        }
        z.next_in = source.input.get() + source.input_at;
        z.avail_in = static_cast<uInt>(available);
        const int status = inflate(&z, Z_NO_FLUSH);
        source.input_at = source.input_size - z.avail_in;
        if (status == Z_STREAM_END) {
            source.in_member = false;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            error = damaged(source, "is corrupt: ") + (z.msg ? z.msg : "invalid compressed data");
            return -1;
        }
    }
    return static_cast<long>(size - z.avail_out);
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
    source.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source.fd < 0) return system_error(errno, path);
    ::fcntl(source.fd, F_SETFL, ::fcntl(source.fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(source.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // Look at the first two bytes; a pipe may hand them over one at a time.
    source.input = std::make_unique_for_overwrite<unsigned char[]>(COMPRESSED_BLOCK);
    while (source.input_size < sizeof GZIP_MAGIC) {
        const long got = read_fd(source.fd, source.input.get() + source.input_size,
                                 COMPRESSED_BLOCK - source.input_size);
        if (got < 0) return system_error(errno, path);
        if (got == 0) {
            source.input_ended = true;
            break;
        }
        source.input_size += static_cast<std::size_t>(got);
    }
    source.compressed = source.input_size >= sizeof GZIP_MAGIC &&
                        std::memcmp(source.input.get(), GZIP_MAGIC, sizeof GZIP_MAGIC) == 0;
    if (source.compressed) {
        // 16 + MAX_WBITS: gzip framing only, never raw deflate or zlib data.
        if (inflateInit2(&source.stream, 16 + MAX_WBITS) != Z_OK) {
            return "the compressed log '" + path + "' cannot be decompressed: out of memory";
        }
        source.stream_ready = true;
        source.in_member = true;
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
    const long got = read_fd(source.fd, into, size);
    if (got < 0) error = system_error(errno, source.path);
    return got;
}

void close_log_source(LogSource& source) {
    if (source.stream_ready) inflateEnd(&source.stream);
    source.stream_ready = false;
    if (source.fd >= 0) ::close(source.fd);
    source.fd = -1;
}

}  // namespace intake
