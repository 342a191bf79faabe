// The bytes of an access log, plain or gzip-compressed, read in order.
// Internal to the reader.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <string>

namespace intake {

struct LogSource {
    std::string path;
    int fd = -1;
    bool compressed = false;
    // Bytes read to recognise the format, handed out before anything else.
    std::unique_ptr<unsigned char[]> input;
    std::size_t input_size = 0;
    std::size_t input_at = 0;
    bool input_ended = false;   // the file has no more bytes
    bool in_member = false;     // inside a gzip member, between header and trailer
    z_stream stream{};
    bool stream_ready = false;
};

// Opens the log and recognises a gzip stream by its magic bytes, never by the
// file's name. Returns the failure, or empty text.
std::string open_log_source(LogSource& source, const std::string& path);

// Gives up to `size` bytes of (decompressed) log text. Returns the count, 0
// at the end of the log, or -1 with `error` set.
long read_log_source(LogSource& source, char* into, std::size_t size, std::string& error);

void close_log_source(LogSource& source);

}  // namespace intake
