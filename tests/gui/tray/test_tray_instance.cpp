// The tray of the per-session instance as a process: the program's dispatcher and instance run as
// a test user; the instance's display is a private Xvfb with the trayer tray host, and the user's
// browser is a stand-in xdg-open first on PATH that records the link it was given.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "communication/wss_support/WssTestSupport.h"
#include "gui/tray/TrayDesktop.h"
#include "support/Folders.h"
#include "support/TestPaths.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using wsstest::Process;
using wsstest::waitFor;

namespace {

constexpr const char* kUser = "kvlt_tray_1";
constexpr const char* kPalvaneOrigin = "https://palvane.web.tavrin.example";
constexpr const char* kPalvaneLink = "https://palvane.web.tavrin.example/app?tenant=7";

void removeUser() {
    (void)std::system((std::string("userdel -f ") + kUser + " >/dev/null 2>&1").c_str());
}

std::int64_t daysAgo(int days) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() -
           days * 86400;
}

json request(const std::string& id, const json& msgdata) {
    return {{"id", id}, {"message", "M_KORVEL"}, {"msgdata", msgdata}};
}

json authorizeRequest(const std::string& id) {
    return request(id, {{"command", "authorize"},
                        {"msgdata",
                         {{"app", "palvane"},
                          {"version", "2.1"},
                          {"pbx", {{"hostname", "PBX.example"}, {"port", 443}, {"secure", true}}},
                          {"user", {{"extension", "100"}, {"password", "pw"}}}}}});
}

std::vector<json> received(const Process& client) {
    std::vector<json> messages;
    std::istringstream in(client.output());
    for (std::string line; std::getline(in, line);) {
        json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "message")
            messages.push_back(json::parse(event.value("data", ""), nullptr, false));
    }
    return messages;
}

class TrayInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run the peers as a test user";
        // One of the product's ports must be free for this test's dispatcher.
        ASSERT_TRUE(waitFor(
            [] {
                for (int port : {8888, 8889, 8890})
                    if (!wsstest::canConnect(port))
                        return true;
                return false;
            },
            180000))
            << "the ports 8888..8890 are taken";
        removeUser();
        ASSERT_EQ(
            std::system(
                ("useradd -M -d " + dir_.file("home") + " -s /usr/sbin/nologin " + kUser).c_str()),
            0);
        userMade_ = true;
        const passwd* account = ::getpwnam(kUser);
        ASSERT_NE(account, nullptr);
        ::chmod(dir_.path().c_str(), 0755);
        // A name of its own: the instance looks for its dispatcher among the processes of its own
        // executable name, and other programs' dispatchers may run beside this test's.
        program_ = dir_.file("korvel-tray");
        fs::copy_file(kvlt::binaryDir() + "/korvel", program_);
        script_ = dir_.file("ws_client.js");
        fs::copy_file(wsstest::dataPath("ws_client.js"), script_);
        for (const char* sub : {"system", "home", "run", "opened"}) {
            fs::create_directory(dir_.file(sub));
            ASSERT_EQ(::chown(dir_.file(sub).c_str(), account->pw_uid, account->pw_gid), 0);
            ::chmod(dir_.file(sub).c_str(), 0700);
        }
        // The user's browser: records its argument.
        fs::create_directory(dir_.file("bin"));
        std::ofstream(dir_.file("bin/xdg-open"))
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << dir_.file("opened/links.txt") << "\n";
        ::chmod(dir_.file("bin/xdg-open").c_str(), 0755);
        ::chmod(dir_.file("bin").c_str(), 0755);

        const std::string writable = dir_.file("home") + "/.config/Tavrin/Korvel";
        fs::create_directories(writable);
        const json settings = {
            {"analytics_host", "127.0.0.1:" + std::to_string(wsstest::freePort())},
            {"whitelist", {{kPalvaneOrigin, true}}},
            {"authorizedApps",
             {{"palvane",
               {{"version", "2.1"},
                {"lastConnect", daysAgo(10)},
                {"host", "palvane.web.tavrin.example"},
                {"port", 443},
                {"link", kPalvaneLink}}}}}};
        std::ofstream(writable + "/kvlsettings.json") << settings.dump();
        (void)std::system(("chown -R " + std::string(kUser) + " " + dir_.file("home")).c_str());
    }
    void TearDown() override {
        peers_.clear();
        if (userMade_)
            removeUser();
    }

    std::vector<std::string> asUser(std::vector<std::string> argv) const {
        std::vector<std::string> full{"setpriv", std::string("--reuid=") + kUser,
                                      std::string("--regid=") + kUser, "--clear-groups"};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }
    Process& start(const std::string& name, const std::vector<std::string>& argv) {
        const char* path = ::getenv("PATH");
        std::map<std::string, std::string> env{
            {"KORVEL_SYSTEM_DIR", dir_.file("system")},
            {"HOME", dir_.file("home")},
            {"XDG_CONFIG_HOME", dir_.file("home") + "/.config"},
            {"XDG_RUNTIME_DIR", dir_.file("run")},
            {"NODE_PATH", "/usr/share/nodejs"},
            // No accessibility bus: GTK would start one that outlives the test.
            {"NO_AT_BRIDGE", "1"},
            {"PATH", dir_.file("bin") + ":" + (path ? path : "/usr/bin:/bin")}};
        peers_[name] = std::make_unique<Process>(argv, dir_.file(name + ".out"), env);
        return *peers_[name];
    }
    Process& startInstance() {
        Process& dispatcher = start("dispatcher", asUser({program_, "--dispatcher"}));
        EXPECT_TRUE(waitFor([&] { return dispatcher.outputContains("context created on port"); }))
            << dispatcher.output();
        const std::string out = dispatcher.output();
        const std::size_t at = out.find("context created on port ");
        port_ = at == std::string::npos ? 8888 : std::atoi(out.c_str() + at + 24);
        EXPECT_TRUE(waitFor([this] { return wsstest::canConnect(port_); })) << dispatcher.output();
        Process& instance = start("instance", asUser({program_}));
        // Connected to this test's dispatcher, not to another program's on a neighbouring port.
        EXPECT_TRUE(waitFor([&] {
            return instance.outputContains("START CONNECTION to port: " + std::to_string(port_)) &&
                   instance.outputContains("onWssClientConnected!!!");
        })) << instance.output();
        return instance;
    }
    bool running(const Process& process) const { return ::kill(process.pid(), 0) == 0; }
    std::string opened() const { return wsstest::readText(dir_.file("opened/links.txt")); }

    wsstest::TempDir dir_;
    bool userMade_ = false;
    std::string program_;
    std::string script_;
    int port_ = 8888;  // where the dispatcher listens
    std::map<std::string, std::unique_ptr<Process>> peers_;
};

}  // namespace

