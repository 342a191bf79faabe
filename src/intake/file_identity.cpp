/*
 * Tells whether a file on disk is the one a recorded position belongs to. Device, inode and birth
 * time from statx give a quick answer; the proof is in the text, where the CRC-32 of the first
 * line and that of the last line read must both match the entry. A caller takes a file's facts,
 * reads its prefix, then checks entries against both. Since a name can lead to another file
 * between these steps, each opening by path is checked again by device and inode on the
 * descriptor.
 */
#include "intake/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <isa-l/crc.h>

#include "intake/line_reader.hpp"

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
    // Birth time counts as unknown, 0, when the file system did not fill it in or gave no positive
    // second. Otherwise it is one number of nanoseconds: 2 s and 5 ns give 2000000005.
    facts.birth_ns = (status.stx_mask & STATX_BTIME) != 0 && status.stx_btime.tv_sec > 0
                         ? static_cast<std::uint64_t>(status.stx_btime.tv_sec) * 1000000000u + status.stx_btime.tv_nsec
                         : 0;
    return true;
}

}  // namespace

// With links not followed, a symbolic link is described itself, so `regular` is false for it even
// when it leads to a plain file.
bool facts_of_path(const std::string& path, FileFacts& facts, bool follow_links) {
    return from_statx(AT_FDCWD, path.c_str(), follow_links ? 0 : AT_SYMLINK_NOFOLLOW, facts);
}

// The empty path with AT_EMPTY_PATH makes statx describe the open descriptor, whatever its name
// leads to by now.
bool facts_of_descriptor(int fd, FileFacts& facts) { return from_statx(fd, "", AT_EMPTY_PATH, facts); }

bool same_inode(const FilePosition& entry, const FileFacts& facts) {
    return entry.device == facts.device && entry.inode == facts.inode &&
           (entry.birth_ns == 0 || facts.birth_ns == 0 || entry.birth_ns == facts.birth_ns);
}

