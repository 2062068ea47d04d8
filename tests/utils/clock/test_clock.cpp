#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ext/Clock.h"
#include "support/TestTime.h"

namespace {

using kvl::TimePoint;

TimePoint now() {
    TimePoint t;
    kvl::stampNow(t);
    return t;
}

TEST(Clock, StampNowIsMonotonic) {
    const TimePoint a = now();
    const TimePoint b = now();
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
}

TEST(Clock, ElapsedMsTruncatesTowardZero) {
    // A start 1,999,999 ns back has elapsed 1 ms (not 2); it only grows while the test runs.
    const std::int64_t past = kvl::elapsedMs(now() - 1999999);
    EXPECT_GE(past, 1);
    EXPECT_LT(past, 1000);

    // A start in the future gives a negative count, truncated toward zero: -10999.99.. ms is
    // -10999, where rounding down would give -11000.
    const std::int64_t future = kvl::elapsedMs(now() + 10999999999LL);
    EXPECT_GT(future, -11000);
    EXPECT_LE(future, -10000);
}

TEST(Clock, HasElapsedChecks) {
    const TimePoint start = now();
    EXPECT_TRUE(kvl::hasElapsedMs(start, 0));
    EXPECT_TRUE(kvl::hasElapsedMs(start, -5));
    EXPECT_FALSE(kvl::hasElapsedMs(start, 3600 * 1000));
    EXPECT_FALSE(kvl::hasElapsedMs(now() + 60LL * 1000000000, 0));  // a start in the future

    EXPECT_TRUE(kvl::hasElapsedNs(start, 0));
    EXPECT_FALSE(kvl::hasElapsedNs(start, 6LL * 3600 * 1000000000));
    // Exact in nanoseconds: a start d ns back has elapsed d ns.
    const std::int64_t d = 1200000000;  // 1.2 s
    EXPECT_TRUE(kvl::hasElapsedNs(now() - d, d));
    EXPECT_FALSE(kvl::hasElapsedNs(now() - d + 1000000000, d));
}

TEST(Clock, ZeroStartCountsFromTheClockOrigin) {
    const TimePoint uptime = now();
    ASSERT_GT(uptime, 2000000);
    EXPECT_TRUE(kvl::hasElapsedMs(0, uptime / 1000000 - 1));
    EXPECT_TRUE(kvl::hasElapsedNs(0, uptime - 1));
    EXPECT_GE(kvl::elapsedMs(0), uptime / 1000000);
}

TEST(Clock, SleepMsWaitsAtLeastItsDuration) {
    const TimePoint start = now();
    kvl::sleepMs(15);
    EXPECT_TRUE(kvl::hasElapsedMs(start, 15));
    kvl::sleepMs(0);
    kvl::sleepMs(-100);  // returns at once
}

TEST(Clock, SleepUnlessStoppedWithoutStopLastsTheWholeWait) {
    std::atomic<bool> stop{false};
    const TimePoint start = now();
    kvl::sleepUnlessStopped(45, stop);  // steps of 20, 20 and 5 ms
    EXPECT_TRUE(kvl::hasElapsedMs(start, 45));
}

TEST(Clock, SleepUnlessStoppedReturnsAtOnceWhenStoppedOrNothingToWait) {
    std::atomic<bool> stop{true};
    const TimePoint start = now();
    kvl::sleepUnlessStopped(3600 * 1000, stop);
    stop = false;
    kvl::sleepUnlessStopped(0, stop);
    kvl::sleepUnlessStopped(-1, stop);
    EXPECT_FALSE(kvl::hasElapsedMs(start, 60 * 1000));
}

TEST(Clock, SleepUnlessStoppedEndsSoonAfterTheFlagIsSet) {
    std::atomic<bool> stop{false};
    // Measured from before the waiter starts: the flag is set 50 ms after this point.
    const TimePoint start = now();
    auto waiter = std::async(std::launch::async, [&] {
        kvl::sleepUnlessStopped(10 * 60 * 1000, stop);
        return kvl::elapsedMs(start);
    });
    kvl::sleepMs(50);
    stop = true;
    // The wait of ten minutes ends at the end of the current 20 ms step; the bound here only
    // guards against a hang on a loaded machine.
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kvlt::scaledMs(30000))),
              std::future_status::ready);
    EXPECT_GE(waiter.get(), 50);
}

TEST(LockedStopwatch, RestartAndElapsed) {
    kvl::LockedStopwatch watch;
    EXPECT_GE(watch.elapsedMs(), 0);
    kvl::sleepMs(12);
    EXPECT_TRUE(watch.hasElapsedMs(10));
    watch.restart();
    EXPECT_FALSE(watch.hasElapsedMs(60 * 1000));
    EXPECT_LT(watch.elapsedMs(), 60 * 1000);
    kvl::sleepMs(10);
    EXPECT_TRUE(watch.hasElapsedMs(10));
}

TEST(LockedStopwatch, SharedBetweenThreads) {
    kvl::LockedStopwatch watch;
    std::atomic<bool> done{false};
    std::thread restarter([&] {
        for (int i = 0; i < 2000; ++i)
            watch.restart();
        done = true;
    });
    while (!done)
        EXPECT_GE(watch.elapsedMs(), 0);
    restarter.join();
}

}  // namespace
