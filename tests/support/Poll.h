#pragma once

// Helpers for tests of threads and processes: poll for a condition instead of timing it.

#include <cstdint>

#include "utils/Clock.h"

namespace kvlt {

// Polls the condition every few milliseconds; false when it did not hold within the time-out,
// which only guards against hangs on a loaded machine.
template <typename Condition>
bool eventually(Condition condition, std::int64_t timeoutMs = 30000) {
    kvl::TimePoint start;
    kvl::stampNow(start);
    while (!condition()) {
        if (kvl::hasElapsedMs(start, timeoutMs))
            return false;
        kvl::sleepMs(2);
    }
    return true;
}

}  // namespace kvlt
