#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "job/console_log.hpp"
#include "job/job.hpp"

int main(int argc, char** argv) {
    // Started with standard input, output or error closed (`2>&-`), the next
    // file opened would take that number: the lock file or the new checkpoint
    // would then receive the console lines. Opening /dev/null there first
    // keeps 0-2 taken; it must happen before any other file is opened.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd) return job::EXIT_FAILED;
    }
    // A console piped into a reader that goes away (`| head`, a logger that
    // stops) must not kill the run, least of all between the commit and the
    // checkpoint's rename: the write fails instead, and the line is lost.
    ::signal(SIGPIPE, SIG_IGN);
    job::use_journal_priorities(job::names_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO));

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
