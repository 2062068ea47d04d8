// Screen sharing through the whole road: a Node ws client authorized as Palvane at the dispatcher,
// which relays to the per-session service (with the recording GUI), starts a session to the relay
// stand-in; a libvncclient viewer behind the stand-in sees the desktop of the private Xvfb, and
// the tray's entries change and stop the session. The relay's control request and the user's
// answers with the viewer's keys seen by xev, the web application's stop, the parameter reports
// kept in the settings file, and the streaming tab that comes back in time.

#include <X11/keysym.h>
#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "communication/wss/TlsMaterial.h"
#include "config/LiveConfig.h"
#include "integrations/screen-sharing/ScreenSharingIntegrationImpl.h"
#include "platform/Platform.h"
#include "screen-sharing/integration/SharingDesktop.h"
#include "screen-sharing/integration/SharingGui.h"
#include "screen-sharing/relay/RelayStandin.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/RelayedInstance.h"
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"

namespace {

using json = nlohmann::json;
using Integration = ss::ScreenSharingIntegrationImpl;

constexpr const char* kOrigin = "https://palvane.web.tavrin.example";
const std::string kRoom = "Rm7fQ2xZroom";
const std::string kPtrn = "Pt9kLw3ptrn";
const char* const kOwner = Integration::kMenuOwner;

class Folders : public ::testing::Environment {
  public:
    void SetUp() override { kvlt::useProgramFolders(dir.path); }
    kvlt::TempDir dir{"kvl_wss_test_"};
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

std::string sharing(const std::string& id, const json& msgdata) {
    return json{{"id", id}, {"message", "M_SCREEN_SHARING"}, {"msgdata", msgdata}}.dump();
}

// The road with the recording GUI and its tray, the relay stand-in, and a viewer that connects to
// the stand-in and waits there for the program's session.
class ScreenSharingInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        cfg::liveConfig().set("whitelist", json{{kOrigin, true}});
        cfg::liveConfig().set("connection_issue", "none");
        credentials = folders->dir.path + "/system";
        road = std::make_unique<kvlt::RelayedInstance>(credentials);
        road->dispatcherOptions.settings = std::make_shared<dis::DispatcherSettings>();
        road->serviceOptions.appFactory = sst::RecordingAppGui::factory(script);
        ASSERT_TRUE(road->startDispatcher());
        road->startInstance();
        ASSERT_TRUE(kvlt::eventually(
            [&] { return capture.text().find("onWssClientConnected!!!") != std::string::npos; }));

        standin = std::make_unique<relayt::Standin>(
            std::vector<std::string>{"--room", kRoom, "--ptrn", kPtrn});
        ASSERT_TRUE(standin->ok());
        client = rfbGetClient(8, 3, 4);
        client->serverHost = ::strdup("127.0.0.1");
        client->serverPort = standin->viewerPort;
        client->appData.encodingsString = "tight raw";
        client->appData.enableJPEG = FALSE;
        init = std::async(std::launch::async,
                          [c = client] { return rfbInitClient(c, nullptr, nullptr); });
    }
    void TearDown() override {
        // The stand-in's end releases a viewer still waiting for the session.
        if (road)
            road->stop();
        standin.reset();
        if (init.valid() && init.get() == FALSE)
            client = nullptr;  // a failed start frees the client itself
        if (client != nullptr)
            rfbClientCleanup(client);
        if (HasFailure()) {
            const std::string log = capture.text();
            std::cerr << log.substr(log.size() > 60000 ? log.size() - 60000 : 0);
        }
    }

