#include "ext/Clock.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

namespace kvl {

namespace {

// The stop flags that wake their sleepers, so that a sleep on an atomic boolean can tell one.
std::mutex& stopFlagsMutex() {
    static std::mutex mutex;
    return mutex;
}
std::unordered_set<const std::atomic<bool>*>& stopFlags() {
    static std::unordered_set<const std::atomic<bool>*> flags;
    return flags;
}

const StopFlag* asStopFlag(const std::atomic<bool>& flag) {
    std::lock_guard<std::mutex> lock(stopFlagsMutex());
    return stopFlags().count(&flag) ? static_cast<const StopFlag*>(&flag) : nullptr;
}

// Under mutex_: the descriptor's state follows the flag's.
void signalDescriptor(int event, bool set) {
    if (event < 0)
        return;
    std::uint64_t count = 1;
    if (set)
        (void)!::write(event, &count, sizeof count);
    else
        (void)!::read(event, &count, sizeof count);
}

}  // namespace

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
    if (const StopFlag* flag = asStopFlag(stop)) {
        flag->sleepFor(ms);
        return;
    }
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

StopFlag::StopFlag(bool set) : std::atomic<bool>(set) {
    std::lock_guard<std::mutex> lock(stopFlagsMutex());
    stopFlags().insert(this);
}

StopFlag::~StopFlag() {
    {
        std::lock_guard<std::mutex> lock(stopFlagsMutex());
        stopFlags().erase(this);
    }
    if (event_ >= 0)
        ::close(event_);
}

void StopFlag::store(bool value) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::atomic<bool>::exchange(value) != value)
            signalDescriptor(event_, value);
    }
    changed_.notify_all();
}

bool StopFlag::exchange(bool value) noexcept {
    bool was = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        was = std::atomic<bool>::exchange(value);
        if (was != value)
            signalDescriptor(event_, value);
    }
    changed_.notify_all();
    return was;
}

int StopFlag::descriptor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event_ < 0) {
        event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        signalDescriptor(event_, load());
    }
    return event_;
}

void StopFlag::sleepFor(std::int64_t ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ms > 0)
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return load(); });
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
