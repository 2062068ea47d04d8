// The restart throttle on a clock the test moves: 21 launches pass, then one per back-off delay,
// each of those reported; the sliding period drops old launches; sessions count apart; refusals
// are logged with the time to the next attempt.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/KvlRestartTracker.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"

namespace {

using kvl::KvlRestartTracker;
using kvl::TimePoint;

constexpr std::int64_t kSecond = KvlRestartTracker::kNsPerSecond;
constexpr std::int64_t kDay = KvlRestartTracker::kDayNs;
constexpr std::int64_t kBackoff = 30 * KvlRestartTracker::kMinuteNs;

struct Harness {
    std::atomic<TimePoint> now{1000 * kSecond};
    std::vector<nlohmann::json> reports;
    KvlRestartTracker tracker{"korvel", kDay, kBackoff, [this] { return now.load(); },
                              [this](const nlohmann::json& data) { reports.push_back(data); }};

    void advance(std::int64_t ns) { now += ns; }
};

TEST(RestartTracker, TwentyOneLaunchesThenOnePerBackoff) {
    Harness h;
    for (int i = 0; i < 21; ++i)
        EXPECT_TRUE(h.tracker.tryRestart(1)) << i;
    h.advance(1);  // the next check follows closely

    kvlt::CoutCapture capture;
    kvl::setLogLevel(kvl::severityLevel::debug);
    EXPECT_FALSE(h.tracker.tryRestart(1));
    EXPECT_NE(capture.text().find(
                  "'korvel' amount of restarts(21) exceeded allowed restarts amount(20) during "
                  "tracked period(86400 sec) for session 1, next restart attempt in 1799 seconds. "
                  "Skipping launch..."),
              std::string::npos)
        << capture.text();

    // Refusals record nothing, so they never lengthen the wait.
    h.advance(kBackoff - 2);
    EXPECT_FALSE(h.tracker.tryRestart(1));
    EXPECT_TRUE(h.reports.empty());

    h.advance(1);  // the newest launch is exactly the back-off old
    EXPECT_TRUE(h.tracker.tryRestart(1));
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0],
              (nlohmann::json{{"sessionId", 1}, {"restarts", 22u}, {"name", "korvel"}}));
    EXPECT_FALSE(h.tracker.tryRestart(1));
}

TEST(RestartTracker, SessionsCountApartAndThePeriodSlides) {
    Harness h;
    for (int i = 0; i < 21; ++i)
        ASSERT_TRUE(h.tracker.tryRestart(1));
    EXPECT_FALSE(h.tracker.tryRestart(1));
    EXPECT_TRUE(h.tracker.tryRestart(2));
    EXPECT_TRUE(h.tracker.tryRestart(0));

    // A launch exactly one period old is dropped before counting: all 21 go at once.
    h.advance(kDay);
    for (int i = 0; i < 21; ++i)
        EXPECT_TRUE(h.tracker.tryRestart(1)) << i;
    EXPECT_FALSE(h.tracker.tryRestart(1));
    EXPECT_TRUE(h.reports.empty());
}

TEST(RestartTracker, ConcurrentCallersNeverPassTheLimitTogether) {
    Harness h;
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                allowed += h.tracker.tryRestart(7) ? 1 : 0;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(allowed.load(), 21);
}

}  // namespace
