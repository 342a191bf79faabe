#include "job/stop_signals.hpp"

#include <pthread.h>

namespace job {

StopSignalsHeld::StopSignalsHeld() {
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGHUP);
    // Fails only for an invalid argument; the run then goes on unprotected
    // rather than failing for it.
    held_ = ::pthread_sigmask(SIG_BLOCK, &stopping, &previous_) == 0;
}

StopSignalsHeld::~StopSignalsHeld() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace job
