// The watchdog's checks, each called directly: a session of a test user without a per-session
// instance gets one, started as that user, again after each kill until the restart throttle
// refuses; a silent TLS peer that looks like the dispatcher is killed once a fresh dummy probe
// answers; only the legacy headset program at its install path is ended.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "communication/wss/TlsMaterial.h"
#include "ext/proc/Process.h"
#include "logging/Logger.h"
#include "service/RunMode.h"
#include "service/watchdog/WatchdogServiceImpl.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/Processes.h"
#include "support/TestPaths.h"
#include "support/WssTestSupport.h"

namespace fs = std::filesystem;
using kvlt::pidsOf;
using kvlt::Process;
using kvlt::psOf;

namespace {

constexpr const char* kUser = "kvlt_sup_1";
// The program's copy has a name of its own, so that the watchdog under test never sees the
// processes of other tests.
constexpr const char* kProgramName = "korvel-sup";

int runModeOf(const std::string& commandLine) {
    return static_cast<int>(kvl::getRunMode(kvl::parseCommandLine(commandLine)));
}

struct DebugSettings : kvl::WatchdogSettings {
    std::string logLevel() const override { return "debug"; }
};

class Watchdog : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ::chmod(dir.path.c_str(), 0755);
        for (const char* sub : {"bin", "system", "sysrun", "run", "opt", "fake"})
            fs::create_directories(dir / sub);
        ::chmod((dir / "bin").c_str(), 0755);
        program = dir / "bin" + "/" + kProgramName;
        fs::copy_file(kvlt::binaryDir() + "/korvel", program);
        kvl::Logger::configure(dir.path, "test_log.txt", 10240);
        kvl::setLogLevel(kvl::severityLevel::debug);
    }
    void TearDown() override {
        kvl::setLogLevel(kvl::severityLevel::info);
        for (std::int64_t pid : pidsOf(program, "", true)) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    std::unique_ptr<kvl::WatchdogServiceImpl> makeWatchdog() {
        kvl::WatchdogOptions options;
        options.runModeOf = &runModeOf;
        options.executable = program;
        options.configureLogFile = false;
        options.probeTimeoutMs = 8000;
        options.settings = std::make_shared<DebugSettings>();
        // Other sessions of the machine are no business of this test.
        options.watchesSession = [this](std::int64_t session) { return session == watchedSession; };
        return std::make_unique<kvl::WatchdogServiceImpl>(options);
    }

    std::string log() const { return kvlt::readFile(dir / "test_log.txt"); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    kvlt::PlatformDir dir;
    kvlt::ScopedEnv system{"KORVEL_SYSTEM_DIR", dir / "system"};
    kvlt::ScopedEnv systemRun{"KORVEL_SYSTEM_RUNTIME_DIR", dir / "sysrun"};
    kvlt::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir / "run"};
    kvlt::ScopedEnv programs{"KORVEL_PROGRAM_FILES", dir / "opt"};
    kvlt::ScopedEnv hosts{"KORVEL_HOSTS_FILE", dir / "hosts"};
    std::string program;
    std::unique_ptr<kvlt::TestUser> user;
    std::int64_t watchedSession = -1;
};

TEST_F(Watchdog, OnlyTheLegacyHeadsetProgramAtItsInstallPathIsEnded) {
    const std::string installed = kvl::legacyHeadsetProgramPath();
    ASSERT_EQ(installed.rfind(dir / "opt", 0), 0u) << installed;
    fs::create_directories(fs::path(installed).parent_path());
    fs::copy_file("/bin/sleep", installed);
    const std::string lookalike = dir / "fake" + "/headsetintegration";
    fs::copy_file("/bin/sleep", lookalike);
    Process legacy({installed, "600"}, dir / "legacy.out");
    Process users({lookalike, "600"}, dir / "users.out");
    ASSERT_TRUE(kvlt::eventually([&] { return !pidsOf(installed, "600").empty(); }));
    ASSERT_TRUE(kvlt::eventually([&] { return !pidsOf(lookalike, "600").empty(); }));

    auto watchdog = makeWatchdog();
    watchdog->headsetIntegrationKilling();
    EXPECT_EQ(legacy.wait(), 128 + SIGKILL);
    EXPECT_TRUE(logHas("found 1 Headse Integration instances")) << log();
    EXPECT_EQ(users.wait(200), -1);  // still running
}

// The hosts entry names the machine's local integration host name, which the endpoint's
// certificate and the instances' address follow too.
TEST_F(Watchdog, TheHostsEntryFollowsTheLocalHostNameSetting) {
    kvlt::writeText(dir / "hosts", "127.0.0.1\tlocalhost\n");
    kvlt::writeText(dir / "system" + "/" + wss::kMachineSettingsFileName,
                    R"({"local_host_name": "pbx.localhost"})");
    ASSERT_EQ(wss::TlsSettings::defaults().hostName, "pbx.localhost");
    auto watchdog = makeWatchdog();
    watchdog->checkHostsEntry();
    EXPECT_EQ(kvlt::readFile(dir / "hosts"), "127.0.0.1\tlocalhost\n\n127.0.0.1\tpbx.localhost\n");
}

