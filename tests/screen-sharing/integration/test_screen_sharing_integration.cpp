// The screen-sharing integration in the test process, on a private Xvfb with two monitors,
// openbox and an xterm, against the relay stand-in; the GUI is the recording facade. Sessions
// started and stopped from the web and from the tray, the tray entries, the consent answers, the
// relay's control requests, and requests that are unknown, malformed or come without a session.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/screen-sharing/ScreenSharingIntegrationRunner.h"
#include "integrations/screen-sharing/Streamer.h"
#include "logging/Logger.h"
#include "screen-sharing/integration/SharingDesktop.h"
#include "screen-sharing/integration/SharingGui.h"
#include "screen-sharing/relay/RelayStandin.h"
#include "screen-sharing/relay/StreamerTestSupport.h"
#include "support/LogCapture.h"
#include "support/StreamerTeardown.h"

namespace {

using relayt::json;
using relayt::Standin;
using Strings = std::vector<std::string>;
using Integration = ss::ScreenSharingIntegrationImpl;

const std::string kRoom = "Rm7fQ2xZroom";
const std::string kPtrn = "Pt9kLw3ptrn";
const char* const kOwner = Integration::kMenuOwner;

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new sst::SharingDesktop);

// The JSON messages the streamer sent to the relay (relay frames of type 65).
json relayJson(const json& event) {
    if (event.value("event", "") != "frame" || event.value("type", 0) != 65)
        return nullptr;
    return json::parse(event.value("text", ""), nullptr, false);
}

bool isConfig(const json& event, const std::string& field, const json& value) {
    const json message = relayJson(event);
    return message.is_object() && message.value("message", "") == "E_SCREEN_SHARING" &&
           message["msgdata"].value("type", "") == "config" && message["msgdata"][field] == value;
}

class SharingIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        relayt::isolateSettings();
        kvl::setLogLevel(kvl::severityLevel::trace);
        runner_ =
            std::make_unique<ScreenSharingIntegrationRunner>(events_.callback(), gui_.facade.get());
        ASSERT_TRUE(kvlt::eventually([&] { return integration().enabled.load(); }));
    }
    void TearDown() override {
        runner_.reset();
        kvlt::expectStreamerEnded(capture_, kRoom, kPtrn);
    }

    Integration& integration() { return runner_->integration(); }
    void request(const json& msgdata) {
        rpc::Message message(
            json{{"id", "w1"}, {"message", "M_SCREEN_SHARING"}, {"msgdata", msgdata}});
        integration().incoming.push(message);
    }
    void start(const Standin& standin) {
        request({{"command", "start"},
                 {"host", "127.0.0.1"},
                 {"port", std::to_string(standin.port)},
                 {"room", kRoom},
                 {"ptrn", kPtrn}});
    }
    void waitConnected(std::size_t count = 1) {
        ASSERT_EQ(events_.waitFor("connected", count),
                  (json{{"status", "connected"}, {"ptrn", kPtrn}, {"room", kRoom}}));
    }
    bool logged(const std::string& text) {
        return kvlt::eventually([&] { return capture_.text().find(text) != std::string::npos; },
                                10000);
    }
    std::size_t asked() {
        std::size_t n = 0;
        for (const std::string& r : gui_.script->snapshot())
            n += r.rfind("allowcontrol", 0) == 0 ? 1 : 0;
        return n;
    }
    bool controlChecked() {
        const Strings labels = gui_.labels(kOwner);
        return !labels.empty() && labels.front() == "Remote Control [x]";
    }

    kvlt::CoutCapture capture_;
    sst::SharingGui gui_;
    relayt::StatusEvents events_;
    std::unique_ptr<ScreenSharingIntegrationRunner> runner_;
};

