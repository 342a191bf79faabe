// Where a file's read begins: on from an earlier run's position when the file
// is the one that run read, else from its start. Internal to file reads.
#pragma once

#include <string>

#include "intake/file_identity.hpp"
#include "intake/file_read.hpp"
#include "intake/log_source.hpp"

namespace intake {

struct ResumePlan {
    ReadStart start = ReadStart::from_start;
    FilePosition position;   // the entry read on from; offset 0 for a read from the start
    bool after_cr = false;   // the byte before the position is a CR
    // The first bytes of the file's (decompressed) text, up to HEAD_BYTES:
    // the head of the position the read ends at.
    std::string prefix;
    // Text of a compressed file already taken from the source, from the
    // position on: the read hands it out first.
    std::string pending;
    std::string error;       // the file could not be read
};

// Whether `source` (open at its start, `facts` its statx) is the file of
// `expected`, and where its read begins. The file is that entry's when its
// head matches (for an entry without one: its device and inode) and the
// bytes before the entry's position still hash to the stored value; a plain
// file with that head but shorter than the position was truncated in place.
// A compressed file is decompressed up to the position to check it, and
// opened again from its start when that position no longer matches; `facts`
// then describes the file opened.
ResumePlan plan_resume(LogSource& source, FileFacts& facts, const FilePosition* expected);

}  // namespace intake
