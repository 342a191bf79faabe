// The floor of a read stage: read() into one 1 MiB buffer and memchr for
// every line feed, nothing else. Prints the line count, so that the work
// cannot be left out.
//
//   memchr_lines FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: memchr_lines FILE\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    constexpr std::size_t BLOCK = 1u << 20;
    const auto buffer = std::make_unique<char[]>(BLOCK);
    unsigned long long lines = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), BLOCK);
        if (got < 0) {
            std::perror(argv[1]);
            return 1;
        }
        if (got == 0) break;
        const char* p = buffer.get();
        const char* const end = p + got;
        while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
            ++lines;
            ++p;
        }
    }
    ::close(fd);
    std::printf("%llu\n", lines);
    return 0;
}
