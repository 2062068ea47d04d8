#pragma once

// Named timers whose report shows each timer's share of the whole running time: the whole time is
// the sum of the intervals during which at least one timer ran (nesting by count, so the timer
// stopped need not be the last started). Every operation takes the profiler's mutex; any thread
// may call them.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "integrations/screen-sharing/ext/MemoryStream.h"

namespace ss {

class VncProfiler {
  public:
    // Nanoseconds on a steady clock; the default is the program's steady clock.
    using Clock = std::int64_t (*)();

    explicit VncProfiler(Clock clock = nullptr);

    std::size_t addTimer(const std::string& name);
    void start(std::size_t index);
    void stop(std::size_t index);

    // Writes "whole execution time" and one line per timer through the stream's write: 1, or -1
    // when nothing ran (nothing written), the stream has no write or a write failed.
    int report(VncStream* stream);

  private:
    struct Timer {
        std::string name;
        double totalSeconds = 0;
        std::int64_t startNs = 0;
    };

    Clock clock_;
    std::mutex mutex_;
    std::vector<Timer> timers_;
    std::size_t active_ = 0;
    double wholeSeconds_ = 0;
};

}  // namespace ss
