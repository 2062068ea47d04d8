// The screen-sharing worker with its integration in the test process, on a private Xvfb with two
// monitors, openbox and an xterm, against the relay stand-in; the GUI is the recording facade.
// Status and configuration answers, a session started and ended from the web, the parameter
// reports and the "screen_sharing" setting, and the stop question after the streaming tab closed.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/LiveConfig.h"
#include "ext/linux/x11/X11Desktop.h"
#include "screen-sharing/integration/SharingDesktop.h"
#include "screen-sharing/integration/SharingGui.h"
#include "screen-sharing/relay/RelayStandin.h"
#include "support/LogCapture.h"
#include "workers/screensharing/ScreenSharingWorker.h"

namespace {

using kvl::ScreenSharingWorker;
using relayt::json;
using relayt::Standin;

const std::string kRoom = "Rm7fQ2xZroom";
const std::string kPtrn = "Pt9kLw3ptrn";
constexpr const char* kOrigin = "https://palvane.tavrin.example";

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new sst::SharingDesktop);

class SharingWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        relayt::isolateSettings();
        // As the per-session service does before it makes its workers.
        ext::x11::installDisplaySource();
        cfg::liveConfig().set("screen_sharing", nullptr);
        worker = std::make_unique<ScreenSharingWorker>(
            gui.facade.get(), [this](kvl::UsageEvent event, const json&) {
                std::lock_guard<std::mutex> lock(usageMutex);
                usage.push_back(event);
            });
        ASSERT_TRUE(kvlt::eventually([&] { return worker->integration().enabled.load(); }));
        tab.connectionId = "wss:3";
        tab.origin = kOrigin;
        tab.name = "palvane";
    }
    void TearDown() override { worker.reset(); }

    bool send(const json& msgdata, const std::string& id = "r1") {
        return worker->onMessage(rpc::Message(json{{"id", id},
                                                   {"message", "M_SCREEN_SHARING"},
                                                   {"source", tab.connectionId},
                                                   {"msgdata", msgdata}}),
                                 tab);
    }
    // Everything the worker queued so far.
    std::vector<json>& queued() {
        while (worker->hasMessages())
            sent.push_back(worker->takeMessage().value());
        return sent;
    }
    // The first queued message that matches, once it came; null after the time-out.
    template <typename Predicate>
    json waitSent(Predicate predicate, std::int64_t timeoutMs = 20000) {
        json found;
        kvlt::eventually(
            [&] {
                for (const json& m : queued())
                    if (predicate(m)) {
                        found = m;
                        return true;
                    }
                return false;
            },
            timeoutMs);
        return found;
    }
    json reply(const std::string& id) {
        return waitSent([&](const json& m) { return m.value("id", "") == id; });
    }
    json event(const json& msgdata) {
        return waitSent([&](const json& m) {
            return m.value("message", "") == "E_SCREEN_SHARING" && m["msgdata"] == msgdata;
        });
    }
    std::size_t requests(const std::string& request) { return gui.script->count(request); }

    sst::SharingGui gui;
    std::unique_ptr<ScreenSharingWorker> worker;
    kvl::AppIdentity tab;
    std::vector<json> sent;
    std::mutex usageMutex;
    std::vector<kvl::UsageEvent> usage;
};

TEST_F(SharingWorker, StatusAndConfigurationAreAnswered) {
    EXPECT_EQ(worker->name(), "screen_sharing_worker");
    EXPECT_TRUE(worker->isSupported("M_SCREEN_SHARING"));
    EXPECT_FALSE(worker->isSupported("M_SCREEN_CONTROL"));

    EXPECT_TRUE(send({{"command", "GETSTATUS"}}, "q1"));
    const json status = reply("q1");
    EXPECT_EQ(status["message"], "R_SCREEN_SHARING");
    EXPECT_EQ(status["target"], "wss:3");
    EXPECT_EQ(status["msgdata"], (json{{"type", "status"}, {"status", "notrunning"}}));

    // No setting: only the type and the displays.
    EXPECT_TRUE(send({{"command", "getconfig"}}, "q2"));
    const json config = reply("q2")["msgdata"];
    ASSERT_EQ(config.size(), 2u) << config;
    EXPECT_EQ(config["type"], "config");
    ASSERT_EQ(config["displays"].size(), 2u);
    EXPECT_EQ(config["displays"][0]["x"], 0);
    EXPECT_EQ(config["displays"][1]["x"], 960);
    EXPECT_EQ(config["displays"][1]["width"], 960);
    EXPECT_EQ(config["displays"][1]["height"], 1080);

    EXPECT_FALSE(send({{"command", ""}}, "q3"));
    const json missing = reply("q3");
    EXPECT_EQ(missing["msgdata"], (json{{"type", "error"}, {"reason", "missing_command_field"}}));
    EXPECT_FALSE(send({{"command", "whatever"}}, "q4"));
    EXPECT_FALSE(worker->onMessage(
        rpc::Message(json{{"message", "M_HEADSET"}, {"msgdata", {{"command", "getstatus"}}}}),
        tab));
    kvl::sleepMs(200);
    EXPECT_EQ(queued().size(), 3u);
}

