#include <cstdlib>

#include "job/job.hpp"

int main(int argc, char** argv) {
    return job::run_job(argc, argv, job::read_job_settings([](const char* name) { return std::getenv(name); }));
}
