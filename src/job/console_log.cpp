#include "job/console_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace job {
namespace {

bool journal_priorities = false;

void write_line(LogLevel level, std::string_view message) {
    const std::string line = format_log_line(level, message, journal_priorities);
    // One write per line, so lines of concurrent writers never interleave.
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t wrote = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;  // the line is lost; the run goes on as if it were written
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

}  // namespace

std::string format_log_line(LogLevel level, std::string_view message, bool priority) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[48];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + length, sizeof stamp - length, ",%03ld", now.tv_nsec / 1000000);
    // sd-daemon(3)'s levels: LOG_ERR, LOG_WARNING, LOG_INFO.
    std::string line = !priority ? "" : level == LogLevel::info ? "<6>" : level == LogLevel::warning ? "<4>" : "<3>";
    line += stamp;
    line += level == LogLevel::info ? " - INFO - " : level == LogLevel::warning ? " - WARNING - " : " - ERROR - ";
    // Paths and texts from files reach the console unchanged otherwise: a
    // line feed in a path would forge a line, an escape byte drive a terminal.
    // The OrgStreamBandwidth line can be megabytes long: copy runs of plain
    // bytes whole.
    static constexpr char HEX[] = "0123456789abcdef";
    line.reserve(line.size() + message.size() + 1);
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto byte = static_cast<unsigned char>(message[i]);
        if (byte >= 0x20 && byte != 0x7f) continue;
        line.append(message, plain_from, i - plain_from);
        if (byte == '\n') {
            line += "\\n";
        } else {
            line += "\\x";
            line += HEX[byte >> 4];
            line += HEX[byte & 0xf];
        }
        plain_from = i + 1;
    }
    line.append(message, plain_from);
    line += '\n';
    return line;
}

bool names_journal_stream(const char* journal_stream, int fd) {
    if (journal_stream == nullptr) return false;
    const char* const end = journal_stream + std::strlen(journal_stream);
    std::uint64_t device = 0, inode = 0;
    const auto [colon, device_error] = std::from_chars(journal_stream, end, device);
    if (device_error != std::errc() || colon == end || *colon != ':') return false;
    const auto [stop, inode_error] = std::from_chars(colon + 1, end, inode);
    if (inode_error != std::errc() || stop != end) return false;
    struct stat status;
    return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

void use_journal_priorities(bool use) { journal_priorities = use; }

void log_info(std::string_view message) { write_line(LogLevel::info, message); }
void log_warning(std::string_view message) { write_line(LogLevel::warning, message); }
void log_error(std::string_view message) { write_line(LogLevel::error, message); }

}  // namespace job
