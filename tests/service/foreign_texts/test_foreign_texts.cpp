#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "service/websocket/ForeignTexts.h"
#include "support/Poll.h"

namespace {

// Texts read by parsing them; the reading of a text "hold" waits until released. What is handed
// on is recorded by its "n".
struct Reader {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    std::vector<int> delivered;

    bool read(const std::string&, const std::string& text, rpc::Message& message) {
        message = rpc::Message(text);
        if (message.getString("hold") == "yes") {
            std::unique_lock<std::mutex> lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        }
        return true;
    }
    void deliver(rpc::Message& message) {
        std::lock_guard<std::mutex> lock(mutex);
        delivered.push_back(message.value().value("n", 0));
    }
    void waitHolding() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return holding; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::vector<int> deliveredSoFar() {
        std::lock_guard<std::mutex> lock(mutex);
        return delivered;
    }
};

rpc::Message numbered(int n) {
    return rpc::Message(nlohmann::json{{"n", n}});
}

}  // namespace

// A connection's message read elsewhere while one of its texts is still being read goes on behind
// it; another connection's is the caller's to hand on.
TEST(ForeignTexts, AConnectionsLaterMessagesGoOnBehindItsTextsBeingRead) {
    Reader reader;
    kvl::ForeignTexts texts([&](const std::string& id, const std::string& text,
                                rpc::Message& message) { return reader.read(id, text, message); },
                            [&](rpc::Message& message) { reader.deliver(message); });
    texts.push("wss:1", R"({"n":1,"hold":"yes"})");
    reader.waitHolding();
    rpc::Message second = numbered(2);
    rpc::Message other = numbered(3);
    EXPECT_TRUE(texts.holds("wss:1"));
    EXPECT_TRUE(texts.pushBehind("wss:1", second));
    EXPECT_FALSE(texts.pushBehind("wss:2", other));
    EXPECT_EQ(texts.size(), 2u);
    reader.release();
    ASSERT_TRUE(kvlt::eventually([&] { return reader.deliveredSoFar().size() == 2; }));
    EXPECT_EQ(reader.deliveredSoFar(), (std::vector<int>{1, 2}));
    ASSERT_TRUE(kvlt::eventually([&] { return !texts.holds("wss:1"); }));
    rpc::Message later = numbered(4);
    EXPECT_FALSE(texts.pushBehind("wss:1", later));
    EXPECT_EQ(texts.size(), 0u);
    EXPECT_EQ(texts.bytes(), 0u);
}

// What an earlier link sent is never handed on once cleared, not even the text being read then.
TEST(ForeignTexts, NothingQueuedBeforeAClearIsHandedOnAfterIt) {
    Reader reader;
    kvl::ForeignTexts texts([&](const std::string& id, const std::string& text,
                                rpc::Message& message) { return reader.read(id, text, message); },
                            [&](rpc::Message& message) { reader.deliver(message); });
    texts.push("wss:1", R"({"n":1,"hold":"yes"})");
    texts.push("wss:1", R"({"n":2})");
    reader.waitHolding();
    texts.clear();
    EXPECT_FALSE(texts.holds("wss:1"));
    EXPECT_EQ(texts.size(), 0u);
    EXPECT_EQ(texts.bytes(), 0u);
    reader.release();
    texts.push("wss:1", R"({"n":3})");
    ASSERT_TRUE(kvlt::eventually([&] { return !reader.deliveredSoFar().empty(); }));
    ASSERT_TRUE(kvlt::eventually([&] { return !texts.holds("wss:1"); }));
    EXPECT_EQ(reader.deliveredSoFar(), std::vector<int>{3});
    EXPECT_EQ(texts.size(), 0u);
}
