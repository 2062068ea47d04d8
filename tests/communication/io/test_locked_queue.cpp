#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "communication/io/LockedQueue.h"

namespace {

using Json = nlohmann::json;
using JsonQueue = kvl::BasicLockedQueue<Json>;

TEST(LockedQueue, PopOfEmptyQueueGivesEmptyObject) {
    JsonQueue queue;
    const Json popped = queue.pop();
    EXPECT_TRUE(popped.is_object());
    EXPECT_TRUE(popped.empty());
    EXPECT_EQ(queue.size(), 0u);
}

TEST(LockedQueue, FirstInFirstOut) {
    JsonQueue queue;
    queue.push(Json{{"id", "A"}});
    queue.push(Json{{"id", "B"}});
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.pop()["id"], "A");
    EXPECT_EQ(queue.pop()["id"], "B");
    EXPECT_EQ(queue.pop(), Json::object());
    EXPECT_EQ(queue.size(), 0u);
}

TEST(LockedQueue, PushCopiesAndPushMoveTakesOver) {
    JsonQueue queue;
    Json kept = {{"message", "M_HEADSET"}, {"msgdata", {{"command", "mute"}}}};
    const Json original = kept;
    queue.push(kept);
    EXPECT_EQ(kept, original);

    Json moved = original;
    queue.pushMove(moved);
    EXPECT_TRUE(moved.is_null());
    EXPECT_EQ(queue.pop(), original);
    EXPECT_EQ(queue.pop(), original);
}

TEST(LockedQueue, OfMessages) {
    kvl::LockedQueue queue;
    EXPECT_TRUE(queue.pop().value().is_object());
    EXPECT_TRUE(queue.pop().empty());

    rpc::Message a(Json{{"id", "A"}, {"message", "M_HEADSET"}});
    rpc::Message b(Json{{"id", "B"}, {"message", "R_KORVEL"}});
    const Json aValue = a.value();
    queue.push(a);
    EXPECT_EQ(a.value(), aValue);
    queue.pushMove(b);
    EXPECT_TRUE(b.value().is_null());
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.pop().getId(), "A");
    EXPECT_EQ(queue.pop().getId(), "B");
    EXPECT_EQ(queue.pop().value(), Json::object());
}

TEST(LockedQueue, DestroyedWithMessagesInside) {
    auto queue = std::make_unique<JsonQueue>();
    for (int i = 0; i < 100; ++i)
        queue->push(Json{{"n", i}, {"text", std::string(100, 'x')}});
    queue.reset();  // no leak or crash under the sanitizers
}

TEST(LockedQueue, ManyProducersKeepEachProducersOrder) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    JsonQueue queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                Json m = {{"p", p}, {"i", i}};
                if (i % 2)
                    queue.pushMove(m);
                else
                    queue.push(m);
            }
        });

    std::vector<int> next(kProducers, 0);
    int received = 0;
    while (received < kProducers * kPerProducer) {
        const Json m = queue.pop();
        if (m.empty()) {
            std::this_thread::yield();
            continue;
        }
        const int p = m["p"];
        ASSERT_EQ(m["i"].get<int>(), next[p]) << "producer " << p;
        ++next[p];
        ++received;
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
