/*
 * Turns a log path into the name and directory prefixes under which its rotations are searched: a
 * link is resolved first, the result split at its last slash, and a second directory added only
 * when it differs from the first.
 */
#include "intake/rotation_places.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace intake {
namespace {

// Empty text stays empty: it means the current directory, and adding a slash would make it the
// root.
std::string as_directory(std::string path) {
    if (!path.empty() && !path.ends_with('/')) path += '/';
    return path;
}

// The file a link leads to, all links on the way followed; empty when the
// path is no link or leads nowhere.
std::string link_target(const std::string& path) {
    struct stat status;
    // `lstat` looks at the link itself; `stat` would follow it and never report one.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return {};
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// Two spellings of one directory would list each rotation twice.
bool same_directory(const std::string& a, const std::string& b) {
    struct stat first, second;
    if (::stat(a.empty() ? "." : a.c_str(), &first) != 0 || ::stat(b.empty() ? "." : b.c_str(), &second) != 0) {
        // When either directory cannot be examined, only identical spelling counts as the same.
        return a == b;
    }
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

std::string directory_prefix(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string file_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

RotationPlaces rotation_places(const std::string& log_path, const std::string& rotations_directory) {
    const std::string target = link_target(log_path);
    const std::string& file = target.empty() ? log_path : target;
    RotationPlaces places{file_name(file), {directory_prefix(file)}};
    if (!rotations_directory.empty()) {
        // For `/var/log/a.log`, `old` becomes `/var/log/old/`; for a linked log, the base is the
        // target's directory.
        std::string other = as_directory(rotations_directory.starts_with('/')
                                             ? rotations_directory
                                             : places.directories.front() + rotations_directory);
        if (!same_directory(other, places.directories.front())) places.directories.push_back(std::move(other));
    }
    return places;
}

}  // namespace intake
