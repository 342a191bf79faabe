// JSON text: the small files the job keeps (the checkpoint, the positions),
// and the \xHH escapes nginx writes into JSON lines. Internal to intake.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "intake/failure.hpp"

namespace intake {

// `text` as a JSON string, quotes included: the short escapes, and \uXXXX
// (one per UTF-16 unit) for everything outside printable ASCII. A byte that
// starts no valid UTF-8 sequence stands for itself, so nothing is lost.
void append_json_string(std::string& out, std::string_view text);

// A log_format without escape=json writes a byte of a variable that needs
// escaping (a '"', a '\\', a control byte, a byte from 0x7F on) as \xHH,
// which is not JSON. Appends `line` to `out` with each such escape inside a
// string replaced by the JSON for its byte: "\\\"" and "\\\\", \u00HH for a
// control byte, the byte itself otherwise (which may leave the text short of
// UTF-8). Other escapes are copied as they are. False when `line` holds no
// \xHH escape, and `out` is then unchanged.
bool decode_nginx_hex_escapes(std::string& out, std::string_view line);

// What a failed read of a small JSON file is to its reader: `error` the
// errno of the read (ENOENT for a missing file), or 0 when the content is at
// fault and `problem` says how. None: no failure after all.
using JsonFileReport = std::function<MaybeFailure(int error, const std::string& problem)>;

// Reads the file whole and parses it into `document`, which lives as long as
// `parser`. A file over `limit` bytes is `too_large`. False when there is no
// document; `failure` is then what `report` made of it.
[[nodiscard]] bool read_json_file(const std::string& path, std::size_t limit, std::string_view too_large,
                                  simdjson::dom::parser& parser, simdjson::dom::element& document,
                                  const JsonFileReport& report, MaybeFailure& failure);

}  // namespace intake
