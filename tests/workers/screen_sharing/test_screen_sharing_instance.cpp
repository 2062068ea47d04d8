// Screen sharing through the whole road: a Node ws client authorized as Palvane at the dispatcher,
// which relays to the per-session service (with the recording GUI), starts a session to the relay
// stand-in; a libvncclient viewer behind the stand-in sees the desktop of the private Xvfb, and
// the tray's entries change and stop the session.

#include <rfb/rfbclient.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "communication/wss/TlsMaterial.h"
#include "config/LiveConfig.h"
#include "screen-sharing/integration/SharingDesktop.h"
#include "screen-sharing/integration/SharingGui.h"
#include "screen-sharing/relay/RelayStandin.h"
#include "support/LogCapture.h"
#include "support/RelayedInstance.h"
#include "support/WssTestSupport.h"

namespace {

using json = nlohmann::json;
using kvlt::waitFor;

constexpr const char* kOrigin = "https://palvane.web.tavrin.example";
const std::string kRoom = "Rm7fQ2xZroom";
const std::string kPtrn = "Pt9kLw3ptrn";

class Folders : public ::testing::Environment {
  public:
    void SetUp() override { kvlt::useProgramFolders(dir.path()); }
    kvlt::TestDir dir;
};
Folders* folders = nullptr;
[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new sst::SharingDesktop);
[[maybe_unused]] ::testing::Environment* const files =
    ::testing::AddGlobalTestEnvironment(folders = new Folders);

std::vector<json> received(const std::string& output) {
    std::vector<json> messages;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "message")
            messages.push_back(json::parse(event.value("data", ""), nullptr, false));
    }
    return messages;
}

// Whether every pixel of the viewer's rectangle has exactly the colour.
bool exactly(rfbClient* client, int x0, int y0, int w, int h, std::uint32_t rgb) {
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            const std::uint8_t* p = client->frameBuffer + (y * client->width + x) * 4;
            if (p[0] != ((rgb >> 16) & 0xFF) || p[1] != ((rgb >> 8) & 0xFF) || p[2] != (rgb & 0xFF))
                return false;
        }
    return true;
}