std::uint32_t crc32_of(std::string_view bytes) {
    // ISA-L's is the same function as zlib's, faster.
    return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// For the prefix "ab\ncd" and offset 5 the head is the 3 bytes "ab\n"; for offset 2 it is "ab", as
// the hash must not cover bytes past the position. Without a line feed the whole prefix stands for
// the first line. Offset 0 or an empty prefix gives a head of 0 bytes, which compare_head answers
// with `none`.
Head head_of(std::string_view prefix, std::uint64_t offset) {
    const std::size_t line_feed = prefix.find('\n');
    const std::uint64_t first_line = line_feed == std::string_view::npos ? prefix.size() : line_feed + 1;
    const auto bytes = static_cast<std::size_t>(std::min(first_line, offset));
    if (bytes == 0) return {};
    return {bytes, crc32_of(prefix.substr(0, bytes))};
}

HeadVerdict compare_head(const FilePosition& entry, std::string_view prefix) {
    if (entry.head_bytes == 0) return HeadVerdict::none;
    // A prefix shorter than the recorded head is `different` without hashing: substr would quietly
    // cut the length and hash fewer bytes than the entry covers.
    return entry.head_bytes <= prefix.size() &&
                   crc32_of(prefix.substr(0, static_cast<std::size_t>(entry.head_bytes))) == entry.head_crc32
               ? HeadVerdict::same
               : HeadVerdict::different;
}

namespace {

// Whether the prefix read so far must go on: the first line has not ended
// within it (a long one: a client's long user name, say).
bool first_line_open(std::string_view prefix, std::size_t searched_from) {
    return prefix.find('\n', searched_from) == std::string_view::npos && prefix.size() < MAX_HEAD_BYTES;
}

// Reads into `prefix` with `read` (bytes asked for, at the offset given)
// until the first line ends, at HEAD_BYTES at least; false on a failure.
template <typename Read>
bool read_prefix(std::string& prefix, const Read& read) {
    prefix.clear();
    std::size_t searched = 0;
    std::size_t want = HEAD_BYTES;
    for (;;) {
        const std::size_t done = prefix.size();
        prefix.resize(want);
        std::size_t at = done;
        bool ended = false;
        while (at < want) {
            // A read may give fewer bytes than asked for, so the loop goes on until the round is
            // full or the text ends.
            const long got = read(prefix.data() + at, want - at, at);
            if (got < 0) {
                prefix.resize(at);
                return false;
            }
            if (got == 0) {
                ended = true;
                break;
            }
            at += static_cast<std::size_t>(got);
        }
        prefix.resize(at);
        // Only the bytes added in this round are searched; the earlier ones are known to hold no
        // line feed.
        if (ended || !first_line_open(prefix, searched)) return true;
        searched = prefix.size();
        // `want` is the total length, not the amount to add: after 1000 bytes without a line feed
        // the next round goes up to 2000 and reads 1000 more.
        want = std::min(MAX_HEAD_BYTES, prefix.size() * 2);
    }
}

}  // namespace

bool read_plain_prefix(int fd, std::string& prefix) {
    return read_prefix(prefix, [&](char* into, std::size_t size, std::size_t at) -> long {
        for (;;) {
            // pread leaves the descriptor's own file offset where it was, so looking at the prefix
            // takes nothing from a later read.
            const ssize_t got = ::pread(fd, into, size, static_cast<off_t>(at));
            if (got >= 0 || errno != EINTR) return static_cast<long>(got);
        }
    });
}

std::string read_stream_prefix(LogSource& source, std::string& prefix) {
    std::string error;
    // The offset is ignored because a stream only gives its next bytes. They are gone from the
    // source afterwards, so a caller that reads on must use `prefix` first. A failure shows in
    // `error`, not in the result dropped here.
    read_prefix(prefix, [&](char* into, std::size_t size, std::size_t) {
        return read_log_source(source, into, size, error);
    });
    return error;
}

// `count` must not exceed `offset`, or the unsigned subtraction wraps. Offset 500 and count 80
// read bytes 420 to 499; a file that ends before 500 gives false.
bool read_before(int fd, std::uint64_t offset, std::uint64_t count, std::string& bytes) {
    bytes.resize(static_cast<std::size_t>(count));
    for (std::uint64_t done = 0; done < count;) {
        const ssize_t got = ::pread(fd, bytes.data() + done, static_cast<std::size_t>(count - done),
                                    static_cast<off_t>(offset - count + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

Dropped drop_prefix(LogSource& source, std::uint64_t count, std::uint64_t keep, std::string& tail,
                    std::string& error) {
    const auto block = std::make_unique_for_overwrite<char[]>(NGINX_LOG_CHUNK_SIZE);
    // With count 1000 and keep 100, keeping starts at 900. A block of 150 bytes at 800 skips its
    // first 100 and appends 50; the next read asks for at most the 50 left, so nothing after the
    // position is taken from the source.
    const std::uint64_t keep_from = count - std::min(keep, count);
    for (std::uint64_t at = 0; at < count;) {
        const long got = read_log_source(
            source, block.get(), static_cast<std::size_t>(std::min<std::uint64_t>(NGINX_LOG_CHUNK_SIZE, count - at)),
            error);
        if (got < 0) return Dropped::failed;
        if (got == 0) return Dropped::log_ended;
        const auto size = static_cast<std::uint64_t>(got);
        if (at + size > keep_from) {
            const std::uint64_t skip = at < keep_from ? keep_from - at : 0;
            // Appended, never cleared: `tail` should come in empty if it is to hold only the kept
            // bytes.
            tail.append(block.get() + skip, static_cast<std::size_t>(size - skip));
        }
        at += size;
    }
    return Dropped::all;
}

bool read_file_prefix(const std::string& path, const FileFacts& facts, std::string& prefix, bool& compressed,
                      std::string& error) {
    LogSource source;
    if (std::string problem = open_log_source(source, path); !problem.empty()) {
        // Renamed or removed since it was listed (logrotate at work between
        // the listing and the read): gone, not unreadable. Kept as a file
        // that could not be read, its inode, met again under the next name,
        // would be read whole as lines no run billed.
        if (FileFacts now; !facts_of_path(path, now) || now.device != facts.device || now.inode != facts.inode) {
            return false;
        }
        error = std::move(problem);
        return false;
    }
    FileFacts opened;
    // The name may have been given to another file after `facts` was taken. The descriptor settles
    // which file was opened, before `compressed` or `prefix` is set from it.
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

bool holds_entry(const std::string& path, const FileFacts& facts, std::string_view prefix,
                 const FilePosition& entry) {
    // The head is compared first because it needs no opening of the file; an entry without a head
    // gets `none` and ends here too.
    if (compare_head(entry, prefix) != HeadVerdict::same) return false;
    // read_before subtracts `line_bytes` from `offset`, so the last line must lie wholly before
    // the position.
    assert(entry.line_bytes <= entry.offset && entry.head_bytes <= entry.offset);
    LogSource source;
    if (!open_log_source(source, path).empty()) return false;
    FileFacts opened;
    if (!facts_of_descriptor(source.descriptor.fd, opened) || opened.device != facts.device ||
        opened.inode != facts.inode) {
        return false;
    }
    std::string last_line;
    if (!source.compressed) {
        if (opened.size < entry.offset ||
            !read_before(source.descriptor.fd, entry.offset, entry.line_bytes, last_line)) {
            return false;
        }
    } else {
        std::string error;
        // Text that ends before the position counts as no match, just as a failed read does; the
        // reason is not passed on.
        if (drop_prefix(source, entry.offset, entry.line_bytes, last_line, error) != Dropped::all) return false;
    }
    return crc32_of(last_line) == entry.line_crc32;
}

}  // namespace intake
