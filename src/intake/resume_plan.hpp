// Where a file's read begins: on from an earlier run's position when the file
// is the one that run read, else from its start. Internal to file reads.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "intake/file_read.hpp"
#include "intake/log_source.hpp"

namespace intake {

struct ResumePlan {
    ReadStart start = ReadStart::from_start;
    FilePosition position;   // the entry read on from; offset 0 for a read from the start
    bool after_cr = false;   // the byte before the position is a CR
    std::string error;       // the file could not be read
};

// Looks `source` (open at its start, `status` its fstat) up in `known`. A
// compressed file is decompressed up to the position to check it, and opened
// again from its start when that position no longer matches; `status` then
// describes the file opened.
ResumePlan plan_resume(LogSource& source, struct stat& status, const std::vector<FilePosition>& known,
                       bool resume_only);

// The CRC-32 of gzip and zlib that a position's hash is.
std::uint32_t crc32_of(std::string_view bytes);

}  // namespace intake
