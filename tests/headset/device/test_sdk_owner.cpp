// Two users' device layers on one machine compete for the EPOS SDK: the machine-wide name admits
// one at a time, the other retries every tick, and the name of a holder that is killed is free at
// once for the other.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/Folders.h"
#include "support/LinePeer.h"
#include "support/Processes.h"
#include "support/TestPaths.h"

namespace {

// A file the build made beside this test.
std::string built(const std::string& name) {
    return kvlt::binaryDir() + "/tests/headset/device/" + name;
}

// The probe's first line names its folder, which the test removes when done.
std::string readyFolder(kvlt::LinePeer& probe) {
    const std::string line = probe.readLine();
    return line.rfind("ready ", 0) == 0 ? line.substr(6) : std::string();
}

TEST(SdkOwner, OneUserAtATimeAndTheNextOnceTheHolderIsKilled) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "makes test users";
    kvlt::TestUser firstUser("kvlt_sdk1");
    kvlt::TestUser secondUser("kvlt_sdk2");
    ASSERT_TRUE(firstUser.made && secondUser.made);

    // The system runtime folder both users share, as on a machine: root's, open to everyone.
    kvlt::PlatformDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const std::string runtime = dir / "run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 01777), 0);
    kvlt::ScopedEnv shared("KORVEL_SYSTEM_RUNTIME_DIR", runtime);
    // The users run a copy of the probe in that folder: the build may lie in a folder they cannot
    // enter.
    const std::string probe = dir / "sdk_owner_probe";
    std::filesystem::copy_file(built("sdk_owner_probe"), probe);
    ASSERT_EQ(::chmod(probe.c_str(), 0755), 0);
    // And the fake SDK the probes load.
    const std::string sdk = dir / "libfake_epos_sdk.so";
    std::filesystem::copy_file(built("libfake_epos_sdk.so"), sdk);
    ASSERT_EQ(::chmod(sdk.c_str(), 0755), 0);
    kvlt::ScopedEnv sdkCopy("KVLT_FAKE_EPOS_SDK", sdk);

    kvlt::LinePeer first(firstUser.as({probe}));
    ASSERT_TRUE(first.started());
    const std::string firstFolder = readyFolder(first);
    ASSERT_FALSE(firstFolder.empty()) << "the probe ended with status " << first.wait();
    EXPECT_EQ(first.readLine(), "loaded");

    kvlt::LinePeer second(secondUser.as({probe}));
    ASSERT_TRUE(second.started());
    const std::string secondFolder = readyFolder(second);
    ASSERT_FALSE(secondFolder.empty());
    // Every tick tries again and finds the name taken; nothing disables the second one.
    for (int tick = 0; tick < 15; ++tick)
        ASSERT_EQ(second.readLine(), "waiting") << "tick " << tick;
    EXPECT_EQ(first.readLine(), "loaded");

    ::kill(first.processId(), SIGKILL);
    first.wait();
    // A tick under way at the kill may still find the name taken; the next one takes it.
    int waited = 0;
    std::string line = second.readLine();
    while (line == "waiting" && waited < 50) {
        ++waited;
        line = second.readLine();
    }
    EXPECT_EQ(line, "loaded");
    EXPECT_LE(waited, 2);
    EXPECT_EQ(second.readLine(), "loaded");

    std::error_code ignored;
    // The killed holder's shared-memory record stays behind (only its owner or root removes it).
    std::filesystem::remove("/dev/shm/com.tavrin.desktop-integration.epos-sdk.crash.protect.mtx",
                            ignored);
    std::filesystem::remove_all(firstFolder, ignored);
    std::filesystem::remove_all(secondFolder, ignored);
}

}  // namespace
