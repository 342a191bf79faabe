// Holding the signals that stop a run (SIGTERM from `systemctl stop` or a
// timeout, SIGINT, SIGHUP) while the database commit and the checkpoint's
// renames happen: a run stopped between the two would be counted again by
// the next one. A signal that arrives meanwhile is delivered when the hold
// ends, and stops the run then, its work done.
#pragma once

#include <signal.h>

namespace job {

class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t previous_;
    bool held_ = false;
};

}  // namespace job
