#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/FakeSession.h"
#include "fakes/FakeWorker.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "support/LogCapture.h"

using kvlt::FakeSession;
using kvlt::FakeWorker;
using kvlt::kPorva;
using kvlt::kQLark;
using kvlt::kWeb;
using nlohmann::json;
using Strings = std::vector<std::string>;

namespace {

rpc::Message outgoing(const std::string& target, const std::string& id,
                      const std::string& type = "E_HEADSET") {
    return rpc::Message(json{{"message", type}, {"id", id}, {"target", target}});
}

class Delivery : public ::testing::Test {
  protected:
    // Authorized connections: wss:1 Palvane, wss:2 Zelvio, wss:3 an OTHER application, wss:4
    // Porva, wss:5 not yet allowed.
    void connectAll() {
        session.connect("wss:1", kWeb);
        ASSERT_EQ(session.authorize("wss:1", FakeSession::palvane())["status"], "authorized");
        session.connect("wss:2", kWeb);
        ASSERT_EQ(session.authorize("wss:2", {{"app", "zelvio"}})["status"], "authorized");
        session.connect("wss:3", kWeb);
        ASSERT_EQ(session.authorize("wss:3", {{"app", "app_crm"}})["status"], "authorized");
        session.connect("wss:4", kPorva);
        ASSERT_EQ(session.authorize("wss:4", {{"app", "porva"}})["status"], "authorized");
        session.connect("wss:5", kWeb, false);
        drain();
    }
    void drain() {
        for (const std::string& id : session.connections.getConnectionIds())
            session.taken(id);
    }

