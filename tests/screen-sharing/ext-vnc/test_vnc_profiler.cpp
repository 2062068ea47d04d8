// VncProfiler with an injected clock: shares of nested timers, the report's lines, and a profiler
// whose timers never ran.

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "integrations/screen-sharing/ext-vnc/VncProfiler.h"

namespace {

std::atomic<std::int64_t> fakeNow{0};
std::int64_t fakeClock() {
    return fakeNow;
}
void at(double seconds) {
    fakeNow = static_cast<std::int64_t>(seconds * 1e9);
}

struct StreamDeleter {
    void operator()(ss::MemoryStream* s) const { s->free(s); }
};
using Stream = std::unique_ptr<ss::MemoryStream, StreamDeleter>;

std::string line(const char* format, const char* name, double total, double share) {
    char text[128];
    std::snprintf(text, sizeof text, format, name, total, share);
    return text;
}

TEST(VncProfiler, ReportsSharesOfTheOutermostTimersTime) {
    at(0);
    ss::VncProfiler profiler(fakeClock);
    const auto idle = profiler.addTimer("Idle");
    const auto work = profiler.addTimer("Work");
    const auto network = profiler.addTimer("Network");
    profiler.start(idle);
    at(3);
    profiler.stop(idle);
    profiler.start(work);
    at(3.25);
    profiler.start(network);
    at(3.75);
    profiler.stop(network);
    at(4);
    profiler.stop(work);

    Stream stream(ss::memoryStreamCreate(0, 4096));
    EXPECT_EQ(profiler.report(stream.get()), 1);
    const std::string expected = std::string("whole execution time:       4.00000000s\n") +
                                 line("%20s: %16.8fs | %5.2f%%\n", "Idle", 3, 75) +
                                 line("%20s: %16.8fs | %5.2f%%\n", "Work", 1, 25) +
                                 line("%20s: %16.8fs | %5.2f%%\n", "Network", 0.5, 12.5);
    EXPECT_EQ(std::string(stream->data.begin(), stream->data.end()), expected);
    EXPECT_NE(expected.find("    Network:       0.50000000s | 12.50%"), std::string::npos);

    ss::VncStream noWrite;
    EXPECT_EQ(profiler.report(&noWrite), -1);
    Stream tooSmall(ss::memoryStreamCreate(0, 60));
    EXPECT_EQ(profiler.report(tooSmall.get()), -1);
}

TEST(VncProfiler, TimersThatNeverRanReportNothing) {
    ss::VncProfiler profiler(fakeClock);
    profiler.addTimer("Idle");
    Stream stream(ss::memoryStreamCreate(0, 4096));
    EXPECT_EQ(profiler.report(stream.get()), -1);
    EXPECT_TRUE(stream->data.empty());
}

TEST(VncProfiler, ThreadsMayTimeAtOnce) {
    ss::VncProfiler profiler;
    const auto a = profiler.addTimer("a");
    const auto b = profiler.addTimer("b");
    auto run = [&profiler](std::size_t index) {
        for (int i = 0; i < 1000; ++i) {
            profiler.start(index);
            profiler.stop(index);
        }
    };
    std::thread first(run, a);
    std::thread second(run, b);
    first.join();
    second.join();
    Stream stream(ss::memoryStreamCreate(0, 4096));
    profiler.report(stream.get());  // 1, or -1 when the clock did not advance between stamps
}

}  // namespace
