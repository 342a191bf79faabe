// Preloaded into the job when its instructions are counted: the tables' hash
// seed is then the same in every run, so that two builds probe their tables
// alike and their counts compare. Never part of the job itself.
//
//   g++ -O2 -shared -fPIC -o /tmp/fixed_seed.so bench/fixed_seed.cpp
//   LD_PRELOAD=/tmp/fixed_seed.so valgrind --tool=callgrind ... build-bench/segment-accounting LOG
#include <sys/types.h>

#include <cstddef>
#include <cstring>

extern "C" ssize_t getrandom(void* buffer, std::size_t length, unsigned /*flags*/) {
    std::memset(buffer, 0x5a, length);
    return static_cast<ssize_t>(length);
}