    FakeSession session;
};

TEST_F(Delivery, TargetsChooseTheConnections) {
    connectAll();
    kvlt::CoutCapture log;
    for (const char* target : {"pipe:3", "", "tcp:1"})
        session.dispatcher->pushOutgoing(outgoing(target, "dropped"));
    session.dispatcher->pushOutgoing(outgoing("wss:*", "b1"));
    session.dispatcher->pushOutgoing(outgoing("wss:", "b2"));
    session.dispatcher->pushOutgoing(outgoing("wss:*", "s1", "E_SCREEN_SHARING"));
    session.dispatcher->pushOutgoing(outgoing("wss:3", "one"));
    session.dispatcher->pushOutgoing(outgoing("wss:12", "gone"));
    EXPECT_TRUE(session.dispatcher->collectWorkerMessages());
    EXPECT_FALSE(session.dispatcher->collectWorkerMessages());

    EXPECT_EQ(kvlt::idsOf(session.taken("wss:1")), (Strings{"b1", "b2", "s1"}));
    EXPECT_EQ(kvlt::idsOf(session.taken("wss:2")), (Strings{"b1", "b2", "s1"}));
    EXPECT_EQ(kvlt::idsOf(session.taken("wss:3")), Strings{"one"});
    EXPECT_EQ(kvlt::idsOf(session.taken("wss:4")), Strings{"s1"});
    EXPECT_TRUE(session.taken("wss:5").empty());
    EXPECT_NE(log.text().find("couldn't find connection info for this connid: wss:12"),
              std::string::npos);
}

TEST_F(Delivery, RequiredApplicationsGetTheMessageOrAreStartedOnce) {
    // The maker's q-lark application, as kvl_platform_open_url starts it: it records its
    // arguments.
    const std::string programDir = session.folders.root / "opt/q-lark";
    ASSERT_EQ(std::system(("mkdir -p '" + programDir + "'").c_str()), 0);
    const std::string record = session.folders.root / "launched";
    kvlt::writeText(programDir + "/q-lark",
                    "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n");
    ::chmod((programDir + "/q-lark").c_str(), 0755);

    // Both applications are known, neither is connected.
    session.connect("wss:1", kQLark);
    ASSERT_EQ(session.authorize("wss:1", {{"app", "q-lark"}})["status"], "authorized");
    session.connect("wss:2", kWeb);
    ASSERT_EQ(session.authorize("wss:2", FakeSession::palvane())["status"], "authorized");

    auto required = [](const std::string& id) {
        rpc::Message message = kvl::makeEvent("hotkey", {{"action", "call"}});
        message.setString("id", id);
        message.setRequiredList({"q-lark", "palvane"});
        return message;
    };
    // Connected: to the main q-lark connection only, else to Palvane's.
    drain();
    session.dispatcher->pushOutgoing(required("to-q-lark"));
    session.deliver();
    EXPECT_EQ(kvlt::idsOf(session.taken("wss:1")), Strings{"to-q-lark"});
    EXPECT_TRUE(session.taken("wss:2").empty());
    session.dispatcher->onDisconnected("wss:1");
    drain();
    session.dispatcher->pushOutgoing(required("to-palvane"));
    session.deliver();
    EXPECT_EQ(kvlt::idsOf(session.taken("wss:2")), Strings{"to-palvane"});
    session.dispatcher->onDisconnected("wss:2");

    // Nobody connected: held for q-lark, whose link opens once.
    session.dispatcher->pushOutgoing(required("held-1"));
    session.deliver();
    ASSERT_TRUE(kvlt::eventually([&] { return !kvlt::readFile(record).empty(); }));
    EXPECT_EQ(kvlt::readFile(record), std::string(kQLark) + "\n");
    session.dispatcher->pushOutgoing(required("held-2"));
    session.deliver();
    const auto qLark = session.dispatcher->applications().getApplication("q-lark");
    EXPECT_TRUE(qLark->launching);
    EXPECT_EQ(qLark->delayed.size(), 2u);
    EXPECT_TRUE(session.dispatcher->applications().getApplication("palvane")->delayed.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(kvlt::readFile(record), std::string(kQLark) + "\n");

    // Started, connected and ready: the held messages are due.
    session.connect("wss:3", kQLark);
    ASSERT_EQ(session.authorize("wss:3", {{"app", "q-lark"}})["status"], "authorized");
    session.route(FakeSession::command("wss:3", "ready"));
    Strings due;
    for (const auto& [name, message] : session.dispatcher->applications().getProcessMessages())
        due.push_back(name + "/" + message.getId());
    EXPECT_EQ(due, (Strings{"q-lark/held-1", "q-lark/held-2"}));
}

TEST_F(Delivery, RequiredApplicationWithoutRecordDropsTheMessage) {
    kvlt::CoutCapture log;
    rpc::Message message = outgoing("wss:*", "nobody");
    message.setRequiredList({"Palvane"});
    session.dispatcher->pushOutgoing(message);
    session.deliver();
    EXPECT_NE(log.text().find("message requires app 'palvane', which is not connected"),
              std::string::npos);
    EXPECT_NE(log.text().find("couldn't find app 'palvane' info"), std::string::npos);
}

TEST_F(Delivery, ThrowingAndSlowWorkersLoseNoMessages) {
    auto slow = std::make_shared<FakeWorker>("slow", std::set<std::string>{"M_HEADSET"});
    auto thrower = std::make_shared<FakeWorker>("thrower", std::set<std::string>{"M_HEADSET"});
    auto fax = std::make_shared<FakeWorker>("fax", std::set<std::string>{"M_FAX_KORVEL"});
    slow->delay = std::chrono::milliseconds(20);
    thrower->throwing = true;
    for (const auto& worker : {slow, thrower, fax})
        session.workers.add(worker);
    connectAll();
    session.connect("wss:6", kWeb);
    ASSERT_EQ(session.authorize("wss:6", FakeSession::palvane("other.example"))["status"],
              "authorized");
    drain();
    rpc::Message dropped;
    while (session.workers.takeMessage(dropped)) {
    }

    // Another thread queues events for wss:6 while the loop routes through the slow worker.
    constexpr int kPushed = 200;
    std::thread pusher([&] {
        for (int i = 0; i < kPushed; ++i)
            session.dispatcher->pushOutgoing(outgoing("wss:6", "p" + std::to_string(i)));
    });
    constexpr int kRequests = 10;
    for (int i = 0; i < kRequests; ++i) {
        const std::string n = std::to_string(i);
        session.route({{"message", "M_HEADSET"}, {"id", "h" + n}, {"source", "wss:1"}});
        session.route({{"message", "M_FAX_KORVEL"}, {"id", "f" + n}, {"source", "wss:6"}});
        session.deliver();
    }
    pusher.join();
    while (session.dispatcher->collectWorkerMessages()) {
    }

    Strings headsetReplies, faxReplies, pushed;
    for (const json& message : session.taken("wss:1"))
        headsetReplies.push_back(message["id"]);
    for (const json& message : session.taken("wss:6")) {
        const std::string id = message["id"];
        (id[0] == 'p' ? pushed : faxReplies).push_back(id);
    }
    ASSERT_EQ(headsetReplies.size(), static_cast<size_t>(kRequests));
    ASSERT_EQ(faxReplies.size(), static_cast<size_t>(kRequests));
    ASSERT_EQ(pushed.size(), static_cast<size_t>(kPushed));
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(headsetReplies[i], "h" + std::to_string(i));
        EXPECT_EQ(faxReplies[i], "f" + std::to_string(i));
    }
    for (int i = 0; i < kPushed; ++i)
        EXPECT_EQ(pushed[i], "p" + std::to_string(i));
}

TEST_F(Delivery, OneWorkerMessagePerCallEarliestWorkerFirst) {
    auto first = std::make_shared<FakeWorker>("first", std::set<std::string>{"M_HEADSET"});
    auto second = std::make_shared<FakeWorker>("second", std::set<std::string>{"M_HEADSET"});
    session.workers.add(first);
    session.workers.add(second);
    session.connect("wss:1", kWeb);
    bool handled = false;
    for (const char* id : {"x", "y"})
        session.dispatcher->dispatchToWorkers(
            rpc::Message(json{{"message", "M_HEADSET"}, {"id", id}, {"source", "wss:1"}}),
            kvl::AppIdentity(), handled);
    ASSERT_TRUE(handled);

    // Everything already queued goes out with the one worker message of the call.
    session.dispatcher->pushOutgoing(outgoing("wss:1", "queued"));
    Strings perCall;
    while (session.dispatcher->collectWorkerMessages()) {
        std::string delivered;
        for (const json& message : session.taken("wss:1"))
            delivered += (delivered.empty() ? "" : "+") +
                         message.value("msgdata", json::object()).value("worker", "") +
                         message.value("id", "");
        perCall.push_back(delivered);
    }
    EXPECT_EQ(perCall, (Strings{"queued+firstx", "firsty", "secondx", "secondy"}));
}

TEST_F(Delivery, ClosingAConnectionThatWasNotMainTouchesNothingElse) {
    auto observer = std::make_shared<FakeWorker>("observer");
    session.workers.add(observer);
    connectAll();
    observer->takeCalls();
    EXPECT_TRUE(session.dispatcher->isApplicationConnected("Palvane"));
    EXPECT_FALSE(session.dispatcher->isApplicationConnected("q-lark"));

    session.dispatcher->onDisconnected("wss:5");
    EXPECT_EQ(observer->takeCalls(), Strings{"disconnected wss:5 ''"});
    EXPECT_TRUE(session.dispatcher->applications().getApplication("palvane")->connected);
    EXPECT_EQ(session.connections.count(), 4u);
    for (const std::string& id : session.connections.getConnectionIds())
        EXPECT_TRUE(session.taken(id).empty()) << id;

    // An unknown id is told to the workers too, and changes nothing.
    session.dispatcher->onDisconnected("wss:77");
    EXPECT_EQ(observer->takeCalls(), Strings{"disconnected wss:77 ''"});
}

TEST(DispatcherPool, ThreadLimitIsClampedAndLoggedAsRead) {
    // A value that is no number is read as the default, with the settings' warning.
    const struct {
        json setting;
        std::string logged;
        bool warned;
    } cases[] = {{0, "0", false},       {-5, "-5", false},
                 {1000, "1000", false}, {7, "7", false},
                 {2.9, "2", false},     {"8", "4", true},
                 {true, "4", true},     {1e300, "9223372036854775807", false}};
    for (const auto& c : cases) {
        kvlt::IsolatedFolders folders;
        const std::string path = folders.root / "kvlsettings.json";
        kvlt::writeText(path, json{{"http_max_threads", c.setting}}.dump());
        kvlt::CoutCapture log;
        { FakeSession session(path); }
        EXPECT_NE(log.text().find("created http thread pool with " + c.logged + " threads"),
                  std::string::npos)
            << c.setting.dump();
        EXPECT_EQ(log.text().find("couldn't get 'http_max_threads' value") != std::string::npos,
                  c.warned)
            << c.setting.dump();
    }
}

}  // namespace
