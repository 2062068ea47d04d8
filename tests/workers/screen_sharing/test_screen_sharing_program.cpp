// Screen sharing in the running program: the dispatcher as root and the per-session instance as a
// test user on the session's display (a private Xvfb with two xrandr monitors, openbox and an
// xterm); a Node ws client of the user, authorized as Palvane, starts a session to the relay
// stand-in, TigerVNC's viewer on a second Xvfb watches the shared desktop through the stand-in,
// and the web application's "exit", or its "stop", ends the session. On a Wayland session the same
// desktop is refused to screen sharing, remote control and the hotkeys.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/tray/DesktopInstance.h"
#include "screen-sharing/integration/SharingDesktop.h"
#include "screen-sharing/relay/RelayStandin.h"
#include "support/Command.h"
#include "support/InstanceAsUser.h"
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"
#include "support/XvfbServer.h"

namespace {

using json = nlohmann::json;
using kvlt::Process;

constexpr const char* kUser = "kvlt_ssprog_1";
constexpr const char* kOrigin = "https://palvane.web.tavrin.example";
constexpr const char* kControlOrigin = "https://zelvio.tavrin.example";
const std::string kRoom = "Qx4mT8vRroom";
const std::string kPtrn = "Hn2pZ6wptrn";
constexpr std::uint32_t kRootColour = 0x2060a0;  // the shared desktop's root window

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new sst::SharingDesktop);

json sharing(const std::string& id, const json& msgdata) {
    return {{"id", id}, {"message", "M_SCREEN_SHARING"}, {"msgdata", msgdata}};
}

// The first line of a text, without its end.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Whether the RGB picture holds exactly the colour in every pixel (and holds any).
bool allOf(const std::string& rgb, std::uint32_t colour) {
    if (rgb.empty() || rgb.size() % 3 != 0)
        return false;
    for (std::size_t i = 0; i < rgb.size(); i += 3)
        if (static_cast<std::uint8_t>(rgb[i]) != ((colour >> 16) & 0xFF) ||
            static_cast<std::uint8_t>(rgb[i + 1]) != ((colour >> 8) & 0xFF) ||
            static_cast<std::uint8_t>(rgb[i + 2]) != (colour & 0xFF))
            return false;
    return true;
}

// The rows from first to last (exclusive) of an RGB picture of the width, without the first and
// last 50 pixels of each (where the sharing's frame runs round the shared monitor).
std::string rows(const std::string& rgb, std::size_t width, std::size_t first, std::size_t last) {
    std::string inner;
    for (std::size_t y = first; y < last && (y + 1) * width * 3 <= rgb.size(); ++y)
        inner += rgb.substr((y * width + 50) * 3, (width - 100) * 3);
    return inner;
}

// What the web application learnt of its session.
struct SessionSeen {
    bool connected = false;  // "connected" with the room
    bool streaming = false;  // the worker's status "streaming"
    bool config = false;     // the answer to "getconfig" with the two monitors
    bool ended = false;      // "disconnected" without a user's reason, then the status "running"
};

SessionSeen sessionSeen(const Process& web) {
    SessionSeen seen;
    bool disconnected = false, running = false;
    for (const json& m : kvlt::receivedMessages(web)) {
        const json& data = m["msgdata"];
        if (m["message"] == "E_SCREEN_SHARING") {
            seen.connected = seen.connected || (data.value("status", "") == "connected" &&
                                                data.value("room", "") == kRoom);
            seen.streaming =
                seen.streaming || data == json{{"type", "status"}, {"status", "streaming"}};
            disconnected =
                disconnected || data == json{{"status", "disconnected"}, {"reason", "none"}};
            running = running || data == json{{"type", "status"}, {"status", "running"}};
        }
        if (m.value("id", "") == "g1")
            seen.config = m["message"] == "R_SCREEN_SHARING" && data["type"] == "config" &&
                          data["displays"].size() == 2 && data["displays"][1]["width"] == 960;
    }
    seen.ended = disconnected && running;
    return seen;
}

// The web application's steps: authorize, start a session to the stand-in and wait until it
// streams.
json startSteps(int relayPort) {
    return json::array(
        {{{"send", kvlt::authorizeRequest("a1", kvlt::desktopAppAuthorization()).dump()}},
         {{"waitMessages", 1}},
         {{"send", sharing("s1", {{"command", "start"},
                                  {"host", "127.0.0.1"},
                                  {"port", relayPort},
                                  {"room", kRoom},
                                  {"ptrn", kPtrn}})
                       .dump()}},
         {{"waitMessages", 2}, {"type", "E_SCREEN_SHARING"}}});
}

