#pragma once

// Time on the steady (monotonic) clock, for intervals, idle limits, shutdown budgets and back-off
// pauses. A time point is a signed 64-bit count of nanoseconds since the clock's origin (the start
// of the system); callers keep time points in their own records. None of these functions allocates,
// logs or keeps state of its own; any thread may call them.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kvl {

// Nanoseconds on the steady clock since its origin. Zero is the origin itself.
using TimePoint = std::int64_t;

// Now on the steady clock.
TimePoint steadyNowNs() noexcept;

// Sets the time point to now.
void stampNow(TimePoint& point) noexcept;

// Milliseconds from start to now, truncated toward zero (negative for a start in the future).
std::int64_t elapsedMs(TimePoint start) noexcept;

// Whether elapsedMs(start) >= ms.
bool hasElapsedMs(TimePoint start, std::int64_t ms) noexcept;

// Whether now - start >= ns, exactly in nanoseconds.
bool hasElapsedNs(TimePoint start, std::int64_t ns) noexcept;

// Blocks for ms milliseconds against a deadline fixed when the call begins; returns at once for
// 0 or less.
void sleepMs(std::int64_t ms);

// Waits up to ms milliseconds in steps of at most 20 ms and returns at the end of the step in which
// the stop flag is found set (at once when it is set already, or when ms is 0 or less). Reports
// nothing: callers read their flag again to learn whether the wait ended early.
void sleepUnlessStopped(std::int64_t ms, const std::atomic<bool>& stop);

// The longest single sleep of sleepUnlessStopped, and so how long a stop request waits for it.
constexpr std::int64_t kStopCheckStepMs = 20;

// A stopwatch that several threads may restart and read. It runs from its construction.
class LockedStopwatch {
  public:
    LockedStopwatch();

    void restart();
    std::int64_t elapsedMs() const;
    bool hasElapsedMs(std::int64_t ms) const;

  private:
    mutable std::mutex mutex;
    TimePoint start = 0;
};

}  // namespace kvl
