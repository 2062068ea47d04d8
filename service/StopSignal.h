#pragma once

// The stop request of a long-running mode on Linux: SIGINT (Ctrl+C in a terminal), SIGTERM (the
// service manager) or SIGHUP (the terminal went away).

#include <signal.h>

namespace kvl {

// Blocks the stop signals in the calling thread for its life, so that threads started meanwhile
// inherit the block and a stop signal waits for wait() instead of ending the process. Make it
// before the mode starts its threads; restores the previous signal mask when it goes.
class StopSignal {
  public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Waits until a stop signal arrives and returns its number.
    int wait();
    // Waits up to ms milliseconds for a stop signal and returns its number; 0 when none came (at
    // once with 0).
    int waitFor(int ms);

  private:
    sigset_t stopSignals_;
    sigset_t previous_;
};

}  // namespace kvl