    // The Node client with the steps, its output in a file of the name.
    std::unique_ptr<kvlt::Process> webClient(const json& steps, const std::string& name = "web") {
        const std::string stepsFile = marks.path + "/" + name + ".json";
        std::ofstream(stepsFile) << steps.dump();
        return std::make_unique<kvlt::Process>(
            std::vector<std::string>{"node", kvlt::dataPath("ws_client.js"),
                                     "wss://127.0.0.1:" + std::to_string(road->port), kOrigin,
                                     wss::authorityCertificatePath(credentials), "@" + stepsFile},
            marks.path + "/" + name + ".out",
            std::map<std::string, std::string>{{"NODE_PATH", "/usr/share/nodejs"}});
    }
    static json authorize() {
        return kvlt::authorizeRequest(
            "a1", kvlt::appAuthorization("palvane", "2.1", "pbx.example", "100"));
    }
    json start() const {
        return sharing("s1", {{"command", "start"},
                              {"host", "127.0.0.1"},
                              {"port", standin->port},
                              {"room", kRoom},
                              {"ptrn", kPtrn}});
    }
    // Authorized, started, and streaming; the steps that follow are the case's own.
    json startSteps(const json& then) const {
        json steps = json::array({{{"send", authorize().dump()}},
                                  {{"waitMessages", 1}},
                                  {{"send", start()}},
                                  {{"waitMessages", 2}, {"type", "E_SCREEN_SHARING"}}});
        for (const json& step : then)
            steps.push_back(step);
        return steps;
    }
    // The web client's session reached the stand-in and the viewer has the desktop's first
    // picture.
    void connectViewer(kvlt::Process& web) {
        const json auth = standin->waitEvent("auth", 0, 30000);
        ASSERT_FALSE(auth.is_null()) << web.output();
        ASSERT_TRUE(auth["room_ok"].get<bool>());
        ASSERT_EQ(init.get(), TRUE);
        viewing_ = true;
        ASSERT_TRUE(view([&] { return exactly(client, 50, 50, 100, 100, 0x2060a0); }, 30000));
    }
    // Handles the viewer's messages until done() holds or the time has passed; whether it held.
    bool view(const std::function<bool()>& done, std::int64_t ms) {
        const kvl::TimePoint begin = kvl::steadyNowNs();
        while (!done()) {
            if (kvl::elapsedMs(begin) >= ms)
                return false;
            if (!viewing_) {
                kvl::sleepMs(50);
                continue;
            }
            const int n = WaitForMessage(client, 50000);
            if (n < 0 || (n > 0 && !HandleRFBServerMessage(client)))
                viewing_ = false;
        }
        return true;
    }
    // The next frame of the type that the stand-in sees, the viewer served meanwhile.
    json relayFrame(int type) {
        json frame;
        view(
            [&] {
                frame = standin->waitFrame(type, 50);
                return !frame.is_null();
            },
            20000);
        return frame;
    }
    // The main settings as the file holds them.
    static json settingsFile() {
        return json::parse(
            kvlt::readFile(platform::writableDir() + "/" + cfg::configFileName(cfg::Main)), nullptr,
            false);
    }
    std::size_t asked() {
        std::size_t n = 0;
        for (const std::string& r : script->snapshot())
            n += r.rfind("allowcontrol", 0) == 0 ? 1 : 0;
        return n;
    }
    bool controlOn() {
        const std::vector<std::string> labels = tray.labels(kOwner);
        return !labels.empty() && labels.front() == "Remote Control [x]";
    }

    kvlt::CoutCapture capture;
    std::string credentials;
    // The case's own files: the web client's steps and output, and the marks its steps wait for
    // (the program folders are the whole run's).
    kvlt::TempDir marks{"kvl_wss_test_"};
    std::shared_ptr<kvlt::ScriptedAppGui::Script> script =
        std::make_shared<kvlt::ScriptedAppGui::Script>();
    sst::Tray tray{script};
    std::unique_ptr<kvlt::RelayedInstance> road;
    std::unique_ptr<relayt::Standin> standin;
    rfbClient* client = nullptr;
    std::future<rfbBool> init;

  private:
    bool viewing_ = false;
};

