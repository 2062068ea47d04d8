#pragma once

// The program's dispatcher and per-session instance as a test user, on the product's ports, for
// the tests of the desktop GUI as a process: the instance's display is the test's (DISPLAY), its
// settings file is written before it starts, and the user's browser is a stand-in xdg-open first
// on PATH that records the link it was given. Node `ws` clients run as the same user.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/InstanceAsUser.h"
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"

namespace kvlt {

// What the desktop tests' web application tells of itself at "authorize": Palvane, with its
// user's password.
inline nlohmann::json desktopAppAuthorization() {
    return appAuthorization("palvane", "2.1", "PBX.example", "100", "pw");
}

class DesktopInstance : public InstanceAsUser {
  protected:
    // The test user's name and the instance's settings file. A name of its own for the program:
    // the instance looks for its dispatcher among the processes of its own executable name, and
    // other programs' dispatchers may run beside this test's.
    DesktopInstance(std::string user, nlohmann::json settings)
        : InstanceAsUser(std::move(user), "korvel-tray", true), settings_(std::move(settings)) {}

    void SetUp() override {
        namespace fs = std::filesystem;
        InstanceAsUser::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(makeFolderOf("opened", *user_));
        ASSERT_TRUE(makeFolderOf("flags", *user_));
        ::chmod(dir_.file("flags").c_str(), 0755);
        // The user's browser: records its argument.
        fs::create_directory(dir_.file("bin"));
        std::ofstream(dir_.file("bin/xdg-open"))
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << dir_.file("opened/links.txt") << "\n";
        ::chmod(dir_.file("bin/xdg-open").c_str(), 0755);
        ::chmod(dir_.file("bin").c_str(), 0755);

        nlohmann::json settings = settings_;
        settings["analytics_host"] = "127.0.0.1:" + std::to_string(kvlt::freePort());
        writeSettings(settings);
    }

    std::map<std::string, std::string> environment() const override {
        std::map<std::string, std::string> env = InstanceAsUser::environment();
        // No accessibility bus: GTK would start one that outlives the test.
        env["NO_AT_BRIDGE"] = "1";
        const char* path = ::getenv("PATH");
        env["PATH"] = dir_.file("bin") + ":" + (path ? path : "/usr/bin:/bin");
        return env;
    }

    // The dispatcher on whichever of the ports it takes, then the instance connected to it.
    kvlt::Process& startInstance() {
        kvlt::Process& dispatcher = startAsUser("dispatcher", {program_, "--dispatcher"});
        EXPECT_TRUE(kvlt::eventually([&] {
            return dispatcher.outputContains("context created on port");
        })) << dispatcher.output();
        const std::string out = dispatcher.output();
        const std::size_t at = out.find("context created on port ");
        port_ = at == std::string::npos ? 8888 : std::atoi(out.c_str() + at + 24);
        EXPECT_TRUE(kvlt::eventually([this] { return kvlt::canConnect(port_); }))
            << dispatcher.output();
        kvlt::Process& instance = startAsUser("instance", {program_});
        // Connected to this test's dispatcher, not to another program's on a neighbouring port.
        EXPECT_TRUE(kvlt::eventually([&] {
            return instance.outputContains("START CONNECTION to port: " + std::to_string(port_)) &&
                   instance.outputContains("onWssClientConnected!!!");
        })) << instance.output();
        return instance;
    }
    // A ws_client.js client of the origin running the steps, as the test user.
    kvlt::Process& startClient(const std::string& name, const std::string& origin,
                               const nlohmann::json& steps) {
        return webClient(name, port_, origin, steps);
    }
    bool running(const kvlt::Process& process) const { return ::kill(process.pid(), 0) == 0; }
    std::string opened() const { return kvlt::readText(dir_.file("opened/links.txt")); }
    std::string settingsFile() const { return writableDir() + "/kvlsettings.json"; }
    // The instance's stored settings (null when the file does not parse).
    nlohmann::json storedSettings() const {
        return nlohmann::json::parse(kvlt::readText(settingsFile()), nullptr, false);
    }

    int port_ = 8888;  // where the dispatcher listens

  private:
    nlohmann::json settings_;
};

}  // namespace kvlt
