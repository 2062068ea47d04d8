// The service host run from a copy of the program, as root with its folders in a temporary one:
// it keeps the dispatcher and the watchdog alive and restarts each after kill -9, notices a pause
// of the machine, ends the stale system-side copies when a child finds its mode running, and ends
// both children on SIGTERM. With a test user logged on, the watchdog starts the per-session
// instance as that user, and each of dispatcher, watchdog and per-session instance comes back
// after kill -9 (the recovery times are printed).

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ext/net/TcpOwner.h"
#include "support/Processes.h"
#include "support/TestPaths.h"
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kvlt::pidsOf;
using kvlt::Process;

namespace {

constexpr const char* kUser = "kvlt_sup_2";
// Another account of the machine, whose programs try to take the endpoint's port.
constexpr const char* kOtherUser = "kvlt_sup_3";
// A name of its own, so that the host never ends the processes of other tests.
constexpr const char* kProgramName = "korvel-host";
constexpr const char* kPrefix = "com.tavrin.desktop-integration.";

class ServiceHost : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the service host runs on the system side";
        ASSERT_FALSE(dir.path.empty());
        ::chmod(dir.path.c_str(), 0755);
        for (const char* sub : {"bin", "system", "sysrun", "run", "config", "home"})
            fs::create_directories(dir.file(sub));
        ::chmod(dir.file("bin").c_str(), 0755);
        ::chmod(dir.file("system").c_str(), 0755);
        program = dir.file("bin") + "/" + kProgramName;
        fs::copy_file(kvlt::binaryDir() + "/korvel", program);
    }
    void TearDown() override {
        host.reset();
        for (std::int64_t pid : pidsOf(program, "", true))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    std::map<std::string, std::string> environment() const {
        return {{"KORVEL_SYSTEM_DIR", dir.file("system")},
                {"KORVEL_SYSTEM_RUNTIME_DIR", dir.file("sysrun")},
                {"XDG_RUNTIME_DIR", dir.file("run")},
                {"XDG_CONFIG_HOME", dir.file("config")},
                {"HOME", dir.file("home")},
                {"KORVEL_HOSTS_FILE", dir.file("hosts")},
                {"NODE_PATH", "/usr/share/nodejs"}};
    }
    void startHost() {
        host = std::make_unique<Process>(std::vector<std::string>{program, "--hostsvc"},
                                         dir.file("host.out"), environment());
    }
    std::string svcLog() const { return kvlt::readText(dir.file("system/svclog.txt")); }
    bool svcLogHas(const std::string& text) const {
        return svcLog().find(text) != std::string::npos;
    }

    // The one process of the mode (the per-session mode: of the test user), or -1 while there is
    // none or more than one.
    std::int64_t single(const std::string& arguments) const {
        const auto pids = pidsOf(program, arguments, false, arguments.empty() ? userId : -1);
        return pids.size() == 1 ? pids.front() : -1;
    }
    std::int64_t waitForSingle(const std::string& arguments) const {
        std::int64_t pid = -1;
        kvlt::eventually([&] { return (pid = single(arguments)) > 0; }, 60000);
        return pid;
    }

    // Kills the process with kill -9 and returns the milliseconds until another single process
    // of its mode runs; -1 when none came within the time-out.
    std::int64_t killAndTimeRecovery(std::int64_t pid, const std::string& arguments) {
        kvl::TimePoint start = 0;
        kvl::stampNow(start);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        std::int64_t next = -1;
        if (!kvlt::eventually(
                [&] {
                    next = single(arguments);
                    return next > 0 && next != pid;
                },
                60000))
            return -1;
        return kvl::elapsedMs(start);
    }

    // Kills the dispatcher with kill -9; true once the host's next dispatcher listens on 8888.
    bool dispatcherComesBackOn8888(std::int64_t dispatcher) const {
        ::kill(static_cast<pid_t>(dispatcher), SIGKILL);
        return kvlt::eventually(
            [&] {
                const std::int64_t next = single("--dispatcher");
                return next > 0 && next != dispatcher && ext::tcp_port_by_pid(next) == 8888;
            },
            60000);
    }

    kvlt::TempDir dir{"kvl_wss_test_"};
    std::string program;
    std::unique_ptr<Process> host;
    std::unique_ptr<kvlt::TestUser> user;
    std::int64_t userId = -1;
};

