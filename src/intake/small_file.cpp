#include "intake/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <simdjson.h>

namespace intake {
namespace {

// Decodes one UTF-8 sequence at `at`; a byte that starts no valid sequence
// stands for itself, so that nothing is ever lost from the text.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size() ||
        !simdjson::validate_utf8(text.data() + at, static_cast<std::size_t>(length))) {
        ++at;
        return lead;
    }
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) value = (value << 6) | (byte(at + i) & 0x3F);
    at += length;
    return value;
}

void append_unicode_escape(std::string& out, char32_t unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_code_point(text, at);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= 0x20 && c <= 0x7E) {
                    out += static_cast<char>(c);
                } else if (c > 0xFFFF) {
                    const char32_t v = c - 0x10000;
                    append_unicode_escape(out, 0xD800 + (v >> 10));
                    append_unicode_escape(out, 0xDC00 + (v & 0x3FF));
                } else {
                    append_unicode_escape(out, c);
                }
        }
    }
    out += '"';
}

void FileDescriptor::reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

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
