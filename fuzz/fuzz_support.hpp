// Shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "intake/line_parser.hpp"
#include "intake/log_time.hpp"

// A property that does not hold is a finding like a crash.
#define FUZZ_CHECK(condition)                                                       \
    do {                                                                            \
        if (!(condition)) {                                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                           \
        }                                                                           \
    } while (false)

// An in-memory file, rewritten for each input, reached by a path.
struct MemoryFile {
    int fd = ::memfd_create("fuzz", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    void hold(std::string_view content) const {
        FUZZ_CHECK(::ftruncate(fd, 0) == 0);
        FUZZ_CHECK(::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()));
    }
};

// The input copied into a buffer of its exact size plus the padding the line
// parsers may read; the padding holds characters that would mislead a parser
// reading past the line's end, and the address sanitizer catches any read
// beyond it.
struct PaddedLine {
    std::unique_ptr<char[]> buffer;
    std::string_view line;

    PaddedLine(const std::uint8_t* data, std::size_t size)
        : buffer(new char[size + intake::LINE_PADDING]) {
        if (size) std::memcpy(buffer.get(), data, size);
        for (std::size_t i = 0; i < intake::LINE_PADDING; ++i) buffer[size + i] = "\"] 0}"[i % 5];
        line = std::string_view(buffer.get(), size);
    }
    bool holds(std::string_view part) const {
        return part.empty() || (part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size());
    }
};
