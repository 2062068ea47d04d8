#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/FakeWorker.h"
#include "service/websocket/worker/WorkersHolder.h"
#include "support/LogCapture.h"

using kvl::WorkerStatus;
using kvlt::FakeWorker;
using Calls = std::vector<std::string>;

namespace {

rpc::Message request(const std::string& type, const std::string& id = "r1") {
    return rpc::Message(nlohmann::json{{"message", type}, {"id", id}, {"source", "wss:1"}});
}

kvl::AppIdentity sender() {
    kvl::AppIdentity identity;
    identity.connectionId = "wss:1";
    identity.name = "palvane";
    return identity;
}

TEST(WorkerRegistry, StatusNamesAndChanges) {
    EXPECT_EQ(kvl::workerStatusName(WorkerStatus::NOTRUNNING), "notrunning");
    EXPECT_EQ(kvl::workerStatusName(WorkerStatus::STREAMING), "streaming");
    EXPECT_EQ(kvl::workerStatusName(static_cast<WorkerStatus>(7)), "unknown");
    EXPECT_EQ(kvl::workerStatusName(static_cast<WorkerStatus>(-1)), "unknown");

    FakeWorker worker("w");
    EXPECT_EQ(worker.getStatus(), WorkerStatus::NOTRUNNING);
    EXPECT_FALSE(worker.setStatus(WorkerStatus::NOTRUNNING));
    EXPECT_TRUE(worker.setStatus(WorkerStatus::RINGING));
    EXPECT_EQ(worker.getStatus(), WorkerStatus::RINGING);
    EXPECT_FALSE(worker.setStatus(WorkerStatus::RINGING));
}

TEST(WorkerRegistry, EmptyQueueGivesEmptyMessage) {
    FakeWorker worker("w", {"M_HEADSET"});
    EXPECT_FALSE(worker.hasMessages());
    EXPECT_TRUE(worker.takeMessage().empty());
    ASSERT_TRUE(worker.onMessage(request("M_HEADSET"), sender()));
    EXPECT_TRUE(worker.hasMessages());
    EXPECT_EQ(worker.takeMessage().getString("message"), "R_KORVEL");
    EXPECT_FALSE(worker.hasMessages());
}

TEST(WorkerRegistry, NullWorkerIsRefusedAndLeavesRegistryUnchanged) {
    kvl::WorkersHolder holder;
    holder.add(std::make_shared<FakeWorker>("a"));
    try {
        holder.add(nullptr);
        FAIL() << "a null worker was added";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "worker pointer is NULL: 0x0");
    }
    EXPECT_EQ(holder.size(), 1u);
}

TEST(WorkerRegistry, MessagesGoToSupportingWorkersInOrderAndExceptionsAreContained) {
    kvl::WorkersHolder holder;
    auto headset = std::make_shared<FakeWorker>("headset", std::set<std::string>{"M_HEADSET"});
    auto thrower = std::make_shared<FakeWorker>("thrower", std::set<std::string>{"M_HEADSET"});
    auto other = std::make_shared<FakeWorker>("other", std::set<std::string>{"M_OUTLOOK"});
    auto late = std::make_shared<FakeWorker>("late", std::set<std::string>{"M_HEADSET"});
    thrower->throwing = true;
    late->handles = false;
    for (const auto& worker : {headset, thrower, other, late})
        holder.add(worker);

    kvlt::CoutCapture log;
    EXPECT_TRUE(holder.process("M_HEADSET", request("M_HEADSET"), sender()));
    EXPECT_EQ(headset->takeCalls(), Calls{"message M_HEADSET from wss:1"});
    EXPECT_EQ(thrower->takeCalls(), Calls{"message M_HEADSET from wss:1"});
    EXPECT_TRUE(other->takeCalls().empty());
    EXPECT_EQ(late->takeCalls(), Calls{"message M_HEADSET from wss:1"});
    EXPECT_NE(log.text().find("'thrower' throwed exception: message failed"), std::string::npos);

    // Only the throwing worker would have handled it: not handled.
    headset->handles = false;
    EXPECT_FALSE(holder.process("M_HEADSET", request("M_HEADSET"), sender()));

    holder.forEachConnected(sender());
    EXPECT_NE(log.text().find("worker 'thrower' throwed exception while processing auth: auth "
                              "failed"),
              std::string::npos);
    holder.forEachDisconnected("wss:1", "");
    EXPECT_EQ(other->takeCalls(), (Calls{"connected wss:1 palvane", "disconnected wss:1 ''"}));
    EXPECT_NE(log.text().find("'thrower' throwed exception: disconnect failed"), std::string::npos);
}

TEST(WorkerRegistry, EarlierWorkerGivesOneMessagePerCallUntilEmpty) {
    kvl::WorkersHolder holder;
    auto first = std::make_shared<FakeWorker>("first", std::set<std::string>{"M_A"});
    auto second = std::make_shared<FakeWorker>("second", std::set<std::string>{"M_A"});
    holder.add(first);
    holder.add(second);
    holder.process("M_A", request("M_A", "x"), sender());
    holder.process("M_A", request("M_A", "y"), sender());

    std::vector<std::string> order;
    rpc::Message message;
    while (holder.takeMessage(message))
        order.push_back(message.getMsgData()["worker"].get<std::string>() + "/" + message.getId());
    EXPECT_EQ(order, (Calls{"first/x", "first/y", "second/x", "second/y"}));
}

}  // namespace
