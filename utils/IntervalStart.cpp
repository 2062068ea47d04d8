#include "utils/IntervalStart.h"

#include <algorithm>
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
    stop = true;
    if (thread.joinable())
        thread.join();
}

bool IntervalStart::waitForInterval() {
    while (!hasElapsedMs(startPoint, intervalMs)) {
        sleepMs(std::min<std::int64_t>(kStepMs, intervalMs - elapsedMs(startPoint)));
        if (stop)
            return false;
    }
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
