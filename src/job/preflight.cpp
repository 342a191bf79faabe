#include "job/preflight.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "intake/small_file.hpp"
#include "job/run_lock.hpp"

namespace job {
namespace {

// The error of writing `path`, or 0; a file that is not there yet is no
// problem when `only_if_there`.
int write_error(const std::string& path, int mode, bool only_if_there) {
    if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return 0;
    const int error = errno;
    return only_if_there && error == ENOENT ? 0 : error;
}

// SQLite follows a link to the database and writes its journal beside the
// file it leads to.
std::string database_file(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

}  // namespace

std::vector<std::string> write_problems(const JobSettings& settings) {
    std::vector<std::string> problems;
    const auto check = [&](const std::string& path, int mode, bool only_if_there, const std::string& what) {
        if (const int error = write_error(path, mode, only_if_there); error != 0) {
            problems.push_back(what + " '" + path + "': " + std::strerror(error));
        }
    };
    // The checkpoint's and the positions file's directories are checked at
    // the start of every run; the lock file is opened for writing there.
    check(lock_path(settings.checkpoint_path), W_OK, true, "Cannot write the lock file");

    const std::string database = database_file(settings.database_path);
    check(database, W_OK, false, "Cannot write the database file");
    // The rollback journal is made beside it for every transaction; the
    // files of a database in WAL mode are there already.
    check(intake::directory_of(database), W_OK | X_OK, false, "Cannot write in the database's directory");
    for (const char* suffix : {"-wal", "-shm"}) {
        check(database + suffix, W_OK, true, "Cannot write the database's file");
    }
    return problems;
}

}  // namespace job
