#include "accounting/table_check.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace accounting {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;  // as long as a run waits for another writer

struct ReadConnection {
    sqlite3* handle = nullptr;
    ReadConnection() = default;
    ReadConnection(const ReadConnection&) = delete;
    ReadConnection& operator=(const ReadConnection&) = delete;
    ~ReadConnection() { sqlite3_close_v2(handle); }
};

struct Query {
    sqlite3_stmt* handle = nullptr;
    Query() = default;
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query() { sqlite3_finalize(handle); }
};

// A database in WAL mode says so in its header (bytes 18 and 19 are 2).
bool in_wal_mode(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<unsigned char, 20> header{};
    const ssize_t got = ::pread(fd, header.data(), header.size(), 0);
    ::close(fd);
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

std::string check_consumption_table(const std::string& database_path) {
    // Read-only, a rollback-journal database is read under a shared lock and
    // nothing is created. A WAL database would get its -wal and -shm files
    // made, and left behind, by a reader that finds none; none there means
    // that no connection has the database open and every page is in the
    // file itself, so it is read as it is, without those files or locks.
    std::string uri = file_uri(database_path) + "?mode=ro";
    struct stat status;
    if (in_wal_mode(database_path) && ::stat((database_path + "-shm").c_str(), &status) != 0) uri += "&immutable=1";
    ReadConnection connection;
    const auto sqlite_failure = [&] {
        return std::string("SQLite error occurred: ") +
               (connection.handle ? sqlite3_errmsg(connection.handle) : "out of memory");
    };
    if (sqlite3_open_v2(uri.c_str(), &connection.handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        return sqlite_failure();
    }
    sqlite3_busy_timeout(connection.handle, BUSY_TIMEOUT_MS);
    Query columns;
    if (sqlite3_prepare_v2(connection.handle, "SELECT name FROM pragma_table_info('trafficConsumption')", -1,
                           &columns.handle, nullptr) != SQLITE_OK) {
        return sqlite_failure();
    }
    std::vector<std::string> found;
    int step;
    while ((step = sqlite3_step(columns.handle)) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(columns.handle, 0);
        if (name) found.emplace_back(reinterpret_cast<const char*>(name));
    }
    if (step != SQLITE_DONE) return sqlite_failure();
    if (found.empty()) return "SQLite error occurred: no such table: trafficConsumption";
    // Column names compare without letter case in SQLite.
    std::string missing;
    int missing_count = 0;
    for (const char* needed : CONSUMPTION_COLUMNS) {
        bool there = false;
        for (const std::string& name : found) there = there || ::strcasecmp(name.c_str(), needed) == 0;
        if (!there) missing += std::string(missing_count++ ? ", " : "") + needed;
    }
    if (missing_count > 0) {
        return "An error occurred: table trafficConsumption has no column" + std::string(missing_count > 1 ? "s " : " ") +
               missing;
    }
    return {};
}

}  // namespace accounting
