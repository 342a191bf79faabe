// The names logrotate gives a log's rotations, so that a run can find the
// files a log was rotated into. Internal to file reads.
#pragma once

#include <string_view>

namespace intake {

// What follows the log's name in a rotation's name.
struct RotationSuffix {
    bool matches = false;
    bool dated = false;         // a date made by `dateext`, not a number
    std::string_view rank;      // the number or the date, digits only
    bool compressed = false;    // .gz, .xz, .zst or .bz2 after it
};

// Whether `name` is `log_name` followed by `.N` (digits) or by `-` and a date
// of 8 to 14 digits (`dateext`'s -%Y%m%d, -%Y%m%d%H, ... or -%s), then
// optionally by .gz, .xz, .zst or .bz2. Another log that merely shares the
// prefix, such as `access.log-site2.log`, is not one.
RotationSuffix rotation_suffix(std::string_view name, std::string_view log_name);

// Whether a name itself looks like a rotated file's (it ends in such a
// suffix, or in a compression suffix): the web server writes no such file,
// so a log of that name does not grow once it has been read.
bool looks_rotated(std::string_view name);

// Of two rotations of one log with the same modification time, whether `a`
// holds the older lines: a higher number, an earlier date.
bool rotated_earlier(const RotationSuffix& a, const RotationSuffix& b);

}  // namespace intake