TEST_F(ServiceHost, KeepsDispatcherAndWatchdogAliveAndStopsThemOnSigterm) {
    // A leftover of an earlier run is ended when the host starts.
    Process stale({program, "--watchdog"}, dir.file("stale.out"), environment());
    ASSERT_TRUE(kvlt::eventually([&] { return single("--watchdog") > 0; }));
    startHost();
    EXPECT_EQ(stale.wait(), 128 + SIGKILL);
    ASSERT_TRUE(kvlt::eventually([&] { return svcLogHas("detected 1 system korvels"); }))
        << svcLog();

    for (const char* mode : {"--dispatcher", "--watchdog"}) {
        const std::int64_t pid = waitForSingle(mode);
        ASSERT_GT(pid, 0) << mode << "\n" << svcLog();
        const std::int64_t ms = killAndTimeRecovery(pid, mode);
        ASSERT_GE(ms, 0) << mode << "\n" << svcLog();
        std::printf("[ recovery ] %s after kill -9: %lld ms\n", mode + 2,
                    static_cast<long long>(ms));
        EXPECT_TRUE(svcLogHas(std::string(mode + 2) + " process exited with code 137")) << svcLog();
    }

    // A pause of the machine: every thread of the host stands still for 5 s.
    const pid_t hostPid = static_cast<pid_t>(pidsOf(program, "--hostsvc").at(0));
    ::kill(hostPid, SIGSTOP);
    kvl::sleepMs(5000);
    ::kill(hostPid, SIGCONT);
    EXPECT_TRUE(kvlt::eventually([&] { return svcLogHas("Sleep mode detected"); })) << svcLog();

    ASSERT_GT(waitForSingle("--dispatcher"), 0);
    ASSERT_GT(waitForSingle("--watchdog"), 0);
    ::kill(hostPid, SIGTERM);
    EXPECT_EQ(host->wait(), 0);
    EXPECT_TRUE(kvlt::eventually([&] { return pidsOf(program, "", true).empty(); }, 5000));
    EXPECT_TRUE(svcLogHas("service has been stopped"));
    EXPECT_TRUE(svcLogHas("finishing windows service host"));
}

TEST_F(ServiceHost, ChildThatFindsItsModeRunningEndsTheSystemSideCopies) {
    // Something else holds the dispatcher's instance name, so every dispatcher start says so.
    fs::create_directories(dir.file("run/korvel"));
    ::chmod(dir.file("run/korvel").c_str(), 0700);
    const std::string lock = dir.file("run/korvel/") + kPrefix + "dispatcher.lock";
    Process holder({"flock", lock, "sleep", "600"}, dir.file("flock.out"));
    ASSERT_TRUE(kvlt::eventually([&] { return fs::exists(lock); }));
    startHost();
    ASSERT_TRUE(kvlt::eventually([&] {
        return svcLogHas("dispatcher returned ALREADY_RUNNING_CODE");
    })) << svcLog();
    // The watchdog child is such a copy: it is ended and started again.
    EXPECT_TRUE(kvlt::eventually([&] {
        return svcLogHas("watchdog process exited with code 137");
    })) << svcLog();
    EXPECT_GT(waitForSingle("--watchdog"), 0);

    holder.kill();
    const std::int64_t dispatcher = waitForSingle("--dispatcher");
    ASSERT_GT(dispatcher, 0) << svcLog();
    kvl::sleepMs(1500);
    EXPECT_EQ(single("--dispatcher"), dispatcher);
}

