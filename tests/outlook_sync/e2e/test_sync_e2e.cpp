// The sync program with the real dispatcher and per-session instance, all three run as a test
// user from a copy of the build: the sync program finds the endpoint's port in the port file the
// instance writes, authorizes as the Outlook synchronisation program, and does so again after the
// dispatcher has been killed and started anew.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "communication/wss_support/WssTestSupport.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using wsstest::Process;
using wsstest::waitFor;

constexpr const char* kUser = "kvlt_sync_1";

void removeUser() {
    (void)std::system((std::string("userdel -f ") + kUser + " >/dev/null 2>&1").c_str());
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class SyncEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run the programs as a test user";
        for (int port : {8888, 8889, 8890})
            ASSERT_FALSE(wsstest::canConnect(port)) << "port " << port << " is taken";
        removeUser();
        ASSERT_EQ(std::system((std::string("useradd -M -s /usr/sbin/nologin ") + kUser).c_str()),
                  0);
        userMade_ = true;
        const passwd* account = ::getpwnam(kUser);
        ASSERT_NE(account, nullptr);
        ::chmod(dir_.path().c_str(), 0755);
        for (const char* name : {"korvel", "TavrinOutlookSync", "korvel-crashdump"})
            fs::copy_file(kvlt::binaryDir() + "/" + name, dir_.file(name));
        fs::copy(kvlt::binaryDir() + "/resources", dir_.file("resources"),
                 fs::copy_options::recursive);
        for (const char* sub : {"system", "home", "run"}) {
            fs::create_directory(dir_.file(sub));
            ASSERT_EQ(::chown(dir_.file(sub).c_str(), account->pw_uid, account->pw_gid), 0);
            ::chmod(dir_.file(sub).c_str(), 0700);
        }
    }
    void TearDown() override {
        processes_.clear();
        if (userMade_)
            removeUser();
    }

    Process& startAs(const std::string& name, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"setpriv", std::string("--reuid=") + kUser,
                                   std::string("--regid=") + kUser, "--clear-groups"});
        const std::map<std::string, std::string> env{
            {"KORVEL_SYSTEM_DIR", dir_.file("system")},
            {"HOME", dir_.file("home")},
            {"XDG_CONFIG_HOME", dir_.file("home") + "/.config"},
            {"XDG_RUNTIME_DIR", dir_.file("run")}};
        processes_.push_back(std::make_unique<Process>(argv, dir_.file(name + ".out"), env));
        return *processes_.back();
    }

    Process& startDispatcher(const std::string& name) {
        Process& dispatcher = startAs(name, {dir_.file("korvel"), "--dispatcher"});
        EXPECT_TRUE(waitFor([&] {
            return dispatcher.outputContains("context created on port 8888");
        })) << dispatcher.output();
        return dispatcher;
    }

    std::string korvelLog() const {
        return wsstest::readText(dir_.file("home") + "/.config/Tavrin/Korvel/kvllog.txt");
    }
    std::string syncLog() const {
        return wsstest::readText(dir_.file("home") +
                                 "/.config/Tavrin/OutlookIntegration/synclog.txt");
    }

    wsstest::TempDir dir_;
    bool userMade_ = false;
    std::vector<std::unique_ptr<Process>> processes_;
};

TEST_F(SyncEndToEnd, AuthorizesOnThePortFilesPortAndAgainAfterTheDispatcherRestarts) {
    Process* dispatcher = &startDispatcher("dispatcher");
    Process& instance = startAs("instance", {dir_.file("korvel")});
    ASSERT_TRUE(waitFor([&] { return instance.outputContains("onWssClientConnected!!!"); }))
        << instance.output();
    const std::string portFile = dir_.file("home") + "/.config/Tavrin/Korvel/kvlcfg.txt";
    ASSERT_TRUE(waitFor([&] {
        return wsstest::readText(portFile).find("oiwss:8888") != std::string::npos;
    })) << wsstest::readText(portFile);

    Process& sync = startAs("sync", {dir_.file("TavrinOutlookSync")});
    ASSERT_TRUE(
        waitFor([&] { return count(korvelLog(), "Outlook Sync process connected") == 1; }, 60000))
        << syncLog() << korvelLog();
    EXPECT_NE(syncLog().find("Connecting to localhost:8888"), std::string::npos) << syncLog();
    EXPECT_EQ(syncLog().find("Authorization request has been declined"), std::string::npos);

    // The dispatcher goes away and comes back: the instance and then the sync program return.
    dispatcher->kill();
    ASSERT_TRUE(waitFor([&] { return syncLog().find("Failed to") != std::string::npos; }))
        << syncLog();
    dispatcher = &startDispatcher("dispatcher2");
    ASSERT_TRUE(
        waitFor([&] { return count(korvelLog(), "Outlook Sync process connected") == 2; }, 90000))
        << syncLog() << korvelLog() << dispatcher->output();
    EXPECT_EQ(sync.wait(200), -1);
    ::kill(sync.pid(), SIGTERM);
    EXPECT_EQ(sync.wait(), 0);
}

}  // namespace
