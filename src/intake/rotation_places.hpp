// Where a log's rotations are to be found: beside the file the log's path
// leads to, and in the directory logrotate moves them to (`olddir`).
// Internal to file reads.
#pragma once

#include <string>
#include <vector>

namespace intake {

struct RotationPlaces {
    // The name logrotate rotates: the log's own, or its link's target's.
    std::string log_name;
    // Each ends in '/', or is empty for the current directory; the log's own
    // comes first.
    std::vector<std::string> directories;
};

// For a log path that is a symbolic link, logrotate renames the file it
// points to beside that file, under that file's name: the link is followed.
// `rotations_directory` (empty for none) is read as logrotate reads `olddir`:
// relative to the log's directory unless it is absolute.
RotationPlaces rotation_places(const std::string& log_path, const std::string& rotations_directory);

// The path's directory with its '/', or empty text; and its last name.
std::string directory_prefix(const std::string& path);
std::string file_name(const std::string& path);

}  // namespace intake
