#include "ext/Clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kvl {

TimePoint steadyNowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void stampNow(TimePoint& point) noexcept {
    point = steadyNowNs();
}

std::int64_t elapsedMs(TimePoint start) noexcept {
    // Integer division truncates toward zero, also for a start point in the future.
    return (steadyNowNs() - start) / 1000000;
}

bool hasElapsedMs(TimePoint start, std::int64_t ms) noexcept {
    return elapsedMs(start) >= ms;
}

bool hasElapsedNs(TimePoint start, std::int64_t ns) noexcept {
    return steadyNowNs() - start >= ns;
}

void sleepMs(std::int64_t ms) {
    if (ms <= 0)
        return;
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

void sleepUnlessStopped(std::int64_t ms, const std::atomic<bool>& stop) {
    TimePoint start;
    stampNow(start);
    if (stop.load())
        return;
    while (!hasElapsedMs(start, ms)) {
        const std::int64_t step = std::min(ms - elapsedMs(start), kStopCheckStepMs);
        if (step > 0)
            sleepMs(step);
        if (stop.load())
            return;
    }
}

LockedStopwatch::LockedStopwatch() {
    std::lock_guard<std::mutex> lock(mutex);
    stampNow(start);
}

void LockedStopwatch::restart() {
    std::lock_guard<std::mutex> lock(mutex);
    stampNow(start);
}

std::int64_t LockedStopwatch::elapsedMs() const {
    std::lock_guard<std::mutex> lock(mutex);
    return kvl::elapsedMs(start);
}

bool LockedStopwatch::hasElapsedMs(std::int64_t ms) const {
    std::lock_guard<std::mutex> lock(mutex);
    return kvl::elapsedMs(start) >= ms;
}

}  // namespace kvl
