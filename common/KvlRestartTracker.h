#pragma once

// The restart throttle of the supervisors: per session, a supervisor may start its process again
// freely until the launches within one sliding period pass the limit; after that only once the
// newest launch is a back-off delay old. Refusals are logged; launches past the limit are reported
// as the usage event "kvlRestartThrottled". The history lives in memory only. Any thread may ask.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "ext/Clock.h"

namespace kvl {

class KvlRestartTracker {
  public:
    // Now on the clock the tracker measures with; the steady clock unless a test sets another.
    using Clock = std::function<TimePoint()>;
    // Receives the data of a "kvlRestartThrottled" event; by default the usage reporter sends it.
    using ThrottledReport = std::function<void(const nlohmann::json& data)>;

    KvlRestartTracker(std::string name, std::int64_t periodNs, std::int64_t backoffNs,
                      Clock clock = {}, ThrottledReport report = {});

    // True when the caller may launch for the session now (the launch is recorded), false when it
    // must skip this launch (nothing is recorded).
    bool tryRestart(std::int64_t sessionId);

    static constexpr std::uint64_t kLimit = 20;
    static constexpr std::int64_t kNsPerSecond = 1000000000;
    static constexpr std::int64_t kDayNs = 86400 * kNsPerSecond;
    static constexpr std::int64_t kMinuteNs = 60 * kNsPerSecond;

  private:
    std::mutex mutex;
    std::map<std::int64_t, std::deque<TimePoint>> history;
    const std::string name;
    const std::int64_t period;
    const std::uint64_t limit = kLimit;
    const std::int64_t backoff;
    Clock clock;
    ThrottledReport report;
};

}  // namespace kvl
