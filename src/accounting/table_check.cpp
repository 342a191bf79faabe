#include "accounting/table_check.hpp"

#include "accounting/connection.hpp"
#include "accounting/table_schema.hpp"
#include "intake/small_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace accounting {
namespace {

// A database in WAL mode says so in its header (bytes 18 and 19 are 2).
bool in_wal_mode(const std::string& path) {
    const intake::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return false;
    std::array<unsigned char, 20> header{};
    const ssize_t got = ::pread(file.fd, header.data(), header.size(), 0);
    return got == static_cast<ssize_t>(header.size()) && header[18] == 2 && header[19] == 2;
}

// The path as a file: URI; bytes other than unreserved ones and '/' are
// escaped, so that '?', '#' and '%' in a name stay part of it.
std::string file_uri(const std::string& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += HEX[c >> 4];
            uri += HEX[c & 15];
        }
    }
    return uri;
}

}  // namespace

bool open_read_only(const std::string& database_path, Connection& connection) {
    // Read-only, a rollback-journal database is read under a shared lock and
    // nothing is created. A WAL database would get its -wal and -shm files
    // made, and left behind, by a reader that finds none; none there means
    // that no connection has the database open and every page is in the
    // file itself, so it is read as it is, without those files or locks.
    std::string uri = file_uri(database_path) + "?mode=ro";
    struct stat status;
    if (in_wal_mode(database_path) && ::stat((database_path + "-shm").c_str(), &status) != 0) uri += "&immutable=1";
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    connection.reset(handle);
    return opened == SQLITE_OK;
}

std::optional<DatabaseError> check_consumption_table(const std::string& database_path) {
    Connection connection;
    const bool opened = open_read_only(database_path, connection);
    sqlite3* const handle = connection.get();
    const auto failure = [&] {
        DatabaseError error = sqlite_error(handle);
        error.path = database_path;
        return error;
    };
    if (!opened) return failure();
    sqlite3_busy_timeout(handle, BUSY_TIMEOUT_MS);
    const std::optional<std::vector<std::string>> columns = column_names(handle, false);
    if (!columns) return failure();
    const std::vector<std::string>& found = *columns;
    if (found.empty()) {
        return DatabaseError{.kind = DatabaseError::Kind::sqlite, .code = SQLITE_ERROR, .system_errno = 0,
                             .path = database_path, .message = "no such table: trafficConsumption"};
    }
    // Column names compare without letter case in SQLite.
    std::string missing;
    int missing_count = 0;
    for (const char* needed : CONSUMPTION_COLUMNS) {
        bool there = false;
        for (const std::string& name : found) there = there || ::strcasecmp(name.c_str(), needed) == 0;
        if (!there) missing += std::string(missing_count++ ? ", " : "") + needed;
    }
    if (missing_count > 0) {
        DatabaseError error = content_error("table trafficConsumption has no column" +
                                            std::string(missing_count > 1 ? "s " : " ") + missing);
        error.path = database_path;
        return error;
    }
    return std::nullopt;
}

}  // namespace accounting
