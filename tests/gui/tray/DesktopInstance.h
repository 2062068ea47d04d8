#pragma once

// The program's dispatcher and per-session instance as a test user, on the product's ports, for
// the tests of the desktop GUI as a process: the instance's display is the test's (DISPLAY), its
// settings file is written before it starts, and the user's browser is a stand-in xdg-open first
// on PATH that records the link it was given. Node `ws` clients run as the same user.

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
#include "support/TestPaths.h"

namespace kvlt {

inline nlohmann::json korvelRequest(const std::string& id, const nlohmann::json& msgdata) {
    return {{"id", id}, {"message", "M_KORVEL"}, {"msgdata", msgdata}};
}

inline nlohmann::json authorizeRequest(const std::string& id) {
    return korvelRequest(id,
                         {{"command", "authorize"},
                          {"msgdata",
                           {{"app", "palvane"},
                            {"version", "2.1"},
                            {"pbx", {{"hostname", "PBX.example"}, {"port", 443}, {"secure", true}}},
                            {"user", {{"extension", "100"}, {"password", "pw"}}}}}});
}

// The messages a ws_client.js client received, in order.
inline std::vector<nlohmann::json> receivedMessages(const wsstest::Process& client) {
    std::vector<nlohmann::json> messages;
    std::istringstream in(client.output());
    for (std::string line; std::getline(in, line);) {
        nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "message")
            messages.push_back(nlohmann::json::parse(event.value("data", ""), nullptr, false));
    }
    return messages;
}

class DesktopInstance : public ::testing::Test {
  protected:
    // The test user's name and the instance's settings file.
    DesktopInstance(std::string user, nlohmann::json settings)
        : user_(std::move(user)), settings_(std::move(settings)) {}

    void SetUp() override {
        namespace fs = std::filesystem;
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run the peers as a test user";
        // One of the product's ports must be free for this test's dispatcher.
        ASSERT_TRUE(wsstest::waitFor(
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
                ("useradd -M -d " + dir_.file("home") + " -s /usr/sbin/nologin " + user_).c_str()),
            0);
        userMade_ = true;
        const passwd* account = ::getpwnam(user_.c_str());
        ASSERT_NE(account, nullptr);
        ::chmod(dir_.path().c_str(), 0755);
        // A name of its own: the instance looks for its dispatcher among the processes of its own
        // executable name, and other programs' dispatchers may run beside this test's.
        program_ = dir_.file("korvel-tray");
        fs::copy_file(kvlt::binaryDir() + "/korvel", program_);
        script_ = dir_.file("ws_client.js");
        fs::copy_file(wsstest::dataPath("ws_client.js"), script_);
        for (const char* sub : {"system", "home", "run", "opened", "flags"}) {
            fs::create_directory(dir_.file(sub));
            ASSERT_EQ(::chown(dir_.file(sub).c_str(), account->pw_uid, account->pw_gid), 0);
            ::chmod(dir_.file(sub).c_str(), sub == std::string("flags") ? 0755 : 0700);
        }
        // The user's browser: records its argument.
        fs::create_directory(dir_.file("bin"));
        std::ofstream(dir_.file("bin/xdg-open"))
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << dir_.file("opened/links.txt") << "\n";
        ::chmod(dir_.file("bin/xdg-open").c_str(), 0755);
        ::chmod(dir_.file("bin").c_str(), 0755);

        fs::create_directories(writableDir());
        nlohmann::json settings = settings_;
        settings["analytics_host"] = "127.0.0.1:" + std::to_string(wsstest::freePort());
        std::ofstream(settingsFile()) << settings.dump();
        (void)std::system(("chown -R " + user_ + " " + dir_.file("home")).c_str());
    }
    void TearDown() override {
        peers_.clear();
        if (userMade_)
            removeUser();
    }

    std::vector<std::string> asUser(std::vector<std::string> argv) const {
        std::vector<std::string> full{"setpriv", "--reuid=" + user_, "--regid=" + user_,
                                      "--clear-groups"};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }
    wsstest::Process& start(const std::string& name, const std::vector<std::string>& argv) {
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
        peers_[name] = std::make_unique<wsstest::Process>(argv, dir_.file(name + ".out"), env);
        return *peers_[name];
    }
    wsstest::Process& startInstance() {
        wsstest::Process& dispatcher = start("dispatcher", asUser({program_, "--dispatcher"}));
        EXPECT_TRUE(wsstest::waitFor([&] {
            return dispatcher.outputContains("context created on port");
        })) << dispatcher.output();
        const std::string out = dispatcher.output();
        const std::size_t at = out.find("context created on port ");
        port_ = at == std::string::npos ? 8888 : std::atoi(out.c_str() + at + 24);
        EXPECT_TRUE(wsstest::waitFor([this] { return wsstest::canConnect(port_); }))
            << dispatcher.output();
        wsstest::Process& instance = start("instance", asUser({program_}));
        // Connected to this test's dispatcher, not to another program's on a neighbouring port.
        EXPECT_TRUE(wsstest::waitFor([&] {
            return instance.outputContains("START CONNECTION to port: " + std::to_string(port_)) &&
                   instance.outputContains("onWssClientConnected!!!");
        })) << instance.output();
        return instance;
    }
    // A ws_client.js client of the origin running the steps, as the test user.
    wsstest::Process& startClient(const std::string& name, const std::string& origin,
                                  const nlohmann::json& steps) {
        return start(name,
                     asUser({"node", script_, "wss://127.0.0.1:" + std::to_string(port_), origin,
                             dir_.file("system") + "/wss_ca_certificate.pem", steps.dump()}));
    }
    bool running(const wsstest::Process& process) const { return ::kill(process.pid(), 0) == 0; }
    std::string opened() const { return wsstest::readText(dir_.file("opened/links.txt")); }
    std::string writableDir() const { return dir_.file("home") + "/.config/Tavrin/Korvel"; }
    std::string settingsFile() const { return writableDir() + "/kvlsettings.json"; }
    // The instance's stored settings (null when the file does not parse).
    nlohmann::json storedSettings() const {
        return nlohmann::json::parse(wsstest::readText(settingsFile()), nullptr, false);
    }

    wsstest::TempDir dir_;
    std::string program_;
    std::string script_;
    int port_ = 8888;  // where the dispatcher listens
    std::map<std::string, std::unique_ptr<wsstest::Process>> peers_;

  private:
    void removeUser() { (void)std::system(("userdel -f " + user_ + " >/dev/null 2>&1").c_str()); }

    std::string user_;
    nlohmann::json settings_;
    bool userMade_ = false;
};

}  // namespace kvlt