TEST_F(ScreenSharingInstance, APalvaneClientSharesTheDesktopThroughTheRelay) {
    const std::string checked = marks.path + "/checked";
    const json steps = json::array({{{"send", authorize().dump()}},
                                    {{"waitMessages", 1}},
                                    {{"send", start()}},
                                    {{"waitMessages", 2}, {"type", "E_SCREEN_SHARING"}},
                                    {{"send", sharing("g1", {{"command", "GETSTATUS"}})}},
                                    {{"send", sharing("g2", {{"command", "getconfig"}})}},
                                    {{"waitMessages", 2}, {"type", "R_SCREEN_SHARING"}},
                                    {{"waitFile", checked}},
                                    {{"close", 1000}}});
    std::unique_ptr<kvlt::Process> webClientProcess = webClient(steps);
    kvlt::Process& web = *webClientProcess;

    const json auth = standin->waitEvent("auth", 0, 30000);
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
    EXPECT_TRUE(kvlt::eventually([&] { return script->count("icon 5") == 1; }));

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
    EXPECT_TRUE(kvlt::eventually([&] { return script->count("stopwindow") == 1; }, 9000));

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
    EXPECT_EQ(standin->waitFrame(66)["code"], 0);
    EXPECT_TRUE(kvlt::eventually(
        [&] { return capture.text().find("\"reason\":\"usual exit\"") != std::string::npos; }));
}

TEST_F(ScreenSharingInstance, TheRelaysControlRequestWaitsForTheUsersAnswer) {
    const std::string done = marks.path + "/done";
    std::unique_ptr<kvlt::Process> web =
        webClient(startSteps({{{"waitFile", done}}, {{"close", 1000}}}));
    ASSERT_NO_FATAL_FAILURE(connectViewer(*web));
    kvlt::Xev xev;
    ASSERT_EQ(kvlt::Xev::activeWindow(), xev.window);
    const auto type = [&](rfbKeySym key) {
        SendKeyEvent(client, key, TRUE);
        SendKeyEvent(client, key, FALSE);
    };
    const auto relayAsks = [&](int control) {
        standin->sendJson({{"command", "setparameters"}, {"control", control}});
    };

    // The relay asks; until the user answers, the viewer's keys go nowhere.
    relayAsks(1);
    ASSERT_TRUE(view([&] { return asked() == 1; }, 20000));
    EXPECT_EQ(script->snapshot().back(), "allowcontrol 127.0.0.1 asks to control your screen.");
    type(XK_a);
    view([] { return false; }, 500);
    EXPECT_FALSE(controlOn());

    // Allowed once: this request holds, the keys that follow arrive; the one sent before never.
    ASSERT_TRUE(tray.clickId(kOwner, Integration::kAllowControlOnceId));
    ASSERT_TRUE(view([&] { return controlOn(); }, 10000));
    type(XK_b);
    EXPECT_TRUE(view([&] { return xev.sawPress("b"); }, 10000))
        << ::testing::PrintToString(xev.events());
    EXPECT_FALSE(xev.sawPress("a")) << "a key sent before the answer arrived";

    // The relay switches control off (no question for that) and asks again: the next request is
    // asked about, and nothing arrives until the answer.
    relayAsks(0);
    ASSERT_TRUE(view([&] { return !controlOn(); }, 10000));
    relayAsks(1);
    ASSERT_TRUE(view([&] { return asked() == 2; }, 20000));
    type(XK_c);
    view([] { return false; }, 500);
    ASSERT_TRUE(tray.clickId(kOwner, Integration::kAllowControlId));
    ASSERT_TRUE(view([&] { return controlOn(); }, 10000));
    type(XK_d);
    EXPECT_TRUE(view([&] { return xev.sawPress("d"); }, 10000))
        << ::testing::PrintToString(xev.events());
    EXPECT_FALSE(xev.sawPress("c")) << "a key sent before the second answer arrived";
    EXPECT_EQ(asked(), 2u);

    std::ofstream(done) << "yes";
    EXPECT_EQ(web->wait(), 0) << web->output();
}

