#include "intake/resume_plan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <isa-l/crc.h>
#include <memory>

#include "intake/line_reader.hpp"

namespace intake {
namespace {

const FilePosition* find_position(const std::vector<FilePosition>& known, const struct stat& status) {
    for (const FilePosition& entry : known) {
        if (names_file(entry, status)) return &entry;
    }
    return nullptr;
}

// Drops the first `count` bytes of the log's (decompressed) text, keeping the
// last `keep` of them in `tail`: compressed text can only be skipped by
// decompressing it.
enum class Dropped { all, log_ended, failed };
Dropped drop_prefix(LogSource& source, std::uint64_t count, std::uint64_t keep, std::string& tail,
                    std::string& error) {
    const auto block = std::make_unique_for_overwrite<char[]>(NGINX_LOG_CHUNK_SIZE);
    const std::uint64_t keep_from = count - std::min(keep, count);
    for (std::uint64_t at = 0; at < count;) {
        const long got = read_log_source(source, block.get(),
                                         static_cast<std::size_t>(std::min<std::uint64_t>(NGINX_LOG_CHUNK_SIZE, count - at)),
                                         error);
        if (got < 0) return Dropped::failed;
        if (got == 0) return Dropped::log_ended;
        const auto size = static_cast<std::uint64_t>(got);
        if (at + size > keep_from) {
            const std::uint64_t skip = at < keep_from ? keep_from - at : 0;
            tail.append(block.get() + skip, static_cast<std::size_t>(size - skip));
        }
        at += size;
    }
    return Dropped::all;
}

// The bytes of a plain file before `offset` that a position's hash covers.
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

}  // namespace

bool names_file(const FilePosition& entry, const struct stat& status) {
    return entry.device == static_cast<std::uint64_t>(status.st_dev) &&
           entry.inode == static_cast<std::uint64_t>(status.st_ino);
}

std::uint32_t crc32_of(std::string_view bytes) {
    // ISA-L's is the same function as zlib's, faster.
    return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

ResumePlan plan_resume(LogSource& source, struct stat& status, const std::vector<FilePosition>& known,
                       bool resume_only) {
    ResumePlan plan;
    const FilePosition* const entry = S_ISREG(status.st_mode) ? find_position(known, status) : nullptr;
    if (!entry) return plan;
    std::string before;
    bool matches = false;
    if (!source.compressed) {
        if (static_cast<std::uint64_t>(status.st_size) < entry->offset) {
            plan.start = ReadStart::truncated;
        } else {
            matches = read_before(source.descriptor.fd, entry->offset, entry->line_bytes, before) &&
                      crc32_of(before) == entry->line_crc32;
        }
    } else if (!resume_only) {
        switch (drop_prefix(source, entry->offset, entry->line_bytes, before, plan.error)) {
            case Dropped::failed:
                return plan;
            case Dropped::log_ended:
                plan.start = ReadStart::truncated;
                break;
            case Dropped::all:
                matches = crc32_of(before) == entry->line_crc32;
                break;
        }
        if (!matches) {
            // The decompressed bytes are gone: start the file again.
            const std::string path = source.path;
            source = LogSource{};
            if (std::string reopen = open_log_source(source, path); !reopen.empty()) {
                plan.error = std::move(reopen);
                return plan;
            }
            if (::fstat(source.descriptor.fd, &status) != 0) status.st_mode = 0;
        }
    }
    if (matches) {
        plan.start = ReadStart::resumed;
        plan.position = *entry;
        plan.after_cr = !before.empty() && before.back() == '\r';
    }
    return plan;
}

}  // namespace intake
