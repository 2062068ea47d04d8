#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include "support/LogCapture.h"
#include "support/Poll.h"

#include "communication/io/ContextHolder.h"
#include "ext/Clock.h"
#include "logging/Logger.h"

namespace {

TEST(ContextHolder, NeverStartedDestroysAtOnce) {
    kvl::TimePoint start;
    kvl::stampNow(start);
    { kvl::ContextHolder holder; }
    EXPECT_FALSE(kvl::hasElapsedMs(start, 400));
}

TEST(ContextHolder, RunsPostedWorkOnItsNamedThread) {
    kvlt::CoutCapture capture;
    kvl::setLogLevel(kvl::severityLevel::trace);
    {
        kvl::ContextHolder holder;
        holder.start("tcp:1234");
        holder.start("tcp:1234");  // a second start while running does nothing
        std::promise<std::thread::id> ranOn;
        boost::asio::post(holder.context(), [&] { ranOn.set_value(std::this_thread::get_id()); });
        auto future = ranOn.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::milliseconds(kvlt::scaledMs(30000))),
                  std::future_status::ready);
        EXPECT_NE(future.get(), std::this_thread::get_id());
    }
    kvl::setLogLevel(kvl::severityLevel::info);

    std::vector<std::string> messages;
    for (const std::string& line : capture.lines()) {
        kvlt::LineParts parts;
        if (kvlt::splitLine(line, parts) && parts.scope == "tcp:1234")
            messages.push_back(parts.message);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"context thread started", "context thread terminated"}));
}

TEST(ContextHolder, IdleContextRunsAgainAfterItsPause) {
    kvl::ContextHolder holder;
    holder.start("idle");
    kvl::sleepMs(50);  // the context ran out of work and the thread sits in its pause
    std::atomic<bool> ran{false};
    boost::asio::post(holder.context(), [&] { ran = true; });
    EXPECT_TRUE(kvlt::eventually([&] { return ran.load(); }));
}

TEST(ContextHolder, DestroyDuringPauseReturnsPromptly) {
    auto holder = std::make_unique<kvl::ContextHolder>();
    holder->start("pause");
    kvl::sleepMs(50);
    kvl::TimePoint start;
    kvl::stampNow(start);
    holder.reset();
    // One 20 ms step of the 500 ms pause; anything near the full pause means the flag was missed.
    EXPECT_LT(kvl::elapsedMs(start), 450);
}

// Work that never runs out (a handler that posts itself again) keeps run() from returning on its
// own: only the destructor's stop ends it.
void postForever(boost::asio::io_context& context, std::atomic<int>& rounds) {
    boost::asio::post(context, [&context, &rounds] {
        ++rounds;
        postForever(context, rounds);
    });
}

TEST(ContextHolder, DestroyWhileContextIsBusyStopsIt) {
    std::atomic<int> rounds{0};
    auto holder = std::make_unique<kvl::ContextHolder>();
    postForever(holder->context(), rounds);
    holder->start("busy");
    ASSERT_TRUE(kvlt::eventually([&] { return rounds > 100; }));
    kvl::TimePoint start;
    kvl::stampNow(start);
    holder.reset();
    EXPECT_LT(kvl::elapsedMs(start), 450);
    const int seen = rounds;
    kvl::sleepMs(20);
    EXPECT_EQ(rounds, seen);
}

TEST(ContextHolder, HandlerExceptionIsLoggedAndContextRunsAgain) {
    kvlt::CoutCapture capture;
    {
        kvl::ContextHolder holder;
        holder.start("throwing");
        boost::asio::post(holder.context(), [] { throw std::runtime_error("handler failed"); });
        boost::asio::post(holder.context(), [] { throw 42; });
        std::atomic<bool> ran{false};
        boost::asio::post(holder.context(), [&] { ran = true; });
        EXPECT_TRUE(kvlt::eventually([&] { return ran.load(); }));
    }
    const std::string log = capture.text();
    EXPECT_NE(log.find("context thread throwed exception: handler failed"), std::string::npos)
        << log;
    EXPECT_NE(log.find("context thread throwed exception: unknown exception"), std::string::npos)
        << log;
}

TEST(ContextHolder, ManyStartStopCycles) {
    for (int i = 0; i < 50; ++i) {
        kvl::ContextHolder holder;
        holder.start("cycle");
        if (i % 2)
            boost::asio::post(holder.context(), [] {});
    }
}

}  // namespace