class SharingProgram : public kvlt::InstanceAsUser {
  protected:
    SharingProgram() : InstanceAsUser(kUser) {}

    void SetUp() override {
        InstanceAsUser::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        writeSettings({{"whitelist", {{kOrigin, true}, {kControlOrigin, true}}},
                       {"connection_issue", "none"},
                       {"analytics_host", "127.0.0.1:" + std::to_string(kvlt::freePort())}});
    }

    std::map<std::string, std::string> environment() const override {
        std::map<std::string, std::string> env = InstanceAsUser::environment();
        // No accessibility bus: GTK would start one that outlives the test.
        env["NO_AT_BRIDGE"] = "1";
        return env;
    }

    // The dispatcher as root, as installed, with a runtime folder of its own.
    Process& startRootDispatcher() {
        std::map<std::string, std::string> env = environment();
        env["XDG_RUNTIME_DIR"] = dir_.file("rootrun");
        std::filesystem::create_directory(dir_.file("rootrun"));
        ::chmod(dir_.file("rootrun").c_str(), 0700);
        return awaitDispatcher(start("dispatcher", {program_, "--dispatcher"}, env), 8888);
    }

    // The root dispatcher and the per-session instance connected to it; a failure shows what
    // both printed.
    Process& startRootDispatcherAndInstance() {
        Process& dispatcher = startRootDispatcher();
        Process& instance = startInstance();
        EXPECT_FALSE(HasFailure()) << dispatcher.output() << instance.output();
        return instance;
    }
};

TEST_F(SharingProgram, APalvaneClientSharesTheDesktopWithAViewerBehindTheRelay) {
    Process& instance = startRootDispatcherAndInstance();
    ASSERT_FALSE(HasFailure());

    relayt::Standin standin({"--room", kRoom, "--ptrn", kPtrn});
    ASSERT_TRUE(standin.ok());
    // A photo on the left monitor, the shared one.
    const std::string photo = dir_.file("photo.xwd");
    ASSERT_EQ(kvlt::run({"convert", "-size", "320x240", "-seed", "5", "plasma:fractal", photo}), 0);
    Process shownPhoto({"xwud", "-in", photo, "-geometry", "+400+600"}, dir_.file("xwud.out"));
    ASSERT_TRUE(kvlt::eventually(
        [] { return !kvlt::commandOutput("xdotool search --onlyvisible --name xwud").empty(); }));

    // TigerVNC's viewer on a display of its own, lossless and asking nothing of anyone. It waits
    // at the stand-in's viewer port from the start, which takes it once a session is up.
    kvlt::XvfbServer viewerScreen("1280x1280x24");
    ASSERT_FALSE(viewerScreen.display().empty());
    const std::string onViewer = "DISPLAY=" + viewerScreen.display() + " ";
    std::filesystem::create_directory(dir_.file("viewer"));
    Process viewer(
        {"vncviewer", "-display", viewerScreen.display(), "-Shared", "-SecurityTypes=None",
         "-PreferredEncoding=Tight", "-NoJPEG", "-AutoSelect=0", "-FullColor", "-RemoteResize=0",
         "-geometry", "+0+0", "127.0.0.1::" + std::to_string(standin.viewerPort)},
        dir_.file("vncviewer.out"), {{"HOME", dir_.file("viewer")}});

    // The web application starts the session, asks for the configuration while it streams, and
    // ends the session once the test has seen the viewer's picture.
    const std::string seen = dir_.file("seen");
    json steps = startSteps(standin.port);
    for (const json& step :
         {json{{"send", sharing("g1", {{"command", "getconfig"}}).dump()}},
          json{{"waitMessages", 1}, {"type", "R_SCREEN_SHARING"}}, json{{"waitFile", seen}},
          json{{"send", sharing("x1", {{"command", "exit"}}).dump()}},
          json{{"waitMessages", 4}, {"type", "E_SCREEN_SHARING"}}, json{{"close", 1000}}})
        steps.push_back(step);
    Process& web = webClient("web", 8888, kOrigin, steps);

    const json auth = standin.waitEvent("auth", 0, 60000);
    ASSERT_FALSE(auth.is_null()) << web.output() << instance.output();
    EXPECT_TRUE(auth["room_ok"].get<bool>());
    EXPECT_EQ(auth["ptrn"].get<std::string>().substr(0, kPtrn.size()), kPtrn);

    const json init = standin.waitEvent("server_init", 0, 60000);
    ASSERT_FALSE(init.is_null()) << viewer.output() << instance.output();
    EXPECT_EQ(init["width"], 960);
    EXPECT_EQ(init["height"], 1080);

    std::string window;
    ASSERT_TRUE(kvlt::eventually(
        [&] {
            window = firstLine(
                kvlt::commandOutput(onViewer + "xdotool search --onlyvisible --name TigerVNC"));
            return !window.empty();
        },
        60000))
        << viewer.output();
    // The left monitor, pixel for pixel, in the viewer's window: its root colour and the photo.
    // (TigerVNC lists its cursor pseudo-encodings before Tight, and only a list's first entry
    // changes the server's encoding: the pixels come as Raw.) The pointer, which the picture
    // shows, waits on the right monitor.
    ASSERT_EQ(kvlt::run({"xdotool", "mousemove", "1900", "1000"}), 0);
    std::string shared, shown;
    EXPECT_TRUE(kvlt::eventually(
        [&] {
            shown = kvlt::commandOutput(onViewer + "import -window " + window +
                                        " -crop 960x1080+0+0 +repage -depth 8 rgb:-");
            shared = kvlt::commandOutput(
                "import -window root -crop 960x1080+0+0 +repage -depth 8 rgb:-");
            return shown.size() == 960u * 1080u * 3u && shown == shared;
        },
        60000))
        << "the viewer's window never showed the left monitor exactly (" << shown.size()
        << " bytes)\n"
        << viewer.output();
    EXPECT_TRUE(allOf(rows(shown, 960, 50, 500), kRootColour));
    EXPECT_FALSE(allOf(rows(shown, 960, 650, 800), kRootColour)) << "no photo on the left";

    kvlt::writeText(seen, "yes");
    ::chmod(seen.c_str(), 0644);
    EXPECT_EQ(standin.waitFrame(66, 60000)["code"], 0) << instance.output();
    ASSERT_EQ(web.wait(), 0) << web.output();

    const SessionSeen session = sessionSeen(web);
    EXPECT_TRUE(session.connected && session.streaming) << web.output();
    EXPECT_TRUE(session.config) << web.output();
    EXPECT_TRUE(session.ended) << web.output();
    EXPECT_TRUE(instance.outputContains("STOP Screen sharing is user: false")) << instance.output();
}

