#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/Poll.h"

#include "ext/Clock.h"
#include "utils/TaskQueue.h"

namespace {

// A gate that tasks wait at until the test opens it (or the queue stops).
class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        cv.notify_all();
    }
    void wait(const std::atomic<bool>& stopping) {
        std::unique_lock<std::mutex> lock(mutex);
        while (!opened && !stopping)
            cv.wait_for(lock, std::chrono::milliseconds(5));
    }

  private:
    std::mutex mutex;
    std::condition_variable cv;
    bool opened = false;
};

TEST(TaskQueue, LimitOfOneRunsTasksInOrderEachOnANewThread) {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> reusedThreads{0};
    const std::thread::id testThread = std::this_thread::get_id();
    std::atomic<int> concurrent{0};
    std::atomic<int> maxConcurrent{0};
    {
        kvl::TaskQueue queue(1);
        for (int i = 0; i < 3; ++i)
            queue.push([&, i](const std::atomic<bool>&) {
                const int now = ++concurrent;
                if (now > maxConcurrent)
                    maxConcurrent = now;
                kvl::sleepMs(5);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(i);
                    // Thread ids may be reused once a thread ended; a thread-local marks reuse.
                    thread_local bool ranHereBefore = false;
                    if (ranHereBefore || std::this_thread::get_id() == testThread)
                        ++reusedThreads;
                    ranHereBefore = true;
                }
                --concurrent;
            });
        ASSERT_TRUE(kvlt::eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return order.size() == 3;
        }));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(maxConcurrent, 1);
    EXPECT_EQ(reusedThreads, 0);
}

TEST(TaskQueue, EleventhTaskStartsWhenOneOfTenEnds) {
    Gate gates[10];
    std::atomic<int> started{0};
    std::atomic<bool> eleventhRan{false};
    kvl::TaskQueue queue;  // limit 10
    for (int i = 0; i < 10; ++i)
        queue.push([&, i](const std::atomic<bool>& stopping) {
            ++started;
            gates[i].wait(stopping);
        });
    queue.push([&](const std::atomic<bool>&) { eleventhRan = true; });  // returns at once
    ASSERT_TRUE(kvlt::eventually([&] { return started == 10; }));
    kvl::sleepMs(30);
    EXPECT_FALSE(eleventhRan);
    gates[3].open();
    EXPECT_TRUE(kvlt::eventually([&] { return eleventhRan.load(); }));
    for (auto& gate : gates)
        gate.open();
}

TEST(TaskQueue, ThrowingTaskFreesItsPlaceAndIsLogged) {
    kvlt::CoutCapture capture;
    std::atomic<int> ran{0};
    {
        kvl::TaskQueue queue(1);
        queue.push([](const std::atomic<bool>&) { throw std::runtime_error("conversion failed"); });
        queue.push([](const std::atomic<bool>&) { throw 7; });
        queue.push([&](const std::atomic<bool>&) { ++ran; });
        EXPECT_TRUE(kvlt::eventually([&] { return ran == 1; }));
    }
    const std::string log = capture.text();
    EXPECT_NE(log.find("task exception: conversion failed"), std::string::npos) << log;
    EXPECT_NE(log.find("task unknown exception"), std::string::npos) << log;
}

TEST(TaskQueue, DestructorStopsRunningTasksAndDropsWaitingOnes) {
    std::atomic<int> running{0};
    std::atomic<int> sawStop{0};
    std::atomic<int> waitingRan{0};
    {
        kvl::TaskQueue queue(2);
        for (int i = 0; i < 2; ++i)
            queue.push([&](const std::atomic<bool>& stopping) {
                ++running;
                kvl::sleepUnlessStopped(10 * 60 * 1000, stopping);
                if (stopping)
                    ++sawStop;
            });
        for (int i = 0; i < 5; ++i)
            queue.push([&](const std::atomic<bool>&) { ++waitingRan; });
        ASSERT_TRUE(kvlt::eventually([&] { return running == 2; }));
    }
    EXPECT_EQ(sawStop, 2);
    EXPECT_EQ(waitingRan, 0);
}

TEST(TaskQueue, DestructorWaitsForATaskThatIgnoresTheFlag) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    {
        kvl::TaskQueue queue;
        queue.push([&](const std::atomic<bool>&) {
            started = true;
            kvl::sleepMs(100);
            finished = true;
        });
        ASSERT_TRUE(kvlt::eventually([&] { return started.load(); }));
    }
    EXPECT_TRUE(finished);
}

TEST(TaskQueue, TaskResourcesAreReleasedBeforeTheDestructorReturns) {
    auto resource = std::make_shared<int>(1);
    std::weak_ptr<int> watch = resource;
    {
        kvl::TaskQueue queue;
        queue.push([held = std::move(resource)](const std::atomic<bool>&) { kvl::sleepMs(5); });
    }
    EXPECT_TRUE(watch.expired());
}

TEST(TaskQueue, PushFromManyThreadsUnderContention) {
    std::atomic<int> done{0};
    std::atomic<int> concurrent{0};
    std::atomic<int> maxConcurrent{0};
    {
        kvl::TaskQueue queue(3);
        std::vector<std::thread> pushers;
        for (int p = 0; p < 4; ++p)
            pushers.emplace_back([&] {
                for (int i = 0; i < 50; ++i)
                    queue.push([&](const std::atomic<bool>&) {
                        const int now = ++concurrent;
                        int seen = maxConcurrent;
                        while (now > seen && !maxConcurrent.compare_exchange_weak(seen, now)) {
                        }
                        std::this_thread::yield();
                        --concurrent;
                        ++done;
                    });
            });
        for (auto& t : pushers)
            t.join();
        EXPECT_TRUE(kvlt::eventually([&] { return done == 200; }));
    }
    EXPECT_LE(maxConcurrent, 3);
}

}  // namespace
