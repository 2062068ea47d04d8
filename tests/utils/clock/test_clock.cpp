#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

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

// The same waits on a plain atomic flag (looked at every step) and on a StopFlag (woken as it is
// set).
template <typename Flag>
class SleepUnlessStopped : public ::testing::Test {};
using Flags = ::testing::Types<std::atomic<bool>, kvl::StopFlag>;
TYPED_TEST_SUITE(SleepUnlessStopped, Flags);

TYPED_TEST(SleepUnlessStopped, WithoutStopLastsTheWholeWait) {
    TypeParam stop{false};
    const TimePoint start = now();
    kvl::sleepUnlessStopped(45, stop);  // a plain flag: steps of 20, 20 and 5 ms
    EXPECT_TRUE(kvl::hasElapsedMs(start, 45));
}

TYPED_TEST(SleepUnlessStopped, ReturnsAtOnceWhenStoppedOrNothingToWait) {
    TypeParam stop{true};
    const TimePoint start = now();
    kvl::sleepUnlessStopped(3600 * 1000, stop);
    stop = false;
    kvl::sleepUnlessStopped(0, stop);
    kvl::sleepUnlessStopped(-1, stop);
    EXPECT_FALSE(kvl::hasElapsedMs(start, 60 * 1000));
}

TYPED_TEST(SleepUnlessStopped, EndsSoonAfterTheFlagIsSet) {
    TypeParam stop{false};
    // Measured from before the waiter starts: the flag is set 50 ms after this point.
    const TimePoint start = now();
    auto waiter = std::async(std::launch::async, [&] {
        kvl::sleepUnlessStopped(10 * 60 * 1000, stop);
        return kvl::elapsedMs(start);
    });
    kvl::sleepMs(50);
    stop = true;
    // The wait of ten minutes ends at the end of the current 20 ms step, or as a StopFlag is set;
    // the bound here only guards against a hang on a loaded machine.
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kvlt::scaledMs(30000))),
              std::future_status::ready);
    EXPECT_GE(waiter.get(), 50);
}

// A StopFlag's descriptor is readable exactly while the flag is set, whether it was made before or
// after the setting, and several waiters on one flag all wake.
TEST(StopFlag, DescriptorFollowsTheFlagAndEveryWaiterWakes) {
    auto readable = [](int fd) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    };
    kvl::StopFlag early;
    const int fd = early.descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(early.descriptor(), fd);
    EXPECT_FALSE(readable(fd));
    early = true;
    EXPECT_TRUE(readable(fd));
    early.store(true);  // set twice, cleared once
    early = false;
    EXPECT_FALSE(readable(fd));
    EXPECT_FALSE(early.exchange(true));
    EXPECT_TRUE(readable(fd));

    kvl::StopFlag late{true};
    EXPECT_TRUE(readable(late.descriptor()));

    kvl::StopFlag shared;
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::async(std::launch::async,
                                     [&] { kvl::sleepUnlessStopped(10 * 60 * 1000, shared); }));
    kvl::sleepMs(20);
    shared = true;
    for (auto& waiter : waiters)
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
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
