#include "communication/io/ContextHolder.h"

#include <exception>

#include "ext/Clock.h"
#include "logging/Log.h"
#include "logging/Logger.h"

namespace kvl {

ContextHolder::ContextHolder() = default;

ContextHolder::~ContextHolder() {
    stopped = true;
    ioContext.stop();
    if (thread.joinable())
        thread.join();
}

void ContextHolder::start(const std::string& threadName) {
    bool wasStopped = true;
    if (!stopped.compare_exchange_strong(wasStopped, false))
        return;
    try {
        thread = std::thread(&ContextHolder::run, this, threadName);
    } catch (...) {
        stopped = true;
        throw;
    }
}

void ContextHolder::run(const std::string& threadName) {
    LogScopeGuard scope(threadName);
    KLOG_TRACE("context thread started");
    while (!stopped) {
        try {
            ioContext.restart();
            // The destructor sets the flag before it stops the context: reading the flag after
            // the restart means a stop is either seen here or makes run() return.
            if (stopped)
                break;
            ioContext.run();
            sleepUnlessStopped(500, stopped);
        } catch (const std::exception& e) {
            KLOG_ERROR("context thread throwed exception: {}", e.what());
            sleepUnlessStopped(50, stopped);
        } catch (...) {
            KLOG_ERROR("context thread throwed exception: {}", "unknown exception");
            sleepUnlessStopped(50, stopped);
        }
    }
    KLOG_TRACE("context thread terminated");
}

}  // namespace kvl
