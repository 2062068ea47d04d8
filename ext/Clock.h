#pragma once

// Time on the steady (monotonic) clock, for intervals, idle limits, shutdown budgets and back-off
// pauses. A time point is a signed 64-bit count of nanoseconds since the clock's origin (the start
// of the system); callers keep time points in their own records. None of these functions allocates,
// logs or keeps state of its own; any thread may call them.

#include <atomic>
#include <condition_variable>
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
// nothing: callers read their flag again to learn whether the wait ended early. A StopFlag ends
// the wait as it is set, with no steps.
void sleepUnlessStopped(std::int64_t ms, const std::atomic<bool>& stop);

// The longest single sleep of sleepUnlessStopped, and so how long a stop request waits for it.
constexpr std::int64_t kStopCheckStepMs = 20;

// A stop flag that wakes the threads sleeping on it as it is set. It is an atomic boolean that
// code reads (and sleepUnlessStopped takes) as one; set through this type (=, store, exchange) it
// ends every sleepUnlessStopped on it at once, which then sleeps in one piece instead of in steps.
class StopFlag : public std::atomic<bool> {
  public:
    explicit StopFlag(bool set = false);
    ~StopFlag();
    StopFlag(const StopFlag&) = delete;
    StopFlag& operator=(const StopFlag&) = delete;

    void store(bool value) noexcept;
    bool exchange(bool value) noexcept;
    StopFlag& operator=(bool value) noexcept {
        store(value);
        return *this;
    }

    // Sleeps until the flag is set or ms milliseconds have passed.
    void sleepFor(std::int64_t ms) const;

    // A descriptor that polls readable while the flag is set, for a thread that waits on
    // descriptors (made at the first call, closed with the flag); -1 when the system gives none.
    int descriptor() const;

  private:
    mutable std::mutex mutex_;  // orders the setting with the sleepers and the descriptor
    mutable std::condition_variable changed_;
    mutable int event_ = -1;
};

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
