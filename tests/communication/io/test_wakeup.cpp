// The wake-up of a waiting thread and the watched run of an I/O context: a signal is never lost,
// whether it comes while the other thread works, watches or sleeps.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "communication/io/RunWatching.h"
#include "communication/io/Wakeup.h"
#include "support/TestTime.h"

namespace {

using namespace std::chrono_literals;

TEST(Wakeup, ASignalIsKeptUntilTakenAndTakenOnce) {
    kvl::Wakeup wakeup;
    EXPECT_FALSE(wakeup.wait(0));
    wakeup.signal();
    wakeup.signal();
    EXPECT_TRUE(wakeup.wait(0));
    EXPECT_FALSE(wakeup.wait(0));
    wakeup.signal();
    EXPECT_TRUE(wakeup.wait(-1));
    // Past the watch the wait sleeps for its time and says it was not woken.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wakeup.wait(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// Two threads hand a turn back and forth, each signalling the other's wake-up, with pauses
// before the signal that fall inside the watch, near its end and well past it (the other side
// then sleeps): every turn arrives, none waits for the time-out.
TEST(Wakeup, TurnsHandedBackAndForthAllArrive) {
    kvl::Wakeup toA, toB;
    constexpr int kTurns = 3000;
    const std::chrono::microseconds pauses[] = {0us, 20us, 90us, 110us, 2000us};
    std::atomic<int> missedByB{0};
    std::thread b([&] {
        for (int turn = 0; turn < kTurns; ++turn) {
            if (!toB.wait(10000))
                ++missedByB;
            std::this_thread::sleep_for(pauses[(turn * 7) % 5]);
            toA.signal();
        }
    });
    int missedByA = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
        std::this_thread::sleep_for(pauses[turn % 5]);
        toB.signal();
        if (!toA.wait(10000))
            ++missedByA;
    }
    b.join();
    EXPECT_EQ(missedByA, 0);
    EXPECT_EQ(missedByB.load(), 0);
}

// The watched run runs what is posted while it watches and while it sleeps, and ends like run():
// when the context is out of work or stopped.
TEST(RunWatching, RunsWhatComesEarlyOrLateAndEndsLikeRun) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::atomic<int> ran{0};
    std::future<std::size_t> handlers =
        std::async(std::launch::async, [&] { return kvl::runWatching(io); });
    for (const auto pause : {0us, 50us, 5000us, 0us, 20000us}) {
        std::this_thread::sleep_for(pause);
        const int before = ran.load();
        boost::asio::post(io, [&] { ++ran; });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (ran.load() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    EXPECT_EQ(ran.load(), 5);
    work.reset();
    ASSERT_EQ(handlers.wait_for(std::chrono::milliseconds(kvlt::scaledMs(10000))),
              std::future_status::ready);
    EXPECT_EQ(handlers.get(), 5u);

    boost::asio::io_context stopped;
    auto held = boost::asio::make_work_guard(stopped);
    std::future<std::size_t> ended =
        std::async(std::launch::async, [&] { return kvl::runWatching(stopped); });
    std::this_thread::sleep_for(5ms);
    stopped.stop();
    ASSERT_EQ(ended.wait_for(std::chrono::milliseconds(kvlt::scaledMs(10000))),
              std::future_status::ready);
    EXPECT_EQ(ended.get(), 0u);
}

}  // namespace
