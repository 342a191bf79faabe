/*
 * Works out whether a log file is still the one a stored position belongs to. Facts from statx are
 * compared with the entry by same_inode, and a length and CRC-32 of the file's opening bytes, made
 * by head_of, are checked later by compare_head. read_file_prefix supplies those bytes, at most
 * HEAD_BYTES of them, from plain and compressed files alike.
 */
#include "intake/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <isa-l/crc.h>

namespace intake {
namespace {

bool from_statx(int dirfd, const char* path, int flags, FileFacts& facts) {
    struct statx status;
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) return false;
    facts.device = static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor));
    facts.inode = status.stx_ino;
    facts.size = status.stx_size;
    facts.modified_s = status.stx_mtime.tv_sec;
    facts.changed_s = status.stx_ctime.tv_sec;
    facts.regular = S_ISREG(status.stx_mode);
    // Zero stands for an unknown birth time. The cast comes first so that the product is 64-bit: 5
    // s and 7 ns give 5000000007.
    facts.birth_ns = (status.stx_mask & STATX_BTIME) != 0 && status.stx_btime.tv_sec > 0
                         ? static_cast<std::uint64_t>(status.stx_btime.tv_sec) * 1000000000u + status.stx_btime.tv_nsec
                         : 0;
    return true;
}

}  // namespace

bool facts_of_path(const std::string& path, FileFacts& facts, bool follow_links) {
    return from_statx(AT_FDCWD, path.c_str(), follow_links ? 0 : AT_SYMLINK_NOFOLLOW, facts);
}

// AT_EMPTY_PATH describes the open file itself, whatever its path leads to by now.
bool facts_of_descriptor(int fd, FileFacts& facts) { return from_statx(fd, "", AT_EMPTY_PATH, facts); }

// An inode number can be reused after a deletion, and a differing birth time exposes that. When
// either side lacks one, device and inode decide alone.
bool same_inode(const FilePosition& entry, const FileFacts& facts) {
    return entry.device == facts.device && entry.inode == facts.inode &&
           (entry.birth_ns == 0 || facts.birth_ns == 0 || entry.birth_ns == facts.birth_ns);
}

std::uint32_t crc32_of(std::string_view bytes) {
    // ISA-L's is the same function as zlib's, faster.
    return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The head ends with the first line or at the offset, whichever is sooner, so bytes past the
// offset never count. For "ab\ncd", offset 10 gives 3 bytes and offset 2 gives 2; offset 0 gives
// an empty head.
Head head_of(std::string_view prefix, std::uint64_t offset) {
    const std::size_t line_feed = prefix.find('\n');
    const std::uint64_t first_line = line_feed == std::string_view::npos ? prefix.size() : line_feed + 1;
    const auto bytes = static_cast<std::size_t>(std::min(first_line, offset));
    if (bytes == 0) return {};
    return {bytes, crc32_of(prefix.substr(0, bytes))};
}

HeadVerdict compare_head(const FilePosition& entry, std::string_view prefix) {
    if (entry.head_bytes == 0) return HeadVerdict::none;
    // A prefix shorter than the recorded head is different without any checksum.
    return entry.head_bytes <= prefix.size() &&
                   crc32_of(prefix.substr(0, static_cast<std::size_t>(entry.head_bytes))) == entry.head_crc32
               ? HeadVerdict::same
               : HeadVerdict::different;
}

// pread leaves the descriptor's own offset alone, so a later reader is not disturbed. Short reads
// are continued until HEAD_BYTES or the end of the file. On false, errno still holds the cause,
// which read_file_prefix reports.
bool read_plain_prefix(int fd, std::string& prefix) {
    prefix.resize(HEAD_BYTES);
    std::size_t done = 0;
    while (done < HEAD_BYTES) {
        const ssize_t got = ::pread(fd, prefix.data() + done, HEAD_BYTES - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    prefix.resize(done);
    return true;
}

// Unlike pread, this consumes the source. An empty result means success.
std::string read_stream_prefix(LogSource& source, std::string& prefix) {
    prefix.resize(HEAD_BYTES);
    std::size_t done = 0;
    std::string error;
    while (done < HEAD_BYTES) {
        const long got = read_log_source(source, prefix.data() + done, HEAD_BYTES - done, error);
        if (got < 0) return error;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    prefix.resize(done);
    return {};
}

bool read_file_prefix(const std::string& path, const FileFacts& facts, std::string& prefix, bool& compressed,
                      std::string& error) {
    LogSource source;
    if (std::string problem = open_log_source(source, path); !problem.empty()) {
        error = std::move(problem);
        return false;
    }
    FileFacts opened;
    // The path may have come to name another file since the facts were taken. That returns false
    // with error untouched, which tells it apart from a failed open or read.
    if (!facts_of_descriptor(source.descriptor.fd, opened) || opened.device != facts.device ||
        opened.inode != facts.inode) {
        return false;
    }
    compressed = source.compressed;
    if (!source.compressed) {
        if (read_plain_prefix(source.descriptor.fd, prefix)) return true;
        error = std::string(std::strerror(errno)) + ": '" + path + "'";
        return false;
    }
    error = read_stream_prefix(source, prefix);
    return error.empty();
}

}  // namespace intake
