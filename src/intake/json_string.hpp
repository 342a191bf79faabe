// The JSON strings of the files the job writes. Internal to intake.
#pragma once

#include <string>
#include <string_view>

namespace intake {

// `text` as a JSON string, quotes included: the short escapes, and \uXXXX
// (one per UTF-16 unit) for everything outside printable ASCII. A byte that
// starts no valid UTF-8 sequence stands for itself, so nothing is lost.
void append_json_string(std::string& out, std::string_view text);

}  // namespace intake
