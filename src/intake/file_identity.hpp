// What tells one log file from another: the inode's facts (a fast path) and
// the file's head, the first line of its (decompressed) text. Internal to
// file reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "intake/intake.hpp"
#include "intake/log_source.hpp"

namespace intake {

struct FileFacts {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t birth_ns = 0;  // 0 where the file system keeps no birth time
    std::uint64_t size = 0;
    std::int64_t modified_s = 0; // modification time, seconds since the epoch
    // Status change time: a file made, renamed or given another modification
    // time (as logrotate's compression does) has a new one.
    std::int64_t changed_s = 0;
    bool regular = false;
};

// statx of a path (links not followed) or of an open descriptor; false when
// it cannot be looked at.
bool facts_of_path(const std::string& path, FileFacts& facts, bool follow_links = false);
bool facts_of_descriptor(int fd, FileFacts& facts);

// Device and inode are the entry's, and the birth times, where both are
// known, agree: the fast path to an entry's file, never proof on its own.
bool same_inode(const FilePosition& entry, const FileFacts& facts);

// The CRC-32 of gzip and zlib that a position's hashes are.
std::uint32_t crc32_of(std::string_view bytes);

// The head a position records, from the first bytes of the file's text (as
// read_plain_prefix gives them) and where its read stopped: its first line,
// its end included, or as much of it as was read.
struct Head {
    std::uint64_t bytes = 0;
    std::uint32_t crc32 = 0;
};
Head head_of(std::string_view prefix, std::uint64_t offset);

enum class HeadVerdict { none, same, different };
// Compares the entry's head with a file's first bytes; `none` for an entry
// without a head.
HeadVerdict compare_head(const FilePosition& entry, std::string_view prefix);

// The first bytes of a plain file, by position: HEAD_BYTES, or more up to
// the end of the first line, at most MAX_HEAD_BYTES (fewer in a shorter
// file); false on a read failure.
bool read_plain_prefix(int fd, std::string& prefix);
// As many first bytes of the source's text, taken from the source; returns
// the failure, or empty text.
std::string read_stream_prefix(LogSource& source, std::string& prefix);

// The `count` bytes of a plain file just before `offset`, which a
// position's hash covers; false when they cannot all be read.
bool read_before(int fd, std::uint64_t offset, std::uint64_t count, std::string& bytes);

// Drops the next `count` bytes of the source's (decompressed) text, keeping
// the last `keep` of them in `tail`: compressed text can only be skipped by
// decompressing it.
enum class Dropped { all, log_ended, failed };
Dropped drop_prefix(LogSource& source, std::uint64_t count, std::uint64_t keep, std::string& tail,
                    std::string& error);

// The first bytes of the file at `path`, decompressed: what is needed to
// compare its head with entries. `facts` must still describe the file
// opened, else the name now leads elsewhere (or nowhere) and false is
// returned with no error.
bool read_file_prefix(const std::string& path, const FileFacts& facts, std::string& prefix, bool& compressed,
                      std::string& error);

// Whether the file at `path` (`prefix` its first bytes, `facts` as it was
// looked at) is the entry's file, or a copy of it: it has the entry's head,
// and at the entry's position the last line read there. The same beginning
// alone is no proof: two files whose first lines are alike up to the head's
// length would be taken for one. A compressed file is decompressed up to the
// position. False for an entry without a head, and when the file cannot be
// read or is another inode by now.
bool holds_entry(const std::string& path, const FileFacts& facts, std::string_view prefix,
                 const FilePosition& entry);

}  // namespace intake
