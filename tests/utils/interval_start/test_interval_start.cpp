#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/Poll.h"

#include "ext/Clock.h"
#include "utils/IntervalStart.h"

namespace {

using kvl::IntervalStart;
using kvl::TimePoint;

TimePoint now() {
    TimePoint t;
    kvl::stampNow(t);
    return t;
}

// Start and end times of each call.
struct Calls {
    std::mutex mutex;
    std::vector<std::pair<TimePoint, TimePoint>> times;
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
};

TEST(IntervalStart, FirstCallComesOneIntervalAfterStart) {
    Calls calls;
    const TimePoint constructed = now();
    IntervalStart task(
        [&] {
            std::lock_guard<std::mutex> lock(calls.mutex);
            calls.times.emplace_back(now(), now());
        },
        60, IntervalStart::FixedRate, "first_call");
    ASSERT_TRUE(kvlt::eventually([&] { return calls.count() >= 3; }));
    std::lock_guard<std::mutex> lock(calls.mutex);
    // Each interval runs from the moment the previous call was started, which is a little before
    // the call's own first look at the clock: so the k-th call comes k intervals after the
    // construction at the earliest.
    EXPECT_GE(calls.times[0].first - constructed, 60 * 1000000LL);
    EXPECT_GE(calls.times[1].first - constructed, 2 * 60 * 1000000LL);
    EXPECT_GE(calls.times[2].first - constructed, 3 * 60 * 1000000LL);
}

// A call that takes longer than the interval: at a fixed rate the next call follows at once, with
// a fixed delay it comes one interval after the end.
TEST(IntervalStart, ModesCountFromStartOrEndOfTheCall) {
    struct Case {
        IntervalStart::Mode mode;
        bool nextRightAfterEnd;
    };
    for (const Case& c :
         {Case{IntervalStart::FixedRate, true}, Case{IntervalStart::FixedDelay, false}}) {
        Calls calls;
        {
            IntervalStart task(
                [&] {
                    const TimePoint begin = now();
                    kvl::sleepMs(250);
                    std::lock_guard<std::mutex> lock(calls.mutex);
                    calls.times.emplace_back(begin, now());
                },
                150, c.mode, "mode");
            ASSERT_TRUE(kvlt::eventually([&] { return calls.count() >= 2; }));
        }
        std::lock_guard<std::mutex> lock(calls.mutex);
        const std::int64_t gapMs = (calls.times[1].first - calls.times[0].second) / 1000000;
        if (c.nextRightAfterEnd) {
            EXPECT_LT(gapMs, 150) << "fixed rate: the overdue call follows without a full interval";
        } else {
            EXPECT_GE(gapMs, 150) << "fixed delay";
        }
    }
}

TEST(IntervalStart, ExceptionsAreLoggedAndCallsGoOn) {
    kvlt::CoutCapture capture;
    std::atomic<int> calls{0};
    {
        IntervalStart task(
            [&] {
                const int n = ++calls;
                if (n == 1)
                    throw std::runtime_error("check failed");
                if (n == 2)
                    throw 5;
            },
            1, IntervalStart::FixedDelay, "throwing");
        EXPECT_TRUE(kvlt::eventually([&] { return calls >= 3; }));
    }
    const std::string log = capture.text();
    EXPECT_NE(log.find("interval function exception: check failed"), std::string::npos) << log;
    bool underTaskName = false;
    for (const std::string& line : capture.lines()) {
        kvlt::LineParts parts;
        if (kvlt::splitLine(line, parts) && parts.scope == "throwing" &&
            parts.message.find("interval function exception") != std::string::npos)
            underTaskName = true;
    }
    EXPECT_TRUE(underTaskName) << "logged under the task's name: " << log;
    EXPECT_NE(log.find("interval function unknown exception"), std::string::npos) << log;
}

TEST(IntervalStart, EmptyFunctionIsLoggedAndStartsNothing) {
    kvlt::CoutCapture capture;
    { IntervalStart task(std::function<void()>(), 10, IntervalStart::FixedRate, "hosts_check"); }
    const std::string log = capture.text();
    EXPECT_NE(log.find("interval function (hosts_check) is empty"), std::string::npos) << log;
}

TEST(IntervalStart, DestroyDuringWaitEndsPromptlyWithoutACall) {
    std::atomic<int> calls{0};
    auto task = std::make_unique<IntervalStart>([&] { ++calls; }, 60000, IntervalStart::FixedRate,
                                                "long_wait");
    kvl::sleepMs(30);
    const TimePoint start = now();
    task.reset();
    EXPECT_LT(kvl::elapsedMs(start), 1000);  // one 10 ms step; far less than the interval
    EXPECT_EQ(calls, 0);
}

TEST(IntervalStart, DestructorWaitsForTheCallInProgressAndNoCallFollows) {
    std::atomic<bool> inCall{false};
    std::atomic<int> calls{0};
    std::atomic<bool> afterDestructor{false};
    auto task = std::make_unique<IntervalStart>(
        [&] {
            EXPECT_FALSE(afterDestructor);
            inCall = true;
            kvl::sleepMs(100);
            ++calls;
        },
        1, IntervalStart::FixedRate, "busy");
    ASSERT_TRUE(kvlt::eventually([&] { return inCall.load(); }));
    task.reset();
    afterDestructor = true;
    const int seen = calls;
    EXPECT_GE(seen, 1);
    kvl::sleepMs(50);
    EXPECT_EQ(calls, seen);
}

}  // namespace
