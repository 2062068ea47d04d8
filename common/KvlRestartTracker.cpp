#include "common/KvlRestartTracker.h"

#include <utility>

#include "logging/Log.h"
#include "utils/Singleton.h"
#include "utils/UsageReporter.h"

namespace kvl {

namespace {}  // namespace

KvlRestartTracker::KvlRestartTracker(std::string name, std::int64_t periodNs,
                                     std::int64_t backoffNs, Clock clock, ThrottledReport report)
    : name(std::move(name)),
      period(periodNs),
      backoff(backoffNs),
      clock(clock ? std::move(clock) : Clock(&steadyNowNs)),
      report(report ? std::move(report) : ThrottledReport([](const nlohmann::json& data) {
          Singleton<UsageReporter>::instance().sendEvent(UsageEvent::KvlRestartThrottled, data);
      })) {}

bool KvlRestartTracker::tryRestart(std::int64_t sessionId) {
    std::unique_lock<std::mutex> lock(mutex);
    const TimePoint now = clock();
    std::deque<TimePoint>& launches = history[sessionId];
    while (!launches.empty() && now - launches.front() >= period)
        launches.pop_front();
    const std::uint64_t count = launches.size();
    const bool pastLimit = count > limit;
    if (!pastLimit || now - launches.back() >= backoff) {
        launches.push_back(now);
        if (pastLimit) {
            const nlohmann::json data = {{"sessionId", sessionId},
                                         {"restarts", static_cast<std::uint64_t>(launches.size())},
                                         {"name", name}};
            lock.unlock();
            report(data);
        }
        return true;
    }
    KLOG_DEBUG(
        "'{}' amount of restarts({}) exceeded allowed restarts amount({}) during tracked "
        "period({} sec) for session {}, next restart attempt in {} seconds. Skipping launch...",
        name, count, limit, period / kNsPerSecond, sessionId,
        (launches.back() + backoff - now) / kNsPerSecond);
    return false;
}

}  // namespace kvl
