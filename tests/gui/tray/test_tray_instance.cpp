// The tray of the per-session instance as a process: the program's dispatcher and instance run as
// a test user; the instance's display is a private Xvfb with the trayer tray host, and the user's
// browser is a stand-in xdg-open first on PATH that records the link it was given.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "gui/tray/DesktopInstance.h"
#include "gui/tray/TrayDesktop.h"
#include "support/Folders.h"

using json = nlohmann::json;
using kvlt::Process;

namespace {

constexpr const char* kPalvaneOrigin = "https://palvane.web.tavrin.example";
constexpr const char* kPalvaneLink = "https://palvane.web.tavrin.example/app?tenant=7";

std::int64_t daysAgo(int days) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() -
           days * 86400;
}

json request(const std::string& id, const json& msgdata) {
    return kvlt::korvelRequest(id, msgdata);
}

std::vector<json> received(const Process& client) {
    return kvlt::receivedMessages(client);
}

class TrayInstance : public kvlt::DesktopInstance {
  protected:
    TrayInstance()
        : DesktopInstance("kvlt_tray_1", {{"whitelist", {{kPalvaneOrigin, true}}},
                                          {"authorizedApps",
                                           {{"palvane",
                                             {{"version", "2.1"},
                                              {"lastConnect", daysAgo(10)},
                                              {"host", "palvane.web.tavrin.example"},
                                              {"port", 443},
                                              {"link", kPalvaneLink}}}}}}) {}
};

}  // namespace

TEST_F(TrayInstance, IconDocksInALateTrayHostAndItsWebAppEntryOpensTheLink) {
    kvlt::XvfbServer server("1024x768x24");
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    kvlt::ScopedEnv display("DISPLAY", server.display());
    Process& instance = startInstance();
    ASSERT_TRUE(kvlt::eventually([&] { return instance.outputContains("Tray-Icon init"); }))
        << instance.output();

    // The tray host comes after the instance: the icon docks all the same.
    auto trayer = kvlt::startTrayer();
    kvlt::Rect icon = kvlt::settledIcon();
    ASSERT_FALSE(icon.empty()) << instance.output();

    // The host killed and started again: the instance lives on, the icon comes back.
    ::kill(trayer->pid, SIGKILL);
    ::waitpid(trayer->pid, nullptr, 0);
    trayer->pid = -1;
    ASSERT_TRUE(kvlt::eventually([] { return kvlt::trayPanel().empty(); }, 10000));
    trayer = kvlt::startTrayer();
    icon = kvlt::settledIcon();
    ASSERT_FALSE(icon.empty()) << instance.output();
    EXPECT_TRUE(running(instance));

    // The Palvane web app connected 10 days ago and is neither installed nor connected: its
    // entry comes first in the menu.
    ASSERT_TRUE(kvlt::openTrayMenu(icon)) << instance.output();
    kvlt::chooseFirstEntry();
    EXPECT_TRUE(
        kvlt::eventually([&] { return opened() == std::string(kPalvaneLink) + "\n"; }, 10000))
        << opened() << instance.output()
        << kvlt::readText(dir_.file("home") + "/.config/Tavrin/Korvel/kvlsettings.json");
    EXPECT_TRUE(instance.outputContains("user selected menu item: 1"));

    // The X server goes away: the instance stops in order within 5 s.
    // The server alone: the tray host goes down with it.
    server.kill();
    const auto killed = std::chrono::steady_clock::now();
    const int status = instance.wait(30000);
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - killed)
                            .count();
    EXPECT_GE(status, 0) << instance.output();
    EXPECT_LT(stopMs, 5000) << instance.output();
    EXPECT_TRUE(instance.outputContains("connection to the X server lost")) << instance.output();
    // In order, or, when GTK is caught waiting for the gone server, by the GUI's own end.
    EXPECT_TRUE(instance.outputContains("exited gui loop") ||
                instance.outputContains("stuck on the lost X server"))
        << instance.output();
}

TEST_F(TrayInstance, WithoutAReachableDisplayTheInstanceIsHeadlessAndRefusesUnknownOrigins) {
    for (const char* value : {"", ":917"}) {
        if (*value)
            ::setenv("DISPLAY", value, 1);
        else
            ::unsetenv("DISPLAY");
        Process& instance = startInstance();
        EXPECT_TRUE(kvlt::eventually([&] {
            return instance.outputContains("the instance stays headless");
        })) << instance.output();
        const std::string name = std::string("client") + (*value ? "_unreachable" : "_unset");
        const json steps = json::array(
            {{{"send", kvlt::authorizeRequest("a1", kvlt::desktopAppAuthorization()).dump()}},
             {{"waitMessages", 1}},
             {{"send", request("v1", {{"command", "getversion"}}).dump()}},
             {{"waitMessages", 2}},
             {{"close", 1000}}});
        startClient(name, kPalvaneOrigin, steps);
        EXPECT_EQ(peer(name).wait(), 0) << peer(name).output();
        const std::vector<json> replies = received(peer(name));
        ASSERT_EQ(replies.size(), 2u)
            << peer(name).output() << peer("dispatcher").output() << instance.output();
        EXPECT_EQ(replies[1]["msgdata"]["type"], "version");

        const json refused = json::array(
            {{{"send", kvlt::authorizeRequest("a2", kvlt::desktopAppAuthorization()).dump()}},
             {{"waitMessages", 1}},
             {{"close", 1000}}});
        startClient(name + "_unknown", "https://unknown.example", refused);
        EXPECT_EQ(peer(name + "_unknown").wait(), 0);
        const std::vector<json> no = received(peer(name + "_unknown"));
        ASSERT_EQ(no.size(), 1u) << peer(name + "_unknown").output();
        EXPECT_EQ(no[0]["msgdata"]["reason"], "notallowed");

        // Ends in order on SIGTERM before the next round takes the ports again.
        ::kill(instance.pid(), SIGTERM);
        EXPECT_GE(instance.wait(20000), 0);
        ::kill(peer("dispatcher").pid(), SIGTERM);
        EXPECT_GE(peer("dispatcher").wait(20000), 0);
        stopPeers();
        ASSERT_TRUE(kvlt::eventually([this] { return !kvlt::canConnect(port_); }));
    }
}
