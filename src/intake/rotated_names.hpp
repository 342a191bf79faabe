// The names logrotate gives a log's rotations, so that a run can find the
// files a log was rotated into. Internal to file reads.
#pragma once

#include <string_view>

namespace intake {

// What a rotation's name adds to the log's name.
struct RotationSuffix {
    bool matches = false;
    bool dated = false;         // a date made by `dateext`, not a number
    // The number (digits only), or the date as its `dateformat` wrote it
    // (digit runs and separators).
    std::string_view rank;
    bool compressed = false;    // a compression suffix follows
    // That suffix is none of gzip's, xz's, zstd's or bzip2's own (a
    // `compressext` such as .gzip): the file is a rotation only if its bytes
    // are compressed, so that a copy kept by hand (`access.log.1.tmp`) is not.
    bool unknown_compression = false;
};

// Whether `name` is a rotation of the log `log_name`, as logrotate names one:
// - the log's name, then `.N` (`start 0` gives `.0`), or the expansion of a
//   `dateformat` (its specifiers give runs of at least two digits; what
//   separates them and the log's name is any of - _ . + : , @), such as
//   `-20270101`, `-2027-01-01` or `-20270101-1798765401`;
// - with `extension`, that mark before the log's extension instead:
//   `access.1.log` and `access-20270101.log` for `access.log`;
// - then, optionally, a compression suffix: a dot, a letter, then letters or
//   digits (`.gz`, `.zst`, `.gzip`).
// Another log that merely shares the prefix, such as `access.log-site2.log`
// or `access.log.bak`, is not one: what follows the log's name has no mark.
RotationSuffix rotation_suffix(std::string_view name, std::string_view log_name);

// Whether a name itself looks like a rotated file's (it ends in such a mark,
// perhaps followed by an extension, or in a known compression suffix): the
// web server writes no such file, so a log of that name does not grow once
// it has been read.
bool looks_rotated(std::string_view name);

// Of two rotations of one log with the same modification time, whether `a`
// holds the older lines: a higher number, an earlier date.
bool rotated_earlier(const RotationSuffix& a, const RotationSuffix& b);

}  // namespace intake
