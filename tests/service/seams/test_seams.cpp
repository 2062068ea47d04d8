// The test seams: the settings and environment variables through which the tests put stand-ins
// where the program decides whom it trusts. A build with the seams (scripts/test's) must honour
// each, or the tests that need them test nothing; the product build (the package's, scripts/run's)
// must ignore each, and its programs do not even name them, so no settings file or environment
// of a user reaches them.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/LiveConfig.h"
#include "ext/registry/Registry.h"
#include "integrations/headset/linux/HidSysfs.h"
#include "integrations/headset/linux/HidrawNode.h"
#include "outlook_sync/app/ItemCache.h"
#include "service/updater/Updater.h"
#include "support/Folders.h"
#include "support/TestPaths.h"
#include "support/WssTestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr bool kSeams = KORVEL_TEST_SEAMS_BUILT != 0;

// Every file the installation carries that the program or its helpers run or load.
const std::vector<std::string> kShippedBinaries = {"korvel",
                                                   "korvel-crashdump",
                                                   "korvel-reg",
                                                   "TavrinOutlookSync",
                                                   "kvl-store",
                                                   "libtavrin-mapi-store.so",
                                                   "fax/libmorsk.so",
                                                   "fax/tavrinfax",
                                                   "fax/tavrinfax-filter"};

// The names of the seams' settings and environment variables.
const std::vector<std::string> kSeamNames = {
    "outlook_sync_executable",  "hidSysfsRoot", "hidNodeFolder",
    "KORVEL_SYNC_TIME_DIVISOR", "updateCaFile", "updateInstallRoot"};

TEST(TestSeams, ProgramsNameTheSeamsOnlyInBuildsWithThem) {
    for (const std::string& name : kSeamNames) {
        SCOPED_TRACE(name);
        std::vector<std::string> naming;
        for (const std::string& binary : kShippedBinaries) {
            const std::string path = kvlt::binaryDir() + "/" + binary;
            const std::string bytes = kvlt::readText(path);
            ASSERT_FALSE(bytes.empty()) << path;
            if (bytes.find(name) != std::string::npos)
                naming.push_back(binary);
        }
        if (kSeams)
            EXPECT_FALSE(naming.empty()) << "no program names the seam: the search sees nothing";
        else
            EXPECT_TRUE(naming.empty()) << "named by " << naming.front();
    }
}

// The dispatcher's settings file names another program as the one that may authorize as the sync
// program.
TEST(TestSeams, DispatcherTakesASyncStandInOnlyWithTheSeams) {
    kvlt::TempDir dir{"kvl_wss_test_"};
    for (const char* sub : {"system", "sysrun", "run", "config"})
        fs::create_directories(dir.file(sub));
    // Root's writable folder is the machine-wide one; another user's is its configuration.
    const std::string writable =
        ::geteuid() == 0 ? dir.file("system") : dir.file("config") + "/Tavrin/Korvel";
    fs::create_directories(writable);
    kvlt::writeText(writable + "/dissettings.json",
                    nlohmann::json{{"outlook_sync_executable", "/usr/bin/env"}}.dump());
    kvlt::Process dispatcher({kvlt::binaryDir() + "/korvel", "--dispatcher"},
                             dir.file("dispatcher.out"),
                             {{"KORVEL_SYSTEM_DIR", dir.file("system")},
                              {"KORVEL_SYSTEM_RUNTIME_DIR", dir.file("sysrun")},
                              {"XDG_RUNTIME_DIR", dir.file("run")},
                              {"XDG_CONFIG_HOME", dir.file("config")},
                              {"HOME", dir.path}});
    const std::string line = "outlook sync executable: ";
    std::string log;
    ASSERT_TRUE(kvlt::eventually([&] {
        log = kvlt::readText(writable + "/displog.txt");
        return log.find(line) != std::string::npos;
    })) << dispatcher.output();
    const std::size_t at = log.find(line) + line.size();
    const std::string chosen = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(chosen, kSeams ? "/usr/bin/env" : kvlt::binaryDir() + "/TavrinOutlookSync");
}

TEST(TestSeams, HidDevicesComeFromTheSystemUnlessTheSeamsNameAFixture) {
    const kvlt::IsolatedFolders folders;
    cfg::LiveConfig& settings = cfg::liveConfig();
    settings.set("hidSysfsRoot", "/tmp/fixture");
    settings.set("hidNodeFolder", "/tmp/fixture/nodes");
    const hi::HidLocations locations = hi::hidLocations(settings);
    EXPECT_EQ(locations.root, kSeams ? "/tmp/fixture" : "/");
    EXPECT_EQ(locations.nodeFolder, kSeams ? "/tmp/fixture/nodes" : "");
}

// A node that is a SOCK_SEQPACKET socket: a fake device's with the seams, nothing to open without.
TEST(TestSeams, SocketNodeOpensOnlyWithTheSeams) {
    kvlt::TempDir dir{"kvl_wss_test_"};
    const std::string path = dir.file("hidraw1");
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    int error = 0;
    const std::unique_ptr<hi::HidrawNode> node = hi::HidrawNode::open(path, error);
    if (kSeams) {
        EXPECT_NE(node, nullptr);
        EXPECT_EQ(error, 0);
    } else {
        EXPECT_EQ(node, nullptr);
        EXPECT_EQ(error, ENXIO) << std::strerror(error);
    }
    ::close(listener);
}

// Read once per process (the case runs in a process of its own).
TEST(TestSeams, SyncPeriodsShortenOnlyWithTheSeams) {
    ASSERT_EQ(::setenv("KORVEL_SYNC_TIME_DIVISOR", "5", 1), 0);
    EXPECT_EQ(kvl::scaledPeriod(std::chrono::seconds(600)),
              kSeams ? std::chrono::seconds(120) : std::chrono::seconds(600));
}

TEST(TestSeams, UpdaterTrustsOnlyTheBuiltInSignerWithoutTheSeams) {
    const kvlt::IsolatedFolders folders;
    kvlt::TempDir dir{"kvl_wss_test_"};
    const std::string authority = dir.file("authority.pem");
    kvlt::writeText(authority, "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
    const std::string key = "Software\\Tavrin\\Korvel";
    ASSERT_TRUE(ext::reg_set_string(ext::RegRoot::LocalMachine, key, "updateCaFile", authority));
    ASSERT_TRUE(
        ext::reg_set_string(ext::RegRoot::LocalMachine, key, "updateInstallRoot", dir.path));
    const kvl::UpdateContext context = kvl::machineUpdateContext();
    if (kSeams) {
        EXPECT_EQ(context.transferTrustFile, authority);
        EXPECT_EQ(context.signers, kvlt::readText(authority));
        EXPECT_EQ(context.installRoot, dir.path);
    } else {
        EXPECT_EQ(context.transferTrustFile, "");
        EXPECT_EQ(context.signers, kvl::kBuiltInPackageSigner);
        EXPECT_EQ(context.installRoot, "");
    }
}

}  // namespace
