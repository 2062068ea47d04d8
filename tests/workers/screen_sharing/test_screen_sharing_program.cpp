// Screen sharing in the running program: the dispatcher as root and the per-session instance as a
// test user on the session's display (a private Xvfb with two xrandr monitors, openbox and an
// xterm); a Node ws client of the user, authorized as Palvane, starts a session to the relay
// stand-in, TigerVNC's viewer on a second Xvfb watches the shared desktop through the stand-in,
// and the web application's "exit", or its "stop", ends the session.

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
#include "support/WssTestSupport.h"
#include "support/XvfbServer.h"

namespace {

using json = nlohmann::json;
using kvlt::Process;

constexpr const char* kUser = "kvlt_ssprog_1";
constexpr const char* kOrigin = "https://palvane.web.tavrin.example";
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
        writeSettings({{"whitelist", {{kOrigin, true}}},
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
};

TEST_F(SharingProgram, APalvaneClientSharesTheDesktopWithAViewerBehindTheRelay) {
    Process& dispatcher = startRootDispatcher();
    Process& instance = startInstance();
    ASSERT_FALSE(HasFailure()) << dispatcher.output() << instance.output();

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
    Process& dispatcher = startRootDispatcher();
    Process& instance = startInstance();
    ASSERT_FALSE(HasFailure()) << dispatcher.output() << instance.output();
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

}  // namespace
