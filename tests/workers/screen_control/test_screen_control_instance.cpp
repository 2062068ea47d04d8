// Remote control through the whole road: a Node ws client from an allowed origin authorizes as
// Zelvio at the dispatcher, which relays to the per-session service (with the scripted GUI); the
// service's screen control worker steers the pointer and keys of the private Xvfb, and closing
// the client lets go of what it held.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "communication/wss/TlsMaterial.h"
#include "config/LiveConfig.h"
#include "config/LiveUsageSettings.h"
#include "fakes/ScriptedAppGui.h"
#include "integrations/screen-sharing/utils/WinDesktopConfiguration.h"
#include "service/dispatcher/DispatcherService.h"
#include "service/websocket/WebSocketServiceImpl.h"
#include "support/LogCapture.h"
#include "support/RelayedInstance.h"
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"
#include "workers/screen_control/ControlDesktop.h"

namespace {

using json = nlohmann::json;
using kvlt::Strings;

constexpr const char* kOrigin = "https://zelvio.tavrin.example";

class Folders : public ::testing::Environment {
  public:
    void SetUp() override { kvlt::useProgramFolders(dir.path); }
    kvlt::TempDir dir{"kvl_wss_test_"};
};
Folders* folders = nullptr;
[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new kvlt::ControlDesktop);
[[maybe_unused]] ::testing::Environment* const files =
    ::testing::AddGlobalTestEnvironment(folders = new Folders);

TEST(ScreenControlInstance, AZelvioClientSteersTheDesktopAndItsCloseReleases) {
    kvlt::CoutCapture capture;
    cfg::liveConfig().set("whitelist", json{{kOrigin, true}});
    cfg::liveConfig().set("connection_issue", "none");
    const std::string credentials = folders->dir.path + "/system";
    auto script = std::make_shared<kvlt::ScriptedAppGui::Script>();
    script->controlAnswers[kOrigin] = gui::ControlAnswer::Allow;
    kvlt::RelayedInstance road(credentials);
    road.dispatcherOptions.settings = std::make_shared<dis::DispatcherSettings>();
    road.serviceOptions.appFactory = kvlt::ScriptedAppGui::factory(script);
    const int port = road.port;
    ASSERT_TRUE(road.startDispatcher());
    road.startInstance();
    ASSERT_TRUE(kvlt::eventually(
        [&] { return capture.text().find("onWssClientConnected!!!") != std::string::npos; }));

    kvlt::Xev xev;
    const std::string displayId = std::to_string(kvl::desktopDisplays().at(0).id);
    const json authorize =
        kvlt::authorizeRequest("a1", kvlt::appAuthorization("zelvio", "5.1", "pbx.example", "100"));
    const auto control = [](const json& msgdata) {
        return json{{"id", "c"}, {"message", "M_SCREEN_CONTROL"}, {"msgdata", msgdata}}.dump();
    };
    const std::string checked = folders->dir.path + "/checked";
    const json steps = json::array(
        {{{"send", authorize.dump()}},
         {{"waitMessages", 1}},
         {{"send", json{{"id", "s1"},
                        {"message", "M_SCREEN_CONTROL"},
                        {"msgdata",
                         {{"command", "start"},
                          {"displayParams", {{"deviceId", "screen:" + displayId + ":0"}}}}}}
                       .dump()}},
         {{"waitMessages", 1}, {"type", "R_SCREEN_CONTROL"}},
         {{"send", json{{"message", "M_MOUSE"}, {"x", 0.5}, {"y", 0.5}}.dump()}},
         {{"send", control({{"command", "action"},
                            {"controlData", {{"type", "mousedown"}, {"button", 1}}}})}},
         {{"send", control({{"command", "action"},
                            {"controlData",
                             {{"type", "keydown"},
                              {"code", "ShiftLeft"},
                              {"key", "Shift"},
                              {"modifiers", {"shift"}}}}})}},
         {{"waitFile", checked}},
         {{"close", 1000}}});
    const std::string stepsFile = folders->dir.path + "/steps.json";
    std::ofstream(stepsFile) << steps.dump();
    kvlt::Process client(
        {"node", kvlt::dataPath("ws_client.js"), "wss://127.0.0.1:" + std::to_string(port), kOrigin,
         wss::authorityCertificatePath(credentials), "@" + stepsFile},
        folders->dir.path + "/client.out", {{"NODE_PATH", "/usr/share/nodejs"}});

    const Strings held = xev.await(2);
    EXPECT_EQ(kvlt::trim(kvlt::commandOutput("xdotool getmouselocation | cut -d' ' -f1,2")),
              "x:960 y:540");
    std::ofstream(checked) << "yes";
    ASSERT_EQ(client.wait(), 0) << client.output();
    // The window manager replays a click after its own look at it: button and key events may
    // come in either order.
    EXPECT_EQ(held.size(), 2u);
    Strings all = xev.await(4);
    for (std::string& e : all)
        if (e.rfind("Key", 0) == 0)
            e = e.substr(0, e.rfind(' '));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (Strings{"ButtonPress 1", "ButtonRelease 1", "KeyPress Shift_L",
                            "KeyRelease Shift_L"}));

    std::vector<json> replies;
    std::istringstream lines(client.output());
    for (std::string line; std::getline(lines, line);) {
        const json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "message")
            replies.push_back(json::parse(event.value("data", ""), nullptr, false));
    }
    bool started = false;
    for (const json& r : replies)
        if (r.value("id", "") == "s1")
            started = r["message"] == "R_SCREEN_CONTROL" &&
                      r["msgdata"] == json{{"type", "control"}, {"status", "started"}};
    EXPECT_TRUE(started) << client.output();
    EXPECT_EQ(script->count(std::string("control ") + kOrigin), 1u);
    // Keys never reach the log.
    EXPECT_EQ(capture.text().find("ShiftLeft"), std::string::npos);
}

}  // namespace