TEST_F(TrayInstance, IconDocksInALateTrayHostAndItsWebAppEntryOpensTheLink) {
    kvlt::XvfbServer server("1024x768x24");
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    kvlt::ScopedEnv display("DISPLAY", server.display());
    Process& instance = startInstance();
    ASSERT_TRUE(waitFor([&] { return instance.outputContains("Tray-Icon init"); }))
        << instance.output();

    // The tray host comes after the instance: the icon docks all the same.
    auto trayer = kvlt::startTrayer();
    kvlt::Rect icon = kvlt::settledIcon();
    ASSERT_FALSE(icon.empty()) << instance.output();

    // The host killed and started again: the instance lives on, the icon comes back.
    ::kill(trayer->pid, SIGKILL);
    ::waitpid(trayer->pid, nullptr, 0);
    trayer->pid = -1;
    ASSERT_TRUE(waitFor([] { return kvlt::trayPanel().empty(); }, 10000));
    trayer = kvlt::startTrayer();
    icon = kvlt::settledIcon();
    ASSERT_FALSE(icon.empty()) << instance.output();
    EXPECT_TRUE(running(instance));

    // The Palvane web app connected 10 days ago and is neither installed nor connected: its
    // entry comes first in the menu.
    ASSERT_TRUE(kvlt::openTrayMenu(icon)) << instance.output();
    kvlt::chooseFirstEntry();
    EXPECT_TRUE(waitFor([&] { return opened() == std::string(kPalvaneLink) + "\n"; }, 10000))
        << opened() << instance.output()
        << wsstest::readText(dir_.file("home") + "/.config/Tavrin/Korvel/kvlsettings.json");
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
        EXPECT_TRUE(waitFor([&] { return instance.outputContains("the instance stays headless"); }))
            << instance.output();
        const std::string name = std::string("client") + (*value ? "_unreachable" : "_unset");
        const json steps =
            json::array({{{"send", authorizeRequest("a1").dump()}},
                         {{"waitMessages", 1}},
                         {{"send", request("v1", {{"command", "getversion"}}).dump()}},
                         {{"waitMessages", 2}},
                         {{"close", 1000}}});
        start(name,
              asUser({"node", script_, "wss://127.0.0.1:" + std::to_string(port_), kPalvaneOrigin,
                      dir_.file("system") + "/wss_ca_certificate.pem", steps.dump()}));
        EXPECT_EQ(peers_[name]->wait(), 0) << peers_[name]->output();
        const std::vector<json> replies = received(*peers_[name]);
        ASSERT_EQ(replies.size(), 2u)
            << peers_[name]->output() << peers_["dispatcher"]->output() << instance.output();
        EXPECT_EQ(replies[1]["msgdata"]["type"], "version");

        const json refused = json::array(
            {{{"send", authorizeRequest("a2").dump()}}, {{"waitMessages", 1}}, {{"close", 1000}}});
        start(name + "_unknown",
              asUser({"node", script_, "wss://127.0.0.1:" + std::to_string(port_),
                      "https://unknown.example", dir_.file("system") + "/wss_ca_certificate.pem",
                      refused.dump()}));
        EXPECT_EQ(peers_[name + "_unknown"]->wait(), 0);
        const std::vector<json> no = received(*peers_[name + "_unknown"]);
        ASSERT_EQ(no.size(), 1u) << peers_[name + "_unknown"]->output();
        EXPECT_EQ(no[0]["msgdata"]["reason"], "notallowed");

        // Ends in order on SIGTERM before the next round takes the ports again.
        ::kill(instance.pid(), SIGTERM);
        EXPECT_GE(instance.wait(20000), 0);
        ::kill(peers_["dispatcher"]->pid(), SIGTERM);
        EXPECT_GE(peers_["dispatcher"]->wait(20000), 0);
        peers_.clear();
        ASSERT_TRUE(waitFor([this] { return !wsstest::canConnect(port_); }));
    }
}