// A web client of the test user that authorizes as an integration program and waits for the
// answer; true when the answer came.
bool authorizes(const kvlt::TestUser& user, const kvlt::TempDir& dir, const std::string& name,
                int port, const std::map<std::string, std::string>& environment,
                const std::string& host = "127.0.0.1") {
    const json steps = json::array(
        {{{"send", kvlt::authorizeRequest("a1", {{"app", "int_outlook_presence"}}).dump()}},
         {{"waitMessages", 1}},
         {{"close", 1000}}});
    Process client(
        user.as({"node", dir.file("ws_client.js"), "wss://" + host + ":" + std::to_string(port),
                 "wss://outlook", dir.file("system/wss_ca_certificate.pem"), steps.dump()}),
        dir.file(name + ".out"), environment);
    client.wait(20000);
    // The reply is printed as the JSON text of the message event's "data".
    const std::string output = client.output();
    return output.find(R"(\"message\":\"R_KORVEL\")") != std::string::npos &&
           output.find(R"(\"type\":\"authorize\")") != std::string::npos;
}

TEST_F(ServiceHost, SessionInstanceAndEveryProcessComeBackAfterKill) {
    user = std::make_unique<kvlt::TestUser>(kUser);
    ASSERT_TRUE(user->made);
    userId = user->uid;
    fs::copy_file(kvlt::dataPath("ws_client.js"), dir.file("ws_client.js"));
    // The user's login: a process of the user where logind does not run.
    Process login(user->as({"sleep", "600"}), dir.file("login.out"));
    startHost();

    // The watchdog's run check (every 10 s) starts the instance in the user's session, as the user.
    const std::int64_t instance = waitForSingle("");
    ASSERT_GT(instance, 0) << svcLog();
    EXPECT_NE(kvlt::psOf(kUser).find(std::string(kUser) + " " + program), std::string::npos)
        << kvlt::psOf(kUser);

    const std::int64_t dispatcher = waitForSingle("--dispatcher");
    ASSERT_GT(dispatcher, 0);
    int port = -1;
    ASSERT_TRUE(
        kvlt::eventually([&] { return (port = ext::tcp_port_by_pid(dispatcher)) > 0; }, 20000));
    // The instance the watchdog started links to the dispatcher, and a web client of the user
    // gets through both.
    const std::string displog = dir.file("system/displog.txt");
    ASSERT_TRUE(kvlt::eventually(
        [&] { return kvlt::readText(displog).find("origin: wss://korvel") != std::string::npos; },
        60000))
        << kvlt::readText(displog);
    EXPECT_TRUE(authorizes(*user, dir, "client_before", port, environment()));

    for (const char* mode : {"--dispatcher", "--watchdog", ""}) {
        const std::int64_t pid = waitForSingle(mode);
        ASSERT_GT(pid, 0) << mode;
        const std::int64_t ms = killAndTimeRecovery(pid, mode);
        ASSERT_GE(ms, 0) << (*mode ? mode : "per-session instance") << "\n" << svcLog();
        std::printf("[ recovery ] %s after kill -9: %lld ms\n",
                    *mode ? mode + 2 : "per-session instance", static_cast<long long>(ms));
        {
            kvl::TimePoint start = 0;
            kvl::stampNow(start);
            const std::int64_t current = waitForSingle("--dispatcher");
            ASSERT_TRUE(kvlt::eventually([&] { return (port = ext::tcp_port_by_pid(current)) > 0; },
                                         20000));
            bool again = false;
            kvlt::eventually(
                [&] {
                    return again = authorizes(*user, dir, std::string("client_after") + mode, port,
                                              environment());
                },
                60000);
            EXPECT_TRUE(again) << mode;
            std::printf("[ recovery ] web client authorized again %lld ms later\n",
                        static_cast<long long>(kvl::elapsedMs(start)));
        }
    }
    // Still exactly one instance in the session.
    kvl::sleepMs(1000);
    EXPECT_EQ(pidsOf(program, "", false, userId).size(), 1u);
}