// The web application's "stop" ends the session as its "exit" does: the relay learns the ordinary
// shutdown reason and the application the end. The stand-in is the viewer here.
TEST_F(SharingProgram, AWebStopEndsTheSession) {
    Process& instance = startRootDispatcherAndInstance();
    ASSERT_FALSE(HasFailure());
    relayt::Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer"});
    ASSERT_TRUE(standin.ok());
    json steps = startSteps(standin.port);
    for (const json& step :
         {json{{"send", sharing("t1", {{"command", "stop"}}).dump()}},
          json{{"waitMessages", 4}, {"type", "E_SCREEN_SHARING"}}, json{{"close", 1000}}})
        steps.push_back(step);
    Process& web = webClient("web", 8888, kOrigin, steps);

    const json auth = standin.waitEvent("auth", 0, 60000);
    ASSERT_FALSE(auth.is_null()) << web.output() << instance.output();
    EXPECT_TRUE(auth["room_ok"].get<bool>());
    EXPECT_EQ(standin.waitFrame(66, 60000)["code"], 0) << web.output() << instance.output();
    ASSERT_EQ(web.wait(), 0) << web.output();
    const SessionSeen session = sessionSeen(web);
    EXPECT_TRUE(session.connected && session.streaming) << web.output();
    EXPECT_TRUE(session.ended) << web.output();
    EXPECT_TRUE(instance.outputContains("STOP Screen sharing is user: false")) << instance.output();
}

// The instance in a Wayland session on the same X server (XWayland's, as it were): X11 would reach
// only XWayland's windows, so nothing is offered as if it were the desktop. The web application's
// configuration lists no display and its start ends in "disconnected" with "error" without a
// connection to the relay; remote control of a display or of the xterm's window answers that no
// such source exists, without asking the user; the hotkey cannot be set; the log says why once.
class SharingOnWayland : public SharingProgram {
  protected:
    std::map<std::string, std::string> environment() const override {
        std::map<std::string, std::string> env = SharingProgram::environment();
        env["XDG_SESSION_TYPE"] = "wayland";
        return env;
    }
};