TEST(ScreenSharingInstance, APalvaneClientSharesTheDesktopThroughTheRelay) {
    kvlt::CoutCapture capture;
    cfg::liveConfig().set("whitelist", json{{kOrigin, true}});
    cfg::liveConfig().set("connection_issue", "none");
    const std::string credentials = folders->dir.path() + "/system";
    auto script = std::make_shared<kvlt::ScriptedAppGui::Script>();
    sst::Tray tray(script);
    kvlt::RelayedInstance road(credentials);
    road.dispatcherOptions.settings = std::make_shared<dis::DispatcherSettings>();
    road.serviceOptions.appFactory = sst::RecordingAppGui::factory(script);
    ASSERT_TRUE(road.startDispatcher());
    road.startInstance();
    ASSERT_TRUE(waitFor(
        [&] { return capture.text().find("onWssClientConnected!!!") != std::string::npos; }));

    relayt::Standin standin({"--room", kRoom, "--ptrn", kPtrn});
    ASSERT_TRUE(standin.ok());
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->serverHost = ::strdup("127.0.0.1");
    client->serverPort = standin.viewerPort;
    client->appData.encodingsString = "tight raw";
    client->appData.enableJPEG = FALSE;
    auto init = std::async(std::launch::async,
                           [client] { return rfbInitClient(client, nullptr, nullptr); });

    const json authorize = {
        {"id", "a1"},
        {"message", "M_KORVEL"},
        {"msgdata",
         {{"command", "authorize"},
          {"msgdata",
           {{"app", "palvane"},
            {"version", "2.1"},
            {"pbx", {{"hostname", "pbx.example"}, {"port", 443}, {"secure", true}}},
            {"user", {{"extension", "100"}}}}}}}};
    const auto sharing = [](const std::string& id, const json& msgdata) {
        return json{{"id", id}, {"message", "M_SCREEN_SHARING"}, {"msgdata", msgdata}}.dump();
    };
    const std::string checked = folders->dir.path() + "/checked";
    const json steps = json::array({{{"send", authorize.dump()}},
                                    {{"waitMessages", 1}},
                                    {{"send", sharing("s1", {{"command", "start"},
                                                             {"host", "127.0.0.1"},
                                                             {"port", standin.port},
                                                             {"room", kRoom},
                                                             {"ptrn", kPtrn}})}},
                                    {{"waitMessages", 2}, {"type", "E_SCREEN_SHARING"}},
                                    {{"send", sharing("g1", {{"command", "GETSTATUS"}})}},
                                    {{"send", sharing("g2", {{"command", "getconfig"}})}},
                                    {{"waitMessages", 2}, {"type", "R_SCREEN_SHARING"}},
                                    {{"waitFile", checked}},
                                    {{"close", 1000}}});
    const std::string stepsFile = folders->dir.path() + "/steps.json";
    std::ofstream(stepsFile) << steps.dump();
    kvlt::Process web(
        {"node", kvlt::dataPath("ws_client.js"), "wss://127.0.0.1:" + std::to_string(road.port),
         kOrigin, wss::authorityCertificatePath(credentials), "@" + stepsFile},
        folders->dir.path() + "/web.out", {{"NODE_PATH", "/usr/share/nodejs"}});

    const json auth = standin.waitEvent("auth", 0, 30000);
    ASSERT_FALSE(auth.is_null()) << web.output();
    EXPECT_TRUE(auth["room_ok"].get<bool>());
    ASSERT_EQ(init.get(), TRUE);
    EXPECT_EQ(client->width, 960);
    EXPECT_EQ(client->height, 1080);
    // The left monitor's root colour, pixel-exact (away from the pointer).
    const kvl::TimePoint start = kvl::steadyNowNs();
    bool shown = false;
    while (!shown && kvl::elapsedMs(start) < 30000) {
        const int n = WaitForMessage(client, 50000);
        ASSERT_GE(n, 0);
        if (n > 0) {
            ASSERT_TRUE(HandleRFBServerMessage(client));
        }
        shown = exactly(client, 50, 50, 700, 700, 0x2060a0);
    }
    const std::uint8_t* seen = client->frameBuffer + (300 * client->width + 200) * 4;
    EXPECT_TRUE(shown) << "the viewer never showed the desktop exactly: " << int(seen[0]) << ","
                       << int(seen[1]) << "," << int(seen[2]);
    EXPECT_TRUE(waitFor([&] { return script->count("icon 5") == 1; }));

    std::ofstream(checked) << "yes";
    ASSERT_EQ(web.wait(), 0) << web.output();
    bool streaming = false, connected = false, status = false, config = false;
    for (const json& m : received(web.output())) {
        const json& data = m["msgdata"];
        if (m["message"] == "E_SCREEN_SHARING") {
            streaming = streaming || data == json{{"type", "status"}, {"status", "streaming"}};
            connected = connected || data.value("status", "") == "connected";
        }
        if (m.value("id", "") == "g1")
            status = data == json{{"type", "status"}, {"status", "streaming"}};
        if (m.value("id", "") == "g2")
            config = data["type"] == "config" && data["displays"].size() == 2 &&
                     data["displays"][1]["width"] == 960;
    }
    EXPECT_TRUE(streaming && connected && status && config) << web.output();

    // The streaming tab is gone: after 5 s the user is asked whether to stop.
    EXPECT_TRUE(waitFor([&] { return script->count("stopwindow") == 1; }, 9000));

    // The tray shows the session; the second display's entry, then Stop.
    const std::vector<std::string> labels = tray.labels("screensharing");
    ASSERT_GE(labels.size(), 4u);
    EXPECT_EQ(labels[0], "Remote Control");
    EXPECT_EQ(labels[1], "left: 960 x 1080 [x]");
    EXPECT_EQ(labels[2], "right: 960 x 1080");
    EXPECT_EQ(labels.back(), "Stop screen sharing");
    ASSERT_TRUE(tray.click("screensharing", "right: 960 x 1080"));
    // The xterm on the right monitor comes into view.
    bool moved = false;
    const kvl::TimePoint switched = kvl::steadyNowNs();
    while (!moved && kvl::elapsedMs(switched) < 20000) {
        const int n = WaitForMessage(client, 50000);
        if (n < 0)
            break;
        if (n > 0 && !HandleRFBServerMessage(client))
            break;
        moved = !exactly(client, 150, 110, 300, 200, 0x2060a0);
    }
    EXPECT_TRUE(moved) << "the viewer never showed the second display";

    ASSERT_TRUE(tray.click("screensharing", "Stop screen sharing"));
    EXPECT_EQ(standin.waitFrame(66)["code"], 0);
    EXPECT_TRUE(waitFor(
        [&] { return capture.text().find("\"reason\":\"usual exit\"") != std::string::npos; }));
    rfbClientCleanup(client);
    road.stop();
}

}  // namespace
