#pragma once

// How long a test waits for a state before it gives up. Every deadline of the tests is written for
// a machine that runs twice as many jobs as it has cores; KORVEL_TEST_TIME_SCALE (a positive
// number, 1 when unset or not a number) stretches them all at once for a slower or busier one. A
// deadline only guards against a hang: a state that comes sooner ends the wait sooner.

#include <cstdint>
#include <cstdlib>

namespace kvlt {

inline double timeScale() {
    static const double scale = [] {
        const char* text = std::getenv("KORVEL_TEST_TIME_SCALE");
        char* end = nullptr;
        const double value = text ? std::strtod(text, &end) : 0;
        return text && end != text && *end == '\0' && value > 0 ? value : 1.0;
    }();
    return scale;
}

// A deadline of the tests in milliseconds, stretched by the time scale.
inline std::int64_t scaledMs(std::int64_t ms) {
    return static_cast<std::int64_t>(static_cast<double>(ms) * timeScale());
}

}  // namespace kvlt
