// The bytes of an access log, plain or compressed (gzip, xz, zstd, bzip2),
// read in order. Internal to the reader.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "intake/log_decoder.hpp"
#include "intake/small_file.hpp"

namespace intake {

struct LogSource {
    std::string path;
    FileDescriptor descriptor;
    bool compressed = false;
    Compression compression = Compression::none;
    // Bytes read to recognise the format, handed out before anything else.
    std::unique_ptr<unsigned char[]> input;
    std::size_t input_size = 0;
    std::size_t input_at = 0;
    bool input_ended = false;  // the file has no more bytes
    bool in_stream = false;    // inside a compressed stream (a gzip member, a zstd frame, ...)
    DecoderHandle decoder;
};

// Opens the log and recognises a compressed one by its magic bytes, never by
// the file's name. Returns the failure, or empty text.
std::string open_log_source(LogSource& source, const std::string& path);

// Gives up to `size` bytes of (decompressed) log text. Returns the count, 0
// at the end of the log, or -1 with `error` set.
long read_log_source(LogSource& source, char* into, std::size_t size, std::string& error);


}  // namespace intake
