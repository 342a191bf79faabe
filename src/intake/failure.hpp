// Why a step of a run failed, as the stages hand it to the driver.
#pragma once

#include <optional>
#include <string>

namespace intake {

enum class FailureKind {
    system,   // a system call failed on a file: `error_number` says why
    damaged,  // a file the job keeps holds what the job never writes
    refused,  // a setting the job will not run with
    input,    // the log cannot be used as the job was told to read it
};

struct Failure {
    FailureKind kind = FailureKind::system;
    int error_number = 0;  // errno of the failed call; 0 when no call failed
    std::string path;      // the file it is about
    std::string message;   // the console line, word for word
};

// A step that can fail gives back its failure, or nothing.
using MaybeFailure = std::optional<Failure>;

// The console text of a failure; empty for none.
inline std::string message_of(const MaybeFailure& failure) { return failure ? failure->message : std::string(); }

}  // namespace intake
