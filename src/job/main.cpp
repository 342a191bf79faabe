#include <malloc.h>

#include <cstdlib>

#include "job/job.hpp"

int main(int argc, char** argv) {
    // The stages hand large blocks on to each other (the sums' tables, the
    // ordered pairs, the console line). By default glibc raises its mmap
    // threshold after the first large free and then keeps freed blocks in
    // the heap (or in a reading thread's arena, where nothing reuses them);
    // a fixed threshold gives them back at once, so the peak is that of one
    // stage, not the sum of all. Fixing it also fixes the trim
    // threshold, which must stay high: SQLite's page cache frees and takes
    // small blocks all the time, and trimming the heap under it costs a
    // system call and fresh zeroed pages each time.
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return job::run_job(argc, argv, job::read_job_settings([](const char* name) { return std::getenv(name); }));
}
