#include "intake/resume_plan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace intake {
namespace {

// The first bytes of the file's text; a compressed file's are taken from the
// stream and handed out again by a read from the start.
bool take_prefix(LogSource& source, const FileFacts& facts, ResumePlan& plan) {
    if (!source.compressed) {
        // A pipe's bytes are read once, by the read itself; it has no position to keep.
        if (!facts.regular) return true;
        if (read_plain_prefix(source.descriptor.fd, plan.prefix)) return true;
        plan.error = std::string(std::strerror(errno)) + ": '" + source.path + "'";
        return false;
    }
    plan.error = read_stream_prefix(source, plan.prefix);
    plan.pending = plan.prefix;
    return plan.error.empty();
}

// Whether a compressed file holds the entry's last line just before its
// position; `before` receives those bytes.
Dropped compressed_matches(LogSource& source, const ResumePlan& plan, const FilePosition& entry, std::string& before,
                           std::string& pending, std::string& error) {
    const std::uint64_t taken = plan.prefix.size();
    const std::uint64_t line_from = entry.offset - entry.line_bytes;
    if (entry.offset <= taken) {
        before = plan.prefix.substr(static_cast<std::size_t>(line_from), static_cast<std::size_t>(entry.line_bytes));
        pending = plan.prefix.substr(static_cast<std::size_t>(entry.offset));
        return Dropped::all;
    }
    if (line_from < taken) before = plan.prefix.substr(static_cast<std::size_t>(line_from));
    return drop_prefix(source, entry.offset - taken, entry.offset - std::max(line_from, taken), before, error);
}

}  // namespace

ResumePlan plan_resume(LogSource& source, FileFacts& facts, const FilePosition* expected) {
    ResumePlan plan;
    if (!take_prefix(source, facts, plan)) return plan;
    if (!expected || !facts.regular) return plan;
    const FilePosition& entry = *expected;
    switch (compare_head(entry, plan.prefix)) {
        case HeadVerdict::different:
            return plan;  // a new file, on a reused inode or under the same name
        case HeadVerdict::none:
            if (!same_inode(entry, facts)) return plan;
            break;
        case HeadVerdict::same:
            break;
    }
    std::string before;
    bool matches = false;
    if (!source.compressed) {
        if (facts.size < entry.offset) {
            plan.start = ReadStart::truncated;
        } else {
            matches = read_before(source.descriptor.fd, entry.offset, entry.line_bytes, before) &&
                      crc32_of(before) == entry.line_crc32;
        }
    } else {
        std::string pending;
        switch (compressed_matches(source, plan, entry, before, pending, plan.error)) {
            case Dropped::failed:
                return plan;
            case Dropped::log_ended:
                plan.start = ReadStart::truncated;
                break;
            case Dropped::all:
                matches = crc32_of(before) == entry.line_crc32;
                break;
        }
        if (matches) {
            plan.pending = std::move(pending);
        } else {
            // The decompressed bytes are gone: start the file again.
            const std::string path = source.path;
            source = LogSource{};
            plan.prefix.clear();
            plan.pending.clear();
            if (std::string reopen = open_log_source(source, path); !reopen.empty()) {
                plan.error = std::move(reopen);
                return plan;
            }
            if (!facts_of_descriptor(source.descriptor.fd, facts)) facts.regular = false;
            if (!take_prefix(source, facts, plan)) return plan;
        }
    }
    // The same file (its inode) holding other bytes before the position.
    if (!matches && plan.start == ReadStart::from_start && same_inode(entry, facts)) plan.start = ReadStart::rewritten;
    if (matches) {
        plan.start = ReadStart::resumed;
        plan.position = entry;
        plan.after_cr = !before.empty() && before.back() == '\r';
    }
    return plan;
}

}  // namespace intake