TEST_F(ScreenSharingInstance, AWebStopEndsTheSharing) {
    const std::string viewing = marks.path + "/viewing";
    std::unique_ptr<kvlt::Process> web =
        webClient(startSteps({{{"waitFile", viewing}},
                              {{"send", sharing("x1", {{"command", "stop"}})}},
                              {{"waitMessages", 4}, {"type", "E_SCREEN_SHARING"}},
                              {{"close", 1000}}}));
    ASSERT_NO_FATAL_FAILURE(connectViewer(*web));
    std::ofstream(viewing) << "yes";

    EXPECT_EQ(relayFrame(66)["code"], 0);
    ASSERT_EQ(web->wait(), 0) << web->output();
    bool disconnected = false, running = false;
    for (const json& m : received(web->output())) {
        if (m["message"] != "E_SCREEN_SHARING")
            continue;
        disconnected =
            disconnected || m["msgdata"] == json{{"status", "disconnected"}, {"reason", "none"}};
        running = running || m["msgdata"] == json{{"type", "status"}, {"status", "running"}};
    }
    EXPECT_TRUE(disconnected && running) << web->output();
    EXPECT_TRUE(kvlt::eventually([&] { return script->count("icon 2") == 1; }));
    EXPECT_TRUE(tray.labels(kOwner).empty());
}

TEST_F(ScreenSharingInstance, ParameterReportsKeepTheSetting) {
    cfg::liveConfig().set("screen_sharing", json::object());
    std::unique_ptr<kvlt::Process> web =
        webClient(startSteps({{{"waitMessages", 4}, {"type", "E_SCREEN_SHARING"}},
                              {{"waitMessages", 1}, {"type", "R_SCREEN_SHARING"}},
                              {{"close", 1000}}}));
    ASSERT_NO_FATAL_FAILURE(connectViewer(*web));
    const auto stored = [] { return settingsFile()["screen_sharing"]; };

    // The user's own change from the tray: kept, and the web application hears the configuration.
    ASSERT_TRUE(tray.click(kOwner, "Remote Control"));
    EXPECT_TRUE(view(
        [&] {
            return stored() == json{{"control", true}, {"display", 0}};
        },
        10000))
        << stored();
    // The relay's change: kept, reported as it came.
    standin->sendJson({{"command", "setparameters"}, {"control", 0}});
    EXPECT_TRUE(view(
        [&] {
            return stored() == json{{"control", false}, {"display", 0}};
        },
        10000))
        << stored();

    ASSERT_EQ(web->wait(), 0) << web->output();
    std::vector<json> configs, reports;
    for (const json& m : received(web->output())) {
        if (m.value("id", "") == "id")
            configs.push_back(m);
        if (m["message"] == "E_SCREEN_SHARING" && m["msgdata"].value("type", "") == "parameters")
            reports.push_back(m["msgdata"]);
    }
    ASSERT_EQ(configs.size(), 1u) << web->output();
    EXPECT_EQ(configs[0]["message"], "R_SCREEN_SHARING");
    const json& config = configs[0]["msgdata"];
    EXPECT_EQ(config["type"], "config");
    EXPECT_EQ(config["control"], true);
    EXPECT_EQ(config["display"], 0);
    EXPECT_EQ(config["displays"].size(), 2u);
    EXPECT_EQ(reports,
              (std::vector<json>{
                  {{"type", "parameters"}, {"control", true}, {"display", 0}, {"user", true}},
                  {{"type", "parameters"}, {"control", false}, {"display", 0}}}));
}

TEST_F(ScreenSharingInstance, TheStreamingOriginBackWithinFiveSecondsIsNotAsked) {
    const std::string viewing = marks.path + "/viewing";
    std::unique_ptr<kvlt::Process> first =
        webClient(startSteps({{{"waitFile", viewing}}, {{"close", 1000}}}), "first");
    ASSERT_NO_FATAL_FAILURE(connectViewer(*first));
    std::ofstream(viewing) << "yes";
    ASSERT_EQ(first->wait(), 0) << first->output();

    // The same origin connects again at once: the dialog's close is posted, no question follows.
    const std::string done = marks.path + "/done";
    std::unique_ptr<kvlt::Process> again = webClient(json::array({{{"send", authorize().dump()}},
                                                                  {{"waitMessages", 1}},
                                                                  {{"waitFile", done}},
                                                                  {{"close", 1000}}}),
                                                     "again");
    EXPECT_TRUE(view([&] { return script->count("closestopwindow") == 1; }, 10000))
        << again->output();
    EXPECT_FALSE(view([&] { return script->count("stopwindow") != 0; }, 6000));
    std::ofstream(done) << "yes";
    EXPECT_EQ(again->wait(), 0) << again->output();
}

}  // namespace
