// The Outlook worker's supervision of the sync and presence programs, with a stand-in program of
// the tests copied under their image names into a temporary install folder and short periods: one
// that connects in time stays; a silent one is replaced until the restart tracker refuses; the
// switch turned off stops both and disables the add-in once; an oversized presence program is
// reported once and stopped.

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/OutlookSetup.h"
#include "ext/Clock.h"
#include "ext/registry/Registry.h"
#include "support/Poll.h"
#include "support/TestPaths.h"
#include "utils/Constants.h"
#include "workers/outlook/OutlookIntegrationWorker.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ext::RegRoot;

constexpr const char* kSync = "TavrinOutlookSync";
constexpr const char* kPresence = "TavrinOutlookIntegration";

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

kvl::AppIdentity peer(const std::string& id, const std::string& name) {
    kvl::AppIdentity identity;
    identity.connectionId = id;
    identity.name = name;
    return identity;
}

class OutlookSupervision : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (dir.path + "/config").c_str(), 1);
        ::setenv("KORVEL_SYSTEM_DIR", (dir.path + "/system").c_str(), 1);
        install = dir.path + "/install";
        fs::create_directories(install);
        const std::string standin = kvlt::binaryDir() + "/tests/workers/outlook/outlook_standin";
        for (const char* name : {kSync, kPresence})
            fs::copy_file(standin, install + "/" + name);
        ext::reg_set_string(RegRoot::LocalMachine, "Software\\Tavrin\\OutlookIntegration\\Outlook",
                            "Path", "/opt/office/outlook.exe");
        ext::reg_set_dword(RegRoot::LocalMachine, "Software\\Tavrin\\OutlookIntegration\\Outlook",
                           "64bit", 1);
    }
    void TearDown() override {
        worker.reset();
        for (const char* name : {kSync, kPresence})
            for (pid_t pid : pids(name))
                ::kill(pid, SIGKILL);
    }

    void setMode(const char* program, const char* mode) {
        std::ofstream(install + "/" + program + ".mode") << mode;
    }
    void start(std::int64_t memoryCheckMs = 100, std::int64_t graceMs = 300) {
        kvl::OutlookIntegrationWorker::Options options;
        options.installFolder = install;
        options.tickMs = 20;
        options.outlookCheckMs = 100;
        options.switchCheckMs = 50;
        options.programCheckMs = 100;
        options.connectGraceMs = graceMs;
        options.memoryCheckMs = memoryCheckMs;
        options.usage.integration = [this](int id, const json& data) { record(id, data); };
        options.usage.error = [this](const std::string& type, const json&) {
            record(36, {{"type", type}});
        };
        options.trackerReport = [this](const json& data) { record(6, data); };
        worker = std::make_unique<kvl::OutlookIntegrationWorker>(std::move(options));
    }
    void record(int id, const json& data) {
        std::lock_guard<std::mutex> lock(mutex);
        usage.emplace_back(id, data);
    }
    std::vector<json> eventsOf(int id) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<json> found;
        for (const auto& [eventId, data] : usage)
            if (eventId == id)
                found.push_back(data);
        return found;
    }
    // The stand-ins started under the name, oldest first.
    std::vector<pid_t> pids(const char* program) const {
        std::vector<pid_t> all;
        std::ifstream file(install + "/" + program + ".pids");
        for (pid_t pid = 0; file >> pid;)
            all.push_back(pid);
        return all;
    }
    std::vector<pid_t> waitForStarts(const char* program, std::size_t count,
                                     std::int64_t timeoutMs = 30000) {
        kvlt::eventually([&] { return pids(program).size() >= count; }, timeoutMs);
        return pids(program);
    }
    std::uint32_t loadBehavior() {
        return ext::reg_get_dword_or(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey,
                                     kvl::outlookAddinLoadBehaviorValue, 99);
    }

    kvlt::TempDir dir{"kvlt_outlook_sup_"};
    std::string install;
    std::mutex mutex;
    std::vector<std::pair<int, json>> usage;
    std::unique_ptr<kvl::OutlookIntegrationWorker> worker;
};

TEST_F(OutlookSupervision, ProgramsThatConnectInTimeStayAndEndWithTheWorker) {
    setMode(kSync, "connect");
    setMode(kPresence, "connect");
    start(100, 1000);
    const auto sync = waitForStarts(kSync, 1);
    worker->onAppConnected(peer("wss:1", "outlook_sync"));
    const auto presence = waitForStarts(kPresence, 1);
    worker->onAppConnected(peer("wss:2", "outlook_presence"));
    ASSERT_EQ(sync.size(), 1u);
    ASSERT_EQ(presence.size(), 1u);
    // Many program checks, well past the grace period.
    kvl::sleepMs(2500);
    EXPECT_EQ(pids(kSync), sync);
    EXPECT_EQ(pids(kPresence), presence);
    EXPECT_TRUE(alive(sync[0]));
    EXPECT_TRUE(alive(presence[0]));
    worker.reset();
    EXPECT_TRUE(kvlt::eventually([&] { return !alive(sync[0]) && !alive(presence[0]); }, 5000));
}