TEST_F(SharingIntegration, TheTrayListsTheSessionAndItsClicksChangeIt) {
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer"});
    ASSERT_TRUE(standin.ok());
    EXPECT_TRUE(gui_.labels(kOwner).empty()) << "tray entries without a session";
    start(standin);
    waitConnected();
    EXPECT_TRUE(kvlt::eventually([&] { return gui_.script->count("icon 5") == 1; }));
    EXPECT_EQ(gui_.script->count("menu screensharing"), 1u);

    const Strings expected{"Remote Control", "left: 960 x 1080 [x]", "right: 960 x 1080",
                           "Apps",           "Apps/notes",           "Stop screen sharing"};
    EXPECT_TRUE(kvlt::eventually([&] { return gui_.labels(kOwner) == expected; }, 10000));
    EXPECT_EQ(gui_.labels(kOwner), expected);

    // The second display, then the xterm's window, then the first display again.
    ASSERT_TRUE(gui_.click(kOwner, "right: 960 x 1080"));
    EXPECT_FALSE(
        standin.waitFor([](const json& e) { return isConfig(e, "display", 1); }).is_null());
    EXPECT_TRUE(
        kvlt::eventually([&] { return gui_.labels(kOwner).at(2) == "right: 960 x 1080 [x]"; }));
    ASSERT_TRUE(gui_.click(kOwner, "Apps/notes"));
    EXPECT_TRUE(kvlt::eventually([&] {
        const Strings labels = gui_.labels(kOwner);
        return labels.size() == 6 && labels[4] == "Apps/notes [x]" && labels[2].back() != ']';
    }));
    ASSERT_TRUE(gui_.click(kOwner, "left: 960 x 1080"));
    EXPECT_TRUE(kvlt::eventually([&] { return gui_.labels(kOwner).at(1).back() == ']'; }));

    // Remote control from the tray needs no question; twice gives it back.
    ASSERT_TRUE(gui_.click(kOwner, "Remote Control"));
    EXPECT_TRUE(kvlt::eventually([&] { return controlChecked(); }));
    ASSERT_TRUE(gui_.click(kOwner, "Remote Control [x]") || gui_.click(kOwner, "Remote Control"));
    EXPECT_TRUE(kvlt::eventually([&] { return !controlChecked(); }));
    EXPECT_EQ(asked(), 0u);

    ASSERT_TRUE(gui_.click(kOwner, "Stop screen sharing"));
    EXPECT_EQ(events_.waitFor("disconnected"),
              (json{{"status", "disconnected"}, {"reason", "usual exit"}}));
    EXPECT_EQ(standin.waitFrame(66)["code"], 0);
    EXPECT_TRUE(kvlt::eventually([&] { return !integration().sharing(); }));
    EXPECT_TRUE(kvlt::eventually([&] { return gui_.script->count("icon 2") == 1; }));
    EXPECT_EQ(gui_.script->count("closestopwindow"), 1u);
    EXPECT_TRUE(gui_.labels(kOwner).empty());
    EXPECT_TRUE(logged("STOP Screen sharing is user: true"));
}

TEST_F(SharingIntegration, TheRelaysControlRequestWaitsForTheAnswer) {
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer"});
    ASSERT_TRUE(standin.ok());
    start(standin);
    waitConnected();
    ASSERT_FALSE(standin.waitEvent("server_init", 1).is_null());
    const auto relayAsks = [&](int control) {
        standin.sendJson({{"command", "setparameters"}, {"control", control}});
    };

    // Without an answer the request is held.
    relayAsks(1);
    ASSERT_TRUE(kvlt::eventually([&] { return asked() == 1; }));
    EXPECT_TRUE(logged("got request for allow control"));
    EXPECT_EQ(gui_.script->snapshot().back(),
              "allowcontrol 127.0.0.1 asks to control your screen.");
    kvl::sleepMs(600);
    EXPECT_FALSE(controlChecked());
    EXPECT_EQ(asked(), 1u) << "asked again without a new request";

    // Block: the relay hears the unchanged configuration.
    ASSERT_TRUE(gui_.clickId(kOwner, Integration::kBlockControlId));
    EXPECT_FALSE(
        standin.waitFor([](const json& e) { return isConfig(e, "control", false); }).is_null());
    EXPECT_FALSE(controlChecked());

    // Allow once applies this request; the next one asks again.
    relayAsks(1);
    ASSERT_TRUE(kvlt::eventually([&] { return asked() == 2; }));
    ASSERT_TRUE(gui_.clickId(kOwner, Integration::kAllowControlOnceId));
    EXPECT_TRUE(kvlt::eventually([&] { return controlChecked(); }));
    relayAsks(0);
    EXPECT_TRUE(kvlt::eventually([&] { return !controlChecked(); }));
    relayAsks(1);
    ASSERT_TRUE(kvlt::eventually([&] { return asked() == 3; }));
    EXPECT_FALSE(controlChecked());

    // Allow holds for the session.
    ASSERT_TRUE(gui_.clickId(kOwner, Integration::kAllowControlId));
    EXPECT_TRUE(kvlt::eventually([&] { return controlChecked(); }));
    relayAsks(0);
    EXPECT_TRUE(kvlt::eventually([&] { return !controlChecked(); }));
    relayAsks(1);
    EXPECT_TRUE(kvlt::eventually([&] { return controlChecked(); }));
    kvl::sleepMs(400);
    EXPECT_EQ(asked(), 3u);

    // The stop-sharing dialog's Stop ends it like the tray's entry.
    ASSERT_TRUE(gui_.clickId(kOwner, Integration::kStopSharingId));
    EXPECT_EQ(events_.waitFor("disconnected"),
              (json{{"status", "disconnected"}, {"reason", "usual exit"}}));
}

TEST_F(SharingIntegration, TheWebAppsStopAndParametersFollowTheConsentRule) {
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer"});
    ASSERT_TRUE(standin.ok());
    start(standin);
    waitConnected();
    // A web application's parameters are never forced through.
    request({{"command", "setparameters"}, {"control", true}});
    ASSERT_TRUE(kvlt::eventually([&] { return asked() == 1; }));
    EXPECT_FALSE(controlChecked());
    request({{"command", "setparameters"}, {"display", 1}, {"app", ""}});
    ASSERT_TRUE(kvlt::eventually([&] { return asked() == 2; }));
    EXPECT_EQ(gui_.script->snapshot().back(), "allowcontrol 127.0.0.1 asks to show display 2.");

    request({{"command", "stop"}});
    EXPECT_EQ(events_.waitFor("disconnected"),
              (json{{"status", "disconnected"}, {"reason", "none"}}));
    EXPECT_EQ(standin.waitFrame(66)["code"], 0);
    EXPECT_TRUE(kvlt::eventually([&] { return !integration().sharing(); }));
    EXPECT_TRUE(kvlt::eventually([&] { return gui_.script->count("icon 2") == 1; }));
}

