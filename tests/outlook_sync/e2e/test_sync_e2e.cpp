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
#include "support/InstanceAsUser.h"

namespace {

namespace fs = std::filesystem;
using wsstest::Process;
using wsstest::waitFor;

constexpr const char* kUser = "kvlt_sync_1";

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class SyncEndToEnd : public kvlt::InstanceAsUser {
  protected:
    SyncEndToEnd() : InstanceAsUser(kUser) {}

    void SetUp() override {
        InstanceAsUser::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char* name : {"TavrinOutlookSync", "korvel-crashdump"})
            fs::copy_file(kvlt::binaryDir() + "/" + name, dir_.file(name));
    }

    std::string korvelLog() const { return wsstest::readText(writableDir() + "/kvllog.txt"); }
    std::string syncLog() const {
        return wsstest::readText(dir_.file("home") +
                                 "/.config/Tavrin/OutlookIntegration/synclog.txt");
    }
};

TEST_F(SyncEndToEnd, AuthorizesOnThePortFilesPortAndAgainAfterTheDispatcherRestarts) {
    Process* dispatcher = &startDispatcher("dispatcher");
    startInstance();
    ASSERT_FALSE(HasFailure());
    const std::string portFile = dir_.file("home") + "/.config/Tavrin/Korvel/kvlcfg.txt";
    ASSERT_TRUE(waitFor([&] {
        return wsstest::readText(portFile).find("oiwss:8888") != std::string::npos;
    })) << wsstest::readText(portFile);

    Process& sync = startAsUser("sync", {dir_.file("TavrinOutlookSync")});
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
