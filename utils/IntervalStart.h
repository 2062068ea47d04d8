#pragma once

// Calls one function again and again on a thread of its own, one interval apart; the first call
// comes one interval after the start. Calls never overlap, and none is made once the destructor
// has returned. The thread sleeps until the interval's end or the stop, whichever comes first, so
// the destructor waits only for a call in progress.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ext/Clock.h"

namespace kvl {

class IntervalStart {
  public:
    enum Mode : std::int32_t {
        FixedRate = 0,   // the interval runs from the start of the previous call
        FixedDelay = 1,  // the interval runs from the end of the previous call
    };

    // An empty function is logged as an error and starts no thread. A thread that cannot be
    // created throws std::system_error.
    IntervalStart(std::function<void()> function, std::int32_t intervalMs, Mode mode,
                  std::string name);
    IntervalStart(const IntervalStart&) = delete;
    IntervalStart& operator=(const IntervalStart&) = delete;
    ~IntervalStart();

  private:
    void run();
    // Sleeps until the interval has passed since startPoint; false when stopped first.
    bool waitForInterval();

    std::atomic<bool> stop{false};
    std::mutex stopMutex;
    std::condition_variable stopped;  // notified under stopMutex when stop is set
    const std::function<void()> function;
    const std::int32_t intervalMs;
    const Mode mode;
    const std::string name;
    TimePoint startPoint = 0;
    std::thread thread;
};

}  // namespace kvl