TEST_F(SharingIntegration, AStartAfterTheStreamerGaveUpMakesANewOne) {
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer"});
    ASSERT_TRUE(standin.ok());
    start(standin);
    waitConnected();
    ASSERT_FALSE(standin.waitEvent("server_init", 1).is_null());
    standin.send({{"cmd", "close"}});
    EXPECT_EQ(events_.waitFor("disconnected"),
              (json{{"status", "disconnected"}, {"reason", "connection gone"}}));
    ASSERT_TRUE(logged("exit loop"));
    start(standin);
    waitConnected(2);
    EXPECT_TRUE(logged("the last session has ended: a new streamer takes over"));

    // Ending the integration ends the session without a user reason; the last report still
    // leaves, and the tray owner is gone.
    runner_.reset();
    EXPECT_EQ(events_.list().back(), (json{{"status", "disconnected"}, {"reason", "none"}}));
    EXPECT_EQ(gui_.script->count("menu removed screensharing"), 1u);
    EXPECT_TRUE(logged("EXIT ScreenSharingIntegration"));
}

TEST_F(SharingIntegration, RequestsWithoutASessionUnknownOrMalformedChangeNothing) {
    request({{"command", "exit"}, {"reason", "elsewhere"}});
    request({{"command", "setDisplay"}, {"displayId", 1}});
    request({{"command", "setApp"}, {"appId", 12345}});
    request({{"command", "allowControl"}, {"allowType", 1}});
    request({{"command", "remoteControl"}});
    request({{"command", "Start"}, {"host", "127.0.0.1"}});
    // Fields of unexpected kinds read as empty or 0; the attempt fails, the thread goes on.
    request({{"command", "start"}, {"host", 7}, {"port", {{"a", 1}}}, {"room", json::array()}});
    rpc::Message bare(json{{"message", "M_SCREEN_SHARING"}, {"msgdata", "start"}});
    integration().incoming.push(bare);
    request({{"command", "exit"}});
    EXPECT_TRUE(logged("Unknown command: Start"));
    EXPECT_TRUE(logged("STOP Screen sharing is user: false"));
    EXPECT_TRUE(kvlt::eventually([&] { return gui_.script->count("icon 2") == 2; }));
    EXPECT_EQ(gui_.script->count("closestopwindow"), 2u);
    EXPECT_EQ(gui_.script->count("icon 5"), 1u);
    EXPECT_FALSE(integration().sharing());
    EXPECT_TRUE(logged("Unknown command: \n") || logged("Unknown command: "));
    EXPECT_TRUE(integration().enabled.load());
    EXPECT_TRUE(events_.list().empty() ||
                events_.list().back().value("status", "") == "disconnected");
}

// Nobody can answer in a session without a desktop: the relay's request stays held.
TEST(SharingIntegrationHeadless, TheRelaysControlRequestStaysHeld) {
    relayt::isolateSettings();
    kvlt::CoutCapture capture;
    gui::Gui facade(gui::AppFactory(), nullptr, nullptr);
    std::thread guiThread([&] { facade.run(0, nullptr); });
    relayt::StatusEvents events;
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer"});
    ASSERT_TRUE(standin.ok());
    {
        ScreenSharingIntegrationRunner runner(events.callback(), &facade);
        ASSERT_TRUE(kvlt::eventually([&] { return runner.integration().enabled.load(); }));
        rpc::Message start(json{{"message", "M_SCREEN_SHARING"},
                                {"msgdata",
                                 {{"command", "start"},
                                  {"host", "127.0.0.1"},
                                  {"port", standin.port},
                                  {"room", kRoom},
                                  {"ptrn", kPtrn}}}});
        runner.integration().incoming.push(start);
        ASSERT_FALSE(events.waitFor("connected").is_null());
        ASSERT_FALSE(standin.waitEvent("server_init", 1).is_null());
        standin.sendJson({{"command", "setparameters"}, {"control", 1}});
        EXPECT_TRUE(kvlt::eventually([&] {
            return capture.text().find("the remote-control request is not shown") !=
                   std::string::npos;
        }));
        kvl::sleepMs(1000);
        standin.rewind();
        EXPECT_TRUE(standin.waitFor([](const json& e) { return isConfig(e, "control", true); }, 500)
                        .is_null())
            << "control went on without an answer";
    }
    facade.closeApp();
    guiThread.join();
    EXPECT_TRUE(kvlt::eventually([] { return ss::streamerDetachedThreads() == 0; }, 15000));
}

}  // namespace