TEST_F(Watchdog, SilentTlsPeerAsDispatcherIsKilledOnceTheDummyProbeAnswers) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the system side runs as root";
    const wss::TlsSettings tls = wss::TlsSettings::defaults();
    ASSERT_EQ(tls.folder, dir / "system");
    ASSERT_TRUE(wss::ensureLocalCredentials(tls));
    // openssl under the program's name, with a command line that reads as the dispatcher mode
    // (openssl picks its command from the last part of its argv[0]); its input stays open, since
    // s_server ends at the end of its input.
    const std::string fake = dir / "fake" + "/" + kProgramName;
    fs::copy_file("/usr/bin/openssl", fake);
    const int port = kvlt::freePort();
    Process peer({"bash", "-c",
                  std::string("exec 0< <(exec sleep 600); exec -a '") + kProgramName +
                      " --dispatcher /s_server' " + fake + " -accept 127.0.0.1:" +
                      std::to_string(port) + " -cert " + wss::certificatePath(tls.folder) +
                      " -key " + tls.folder + "/" + wss::kPrivateKeyFileName + " -quiet"},
                 dir / "s_server.out");
    ASSERT_TRUE(kvlt::eventually([&] { return kvlt::canConnect(port); })) << peer.output();

    auto watchdog = makeWatchdog();
    const auto dispatchers =
        watchdog->findInstances(kvl::WatchdogServiceImpl::Scope::SystemSide, kvl::kModeDispatcher);
    ASSERT_EQ(dispatchers.size(), 1u) << log();

    watchdog->checkDispatcherConnection();
    EXPECT_EQ(peer.wait(30000), 128 + SIGKILL) << log();
    // The peer got through TLS and held the WebSocket request unanswered.
    EXPECT_TRUE(peer.outputContains("Upgrade: websocket")) << peer.output();
    EXPECT_TRUE(logHas("Dispatcher didn't respond"));
    EXPECT_TRUE(logHas("checking dummywss connection"));
    EXPECT_TRUE(logHas("Dispatcher instance need to be restarted, pid: " +
                       std::to_string(dispatchers[0].pid)))
        << log();
    EXPECT_FALSE(watchdog->stopped());
    // The probe is gone again.
    EXPECT_TRUE(kvlt::eventually([&] { return pidsOf(program, "--dummywss").empty(); }));
}

TEST_F(Watchdog, StartsTheSessionInstanceAsItsUserUntilThrottled) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start processes as a test user";
    user = std::make_unique<kvlt::TestUser>(kUser);
    ASSERT_TRUE(user->made);
    const std::int64_t session = user->uid - 999;
    watchedSession = session;
    // A process of the user: a login session where logind does not run.
    Process login(user->as({"sleep", "600"}), dir / "login.out");
    // The watchdog finds the session by that process, so it must have taken the user's identity
    // before the first check; on a slow machine setpriv may not have run yet.
    ASSERT_TRUE(kvlt::eventually([&] {
        return psOf(kUser).find("sleep 600") != std::string::npos;
    })) << psOf(kUser);

    auto watchdog = makeWatchdog();
    const auto instances = [&] { return pidsOf(program, "", false, user->uid); };
    for (int launch = 1; launch <= 21; ++launch) {
        watchdog->checkRunning();
        ASSERT_TRUE(kvlt::eventually([&] { return instances().size() == 1; }))
            << "launch " << launch << "\n"
            << log();
        if (launch == 1) {
            // The instance runs as the session's user, never as root.
            EXPECT_NE(psOf(kUser).find(std::string(kUser) + " " + program), std::string::npos)
                << psOf(kUser);
            EXPECT_TRUE(logHas("KvlRestartTracker allowed to start korvel under session " +
                               std::to_string(session)));
            EXPECT_TRUE(logHas("user login detected"));
            // With its instance running the session gets no second one.
            watchdog->checkRunning();
            EXPECT_TRUE(logHas("found 1 korvel instances")) << log();
        }
        const std::int64_t pid = instances().front();
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ASSERT_TRUE(kvlt::eventually([&] { return instances().empty(); }));
    }
    watchdog->checkRunning();
    EXPECT_TRUE(logHas("'korvel' amount of restarts(21) exceeded allowed restarts amount(20)"))
        << log();
    kvl::sleepMs(1000);
    EXPECT_TRUE(instances().empty());
}

}  // namespace