TEST_F(SharingWorker, AWebSessionStreamsAndEnds) {
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer"});
    ASSERT_TRUE(standin.ok());
    EXPECT_TRUE(send({{"command", "start"},
                      {"host", "127.0.0.1"},
                      {"port", standin.port},
                      {"room", kRoom},
                      {"ptrn", kPtrn}}));
    EXPECT_FALSE(event({{"type", "status"}, {"status", "streaming"}}).is_null());
    const json connected = event({{"status", "connected"}, {"ptrn", kPtrn}, {"room", kRoom}});
    ASSERT_FALSE(connected.is_null());
    EXPECT_EQ(connected["target"], "wss:*");
    EXPECT_FALSE(connected.value("id", "").empty());
    {
        std::lock_guard<std::mutex> lock(usageMutex);
        EXPECT_EQ(usage, (std::vector<kvl::UsageEvent>{kvl::UsageEvent::ScreenSharingConnected}));
    }
    EXPECT_TRUE(kvlt::eventually([&] { return requests("icon 5") == 1; }));
    EXPECT_TRUE(send({{"command", "getstatus"}}, "q1"));
    EXPECT_EQ(reply("q1")["msgdata"]["status"], "streaming");
    // The relay's frames follow the desktop's first picture: the session is ended once it is out.
    ASSERT_FALSE(standin.waitEvent("server_init", 1).is_null());

    EXPECT_TRUE(send({{"command", "exit"}}));
    EXPECT_FALSE(event({{"status", "disconnected"}, {"reason", "none"}}).is_null());
    EXPECT_FALSE(event({{"type", "status"}, {"status", "running"}}).is_null());
    EXPECT_EQ(standin.waitFrame(66)["code"], 0);
    EXPECT_TRUE(kvlt::eventually([&] { return requests("icon 2") == 1; }));
}

TEST_F(SharingWorker, ParameterReportsKeepTheSetting) {
    worker->onIntegrationMessage(
        rpc::Message(json{{"type", "parameters"}, {"control", true}, {"display", 1}}));
    EXPECT_EQ(cfg::liveConfig().get("screen_sharing", nullptr),
              (json{{"control", true}, {"display", 1}}));
    kvl::sleepMs(100);
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(sent[0]["message"], "E_SCREEN_SHARING");
    EXPECT_EQ(sent[0]["target"], "wss:*");

    // From the user: the new configuration goes to the target as well.
    worker->onIntegrationMessage(rpc::Message(
        json{{"type", "parameters"}, {"control", "false"}, {"user", true}, {"target", "wss:5"}}));
    EXPECT_EQ(cfg::liveConfig().get("screen_sharing", nullptr),
              (json{{"control", false}, {"display", 1}}));
    const json config = reply("id");
    EXPECT_EQ(config["message"], "R_SCREEN_SHARING");
    EXPECT_EQ(config["target"], "wss:5");
    EXPECT_EQ(config["msgdata"]["type"], "config");
    EXPECT_EQ(config["msgdata"]["control"], false);
    EXPECT_EQ(config["msgdata"]["display"], 1);
    EXPECT_EQ(config["msgdata"]["displays"].size(), 2u);
    const json forwarded = waitSent([](const json& m) {
        return m.value("message", "") == "E_SCREEN_SHARING" && m["msgdata"].contains("user");
    });
    EXPECT_EQ(forwarded["target"], "wss:5");

    // A status nobody knows is passed on and changes nothing.
    worker->onIntegrationMessage(rpc::Message(json{{"status", "paused"}}));
    EXPECT_FALSE(event({{"status", "paused"}}).is_null());
    EXPECT_EQ(worker->getStatus(), kvl::WorkerStatus::NOTRUNNING);

    EXPECT_TRUE(send({{"command", "getconfig"}}, "q1"));
    const json answer = reply("q1")["msgdata"];
    EXPECT_EQ(answer["control"], false);
    EXPECT_EQ(answer["display"], 1);
}

TEST_F(SharingWorker, TheClosedStreamingTabIsAskedAboutUnlessItComesBack) {
    // A session whose relay nobody answers; the streaming status comes as the integration
    // reports it.
    EXPECT_TRUE(send({{"command", "start"}, {"host", "127.0.0.1"}, {"port", 9}, {"room", kRoom}}));
    worker->onIntegrationMessage(rpc::Message(json{{"status", "connected"}}));
    ASSERT_EQ(worker->getStatus(), kvl::WorkerStatus::STREAMING);

    // Another connection closing asks nothing; the streaming tab closing asks after 5 s.
    worker->onAppDisconnected("wss:4", "palvane");
    worker->onAppDisconnected("wss:3", "palvane");
    kvl::sleepMs(4000);
    EXPECT_EQ(requests("stopwindow"), 0u);
    EXPECT_TRUE(kvlt::eventually([&] { return requests("stopwindow") == 1; }, 4000));

    // Closed, and a tab of the same origin comes back within 5 s: no question, and the new tab
    // is the streaming one.
    worker->onAppDisconnected("wss:3", "palvane");
    kvl::sleepMs(1000);
    kvl::AppIdentity again = tab;
    again.connectionId = "wss:8";
    worker->onAppConnected(again);
    EXPECT_TRUE(kvlt::eventually([&] { return requests("closestopwindow") == 1; }));
    kvl::sleepMs(5000);
    EXPECT_EQ(requests("stopwindow"), 1u);
    worker->onAppDisconnected("wss:3", "palvane");
    kvl::AppIdentity stranger = tab;
    stranger.origin = "https://elsewhere.example";
    stranger.connectionId = "wss:9";
    worker->onAppConnected(stranger);
    worker->onAppDisconnected("wss:8", "palvane");
    EXPECT_TRUE(kvlt::eventually([&] { return requests("stopwindow") == 2; }, 15000));

    // Not streaming any more: nothing is asked.
    worker->onIntegrationMessage(rpc::Message(json{{"status", "connected"}}));
    worker->onAppConnected(again);
    worker->onAppDisconnected("wss:8", "palvane");
    kvl::sleepMs(500);
    worker->onIntegrationMessage(rpc::Message(json{{"status", "disconnected"}}));
    kvl::sleepMs(5000);
    EXPECT_EQ(requests("stopwindow"), 2u);
}

}  // namespace
