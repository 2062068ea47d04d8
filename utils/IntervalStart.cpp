#include "utils/IntervalStart.h"

#include <chrono>
#include <exception>
#include <utility>

#include "logging/Log.h"
#include "logging/Logger.h"

namespace kvl {

IntervalStart::IntervalStart(std::function<void()> function, std::int32_t intervalMs, Mode mode,
                             std::string name)
    : function(std::move(function)), intervalMs(intervalMs), mode(mode), name(std::move(name)) {
    stampNow(startPoint);
    if (!this->function) {
        KLOG_ERROR("interval function ({}) is empty", this->name);
        return;
    }
    thread = std::thread(&IntervalStart::run, this);
}

IntervalStart::~IntervalStart() {
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        stop = true;
    }
    stopped.notify_all();
    if (thread.joinable())
        thread.join();
}

bool IntervalStart::waitForInterval() {
    const std::chrono::steady_clock::time_point due{std::chrono::nanoseconds(startPoint) +
                                                    std::chrono::milliseconds(intervalMs)};
    std::unique_lock<std::mutex> lock(stopMutex);
    stopped.wait_until(lock, due, [this] { return stop.load(); });
    return !stop;
}

void IntervalStart::run() {
    LogScopeGuard scope(name);
    while (!stop) {
        if (mode == FixedDelay)
            stampNow(startPoint);
        if (!waitForInterval())
            break;
        if (mode == FixedRate)
            stampNow(startPoint);
        try {
            function();
        } catch (const std::exception& e) {
            KLOG_ERROR("interval function exception: {}", e.what());
        } catch (...) {
            KLOG_ERROR("interval function unknown exception");
        }
    }
}

}  // namespace kvl