TEST_F(OutlookSupervision, ASilentProgramIsReplacedUntilTheTrackerRefuses) {
    setMode(kSync, "silence");
    setMode(kPresence, "connect");
    // A grace the stand-in outlasts before it records its pid even on a loaded machine: a copy
    // replaced before that would be missing from the count. Started by a ThreadSanitizer build on
    // two busy cores, a copy once took more than a second to reach its first line.
#if defined(__SANITIZE_THREAD__)
    constexpr std::int64_t graceMs = 2500;
#else
    constexpr std::int64_t graceMs = 1000;
#endif
    start(100, graceMs);
    // Connected before its start: it is never replaced, whatever the pace of the checks.
    worker->onAppConnected(peer("wss:2", "outlook_presence"));
    // A day's 21 launches, each after the previous one's grace.
    const auto started = waitForStarts(kSync, 21, 21 * (graceMs + 1000) * 2);
    ASSERT_EQ(started.size(), 21u);
    kvl::sleepMs(1500);
    const auto after = pids(kSync);
    EXPECT_EQ(after.size(), 21u);
    // Each replaced copy was ended; the last one is left running once the tracker refuses.
    for (std::size_t n = 0; n + 1 < after.size(); ++n)
        EXPECT_FALSE(alive(after[n])) << n;
    EXPECT_TRUE(alive(after.back()));
    EXPECT_EQ(pids(kPresence).size(), 1u);
}

TEST_F(OutlookSupervision, TheSwitchOffStopsBothProgramsAndDisablesTheAddinOnce) {
    setMode(kSync, "connect");
    setMode(kPresence, "connect");
    start();
    worker->onAppConnected(peer("wss:1", "outlook_sync"));
    worker->onAppConnected(peer("wss:2", "outlook_presence"));
    const auto sync = waitForStarts(kSync, 1);
    const auto presence = waitForStarts(kPresence, 1);
    EXPECT_EQ(loadBehavior(), 3u);

    ext::reg_set_dword(RegRoot::LocalMachine, std::string(kvl::outlookIntegrationRegistryKey),
                       std::string(kvl::outlookEnableValue), 0);
    EXPECT_TRUE(kvlt::eventually([&] { return !alive(sync[0]) && !alive(presence[0]); }, 10000));
    EXPECT_TRUE(kvlt::eventually([&] { return loadBehavior() == 0; }, 5000));
    // Unchanged, the switch is not applied again.
    ext::reg_set_dword(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey,
                       kvl::outlookAddinLoadBehaviorValue, 3);
    kvl::sleepMs(500);
    EXPECT_EQ(loadBehavior(), 3u);
    EXPECT_EQ(pids(kSync).size(), 1u);
    EXPECT_EQ(pids(kPresence).size(), 1u);

    // On again: the programs come back.
    worker->onAppDisconnected("wss:1", "outlook_sync");
    worker->onAppDisconnected("wss:2", "outlook_presence");
    ext::reg_set_dword(RegRoot::LocalMachine, std::string(kvl::outlookIntegrationRegistryKey),
                       std::string(kvl::outlookEnableValue), 1);
    EXPECT_EQ(waitForStarts(kSync, 2).size(), 2u);
    EXPECT_EQ(waitForStarts(kPresence, 2).size(), 2u);
}

TEST_F(OutlookSupervision, AnOversizedPresenceProgramIsReportedOnceAndStopped) {
    setMode(kSync, "connect");
    setMode(kPresence, "600mib");
    // The first check sees the program just started; the next one sees it grown.
    start(5000);
    worker->onAppConnected(peer("wss:1", "outlook_sync"));
    worker->onAppConnected(peer("wss:2", "outlook_presence"));
    const auto first = waitForStarts(kPresence, 1);
    ASSERT_TRUE(kvlt::eventually([&] { return !eventsOf(19).empty(); }, 30000));
    const json leak = eventsOf(19).at(0);
    // The size as the check saw it: past the limit, and at most what the program grows to (a
    // loaded machine may check while it is still growing).
    std::smatch size;
    const std::string leakSize = leak["leakSize"].get<std::string>();
    ASSERT_TRUE(std::regex_match(leakSize, size, std::regex(R"((\d+)\.\d\d MiB)"))) << leak;
    EXPECT_GT(std::stoi(size[1]), 500) << leak;
    EXPECT_LE(std::stoi(size[1]), 600) << leak;
    EXPECT_TRUE(leak.contains("diagnostics"));
    EXPECT_TRUE(leak["diagnostics"].is_null());
    EXPECT_TRUE(kvlt::eventually([&] { return !alive(first[0]); }, 5000));
    // The next copy grows as large, within the report's period: it keeps running.
    const auto next = waitForStarts(kPresence, 2);
    ASSERT_EQ(next.size(), 2u);
    kvl::sleepMs(6000);
    EXPECT_EQ(eventsOf(19).size(), 1u);
    EXPECT_TRUE(alive(next[1]));
    EXPECT_EQ(pids(kPresence).size(), 2u);
}

}  // namespace
