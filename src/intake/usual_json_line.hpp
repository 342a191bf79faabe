// The JSON line nginx writes with escape=json, read without a JSON parser:
// '{', then "key":"value" members joined by ',', then '}', with no white
// space, no backslash and no byte below 0x20 or above 0x7F anywhere. Such a
// line is valid JSON whose strings stand for exactly their bytes, so its
// three members can be taken where they are. Any other line is left to the
// JSON parser. Internal to the line parser; declared here for its tests.
#pragma once

#include <cstddef>
#include <string_view>

#include "intake/intake.hpp"
#include "intake/vector_path.hpp"

namespace intake {

// Whether the line had the usual shape and carried each of "time_local",
// "request" and "body_bytes_sent" once: `out` then holds them, as views into
// the line. False says nothing about the line but that the JSON parser must
// read it. `line` must be followed in memory by at least 63 readable bytes.
[[nodiscard]] bool read_usual_json_line(std::string_view line, AccessRecord& out,
                                        VectorPath path = best_vector_path());

}  // namespace intake