// Another account waits for the dispatcher to go (kill -9, as the watchdog ends one that does not
// answer) to take the endpoint's port on either loopback address and relay the user's pages: the
// host holds the port's sockets and hands them to each dispatcher it starts, so the account never
// gets them, the next dispatcher listens on the same port, and the user's page still reaches the
// user's instance by both addresses.
TEST_F(ServiceHost, NoOtherAccountTakesThePortWhileTheDispatcherRestarts) {
    user = std::make_unique<kvlt::TestUser>(kUser);
    ASSERT_TRUE(user->made);
    userId = user->uid;
    kvlt::TestUser other(kOtherUser);
    ASSERT_TRUE(other.made);
    fs::copy_file(kvlt::dataPath("ws_client.js"), dir.file("ws_client.js"));
    fs::copy_file(kvlt::dataPath("port_taker.py"), dir.file("port_taker.py"));
    Process login(user->as({"sleep", "600"}), dir.file("login.out"));
    startHost();

    const std::int64_t first = waitForSingle("--dispatcher");
    ASSERT_GT(first, 0) << svcLog();
    ASSERT_TRUE(kvlt::eventually([&] { return ext::tcp_port_by_pid(first) == 8888; }, 20000));
    EXPECT_TRUE(svcLogHas("holding the endpoint's port 8888 for the dispatcher")) << svcLog();
    const std::string displog = dir.file("system/displog.txt");
    ASSERT_TRUE(kvlt::eventually(
        [&] { return kvlt::readText(displog).find("origin: wss://korvel") != std::string::npos; },
        60000))
        << kvlt::readText(displog);

    Process taker(other.as({"/usr/bin/python3", dir.file("port_taker.py"), "8888"}),
                  dir.file("taker.out"));
    ASSERT_TRUE(kvlt::eventually([&] {
        return taker.outputContains("refused ::1") && taker.outputContains("refused 127.0.0.1");
    })) << taker.output();
    ASSERT_TRUE(dispatcherComesBackOn8888(first)) << svcLog();
    EXPECT_FALSE(taker.outputContains("bound")) << taker.output();
    taker.kill();

    for (const char* host : {"127.0.0.1", "[::1]"}) {
        bool reached = false;
        kvlt::eventually(
            [&] {
                return reached = authorizes(*user, dir, std::string("client_") + host, 8888,
                                            environment(), host);
            },
            60000);
        EXPECT_TRUE(reached) << host;
    }
}

// Another account holds the endpoint's port at ::1 before the service starts: the host cannot bind
// it, and the dispatcher does not pass it over for 8889, to which that account's program could
// relay the pages that open 8888, but names the account and waits. Once the port is free the
// dispatcher takes it, and from the dispatcher's next start on the host holds it.
TEST_F(ServiceHost, PortOfAnotherAccountIsWaitedForThenHeld) {
    kvlt::TestUser other(kOtherUser);
    ASSERT_TRUE(other.made);
    fs::copy_file(kvlt::dataPath("port_taker.py"), dir.file("port_taker.py"));
    Process holder(other.as({"/usr/bin/python3", dir.file("port_taker.py"), "8888", "::1"}),
                   dir.file("holder.out"));
    ASSERT_TRUE(kvlt::eventually([&] { return holder.outputContains("bound ::1"); }))
        << holder.output();
    startHost();
    const std::string displog = dir.file("system/displog.txt");
    const std::string named = "port 8888 is held by a program of uid " + std::to_string(other.uid) +
                              " (pid " + std::to_string(holder.pid()) + ")";
    auto count = [&](const std::string& line) {
        const std::string text = kvlt::readText(displog);
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(kvlt::eventually(
        [&] { return count(named) >= 2 && count("couldn't start websocket server") >= 2; }, 60000))
        << kvlt::readText(displog);
    EXPECT_EQ(count("context created on port"), 0u) << kvlt::readText(displog);
    EXPECT_TRUE(svcLogHas("no port of the endpoint to hold")) << svcLog();

    holder.kill();
    const std::int64_t first = waitForSingle("--dispatcher");
    ASSERT_TRUE(kvlt::eventually([&] { return ext::tcp_port_by_pid(first) == 8888; }, 20000))
        << kvlt::readText(displog);
    ASSERT_FALSE(svcLogHas("holding the endpoint's port 8888 for the dispatcher"));
    EXPECT_TRUE(dispatcherComesBackOn8888(first)) << svcLog();
    EXPECT_TRUE(svcLogHas("holding the endpoint's port 8888 for the dispatcher")) << svcLog();
}

}  // namespace
