#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "communication/wss/ConnectionRegistry.h"

TEST(ConnectionRegistry, IdsCountUpAndAreNeverReused) {
    wss::ConnectionRegistry registry;
    EXPECT_EQ(registry.nextId(), "wss:1");
    EXPECT_EQ(registry.nextId(), "wss:2");
    auto conn = std::make_shared<int>(1);
    ASSERT_TRUE(registry.add("wss:2", conn));
    registry.takeAll();
    EXPECT_EQ(registry.nextId(), "wss:3");
}

TEST(ConnectionRegistry, EntersOnlyLiveConnectionsAndLooksUpBothWays) {
    wss::ConnectionRegistry registry;
    std::weak_ptr<int> dead = std::make_shared<int>(0);
    EXPECT_FALSE(registry.add("wss:1", dead));
    EXPECT_EQ(registry.size(), 0u);

    auto conn = std::make_shared<int>(2);
    ASSERT_TRUE(registry.add("wss:2", conn));
    EXPECT_EQ(registry.idOf(conn), "wss:2");
    EXPECT_EQ(registry.handleOf("wss:2").lock(), conn);
    EXPECT_TRUE(registry.handleOf("wss:9").expired());
    EXPECT_EQ(registry.idOf(std::make_shared<int>(3)), "");

    EXPECT_EQ(registry.remove(conn), "wss:2");
    EXPECT_EQ(registry.remove(conn), "");
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.idOf(conn), "");
}

TEST(ConnectionRegistry, FragmentsJoinInArrivalOrderAndTheBufferEmpties) {
    wss::ConnectionRegistry registry;
    EXPECT_EQ(registry.takeJoined("wss:1", "alone"), "alone");
    registry.appendFragment("wss:1", "ab");
    registry.appendFragment("wss:1", "cd");
    registry.appendFragment("wss:2", "other");
    EXPECT_EQ(registry.takeJoined("wss:1", "ef"), "abcdef");
    EXPECT_EQ(registry.takeJoined("wss:1", "gh"), "gh");
    EXPECT_EQ(registry.takeJoined("wss:2", ""), "other");
}

TEST(ConnectionRegistry, TakeAllEmptiesEverything) {
    wss::ConnectionRegistry registry;
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    registry.add("wss:1", a);
    registry.add("wss:2", b);
    registry.appendFragment("wss:1", "x");
    auto taken = registry.takeAll();
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.idOf(a), "");
    EXPECT_EQ(registry.takeJoined("wss:1", "y"), "y");
}

TEST(ConnectionRegistry, ConcurrentUseKeepsCountsRight) {
    wss::ConnectionRegistry registry;
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<int>> keep(400);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                auto& conn = keep[t * 100 + i];
                conn = std::make_shared<int>(i);
                std::string id = registry.nextId();
                registry.add(id, conn);
                registry.appendFragment(id, "f");
                EXPECT_EQ(registry.takeJoined(id, "g"), "fg");
                if (i % 2 == 0) {
                    EXPECT_EQ(registry.remove(conn), id);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(registry.size(), 200u);
    EXPECT_EQ(registry.nextId(), "wss:401");
}