TEST_F(SharingOnWayland, SharingControlAndHotkeysAreRefusedAndTheLogSaysWhyOnce) {
    Process& instance = startRootDispatcherAndInstance();
    ASSERT_FALSE(HasFailure());
    relayt::Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer"});
    ASSERT_TRUE(standin.ok());
    const std::string window =
        firstLine(kvlt::commandOutput("xdotool search --onlyvisible --name notes"));
    ASSERT_FALSE(window.empty()) << "no xterm on the desktop";

    json sharingSteps = json::array(
        {{{"send", kvlt::authorizeRequest("a1", kvlt::desktopAppAuthorization()).dump()}},
         {{"waitMessages", 1}},
         {{"send", sharing("g1", {{"command", "getconfig"}}).dump()}},
         {{"waitMessages", 1}, {"type", "R_SCREEN_SHARING"}}});
    sharingSteps.push_back({{"send", sharing("s1", {{"command", "start"},
                                                    {"host", "127.0.0.1"},
                                                    {"port", standin.port},
                                                    {"room", kRoom},
                                                    {"ptrn", kPtrn}})
                                         .dump()}});
    sharingSteps.push_back({{"waitMessages", 2}, {"type", "E_SCREEN_SHARING"}});
    sharingSteps.push_back({{"close", 1000}});
    Process& web = webClient("web", 8888, kOrigin, sharingSteps);
    ASSERT_EQ(web.wait(), 0) << web.output() << instance.output();

    const auto controlStart = [](const std::string& id, const std::string& deviceId) {
        return json{
            {"id", id},
            {"message", "M_SCREEN_CONTROL"},
            {"msgdata", {{"command", "start"}, {"displayParams", {{"deviceId", deviceId}}}}}};
    };
    const json controlSteps = json::array(
        {{{"send", kvlt::authorizeRequest(
                       "a1", kvlt::appAuthorization("zelvio", "5.1", "pbx.example", "100"))
                       .dump()}},
         {{"waitMessages", 1}},
         {{"send", controlStart("c1", "screen:0:0").dump()}},
         {{"waitMessages", 1}, {"type", "R_SCREEN_CONTROL"}},
         {{"send", controlStart("c2", "window:" + window + ":0").dump()}},
         {{"waitMessages", 2}, {"type", "R_SCREEN_CONTROL"}},
         {{"close", 1000}}});
    Process& control = webClient("control", 8888, kControlOrigin, controlSteps);
    ASSERT_EQ(control.wait(), 0) << control.output() << instance.output();

    json config, started;
    for (const json& m : kvlt::receivedMessages(web)) {
        if (m.value("id", "") == "g1")
            config = m["msgdata"];
        if (m["message"] == "E_SCREEN_SHARING" && m["msgdata"].contains("reason"))
            started = m["msgdata"];
    }
    EXPECT_EQ(config["displays"], json::array()) << web.output();
    EXPECT_EQ(started, (json{{"status", "disconnected"}, {"reason", "error"}})) << web.output();
    standin.collect(500);
    EXPECT_TRUE(standin.waitEvent("connection", 0, 0).is_null()) << "the relay was asked";

    std::map<std::string, json> answers;
    for (const json& m : kvlt::receivedMessages(control))
        if (m["message"] == "R_SCREEN_CONTROL")
            answers[m.value("id", "")] = m["msgdata"];
    EXPECT_EQ(answers["c1"], (json{{"type", "error"},
                                   {"reason", "wrong_display_id"},
                                   {"description", "Wrong display id"},
                                   {"code", 30006}}))
        << control.output();
    EXPECT_EQ(answers["c2"], (json{{"type", "error"},
                                   {"reason", "wrong_application_id"},
                                   {"description", "Wrong application id"},
                                   {"code", 30005}}))
        << control.output();

    const std::string log = instance.output();
    EXPECT_NE(log.find("couldn't set hotkey '"), std::string::npos) << log;
    const std::string why = "need an X11 session";
    const std::size_t first = log.find(why);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(why, first + 1), std::string::npos) << "said more than once:\n" << log;
    EXPECT_EQ(log.find("asking the user whether origin"), std::string::npos) << log;
}

}  // namespace
