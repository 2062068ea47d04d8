// The program as a process: a second start of a long-running mode finds its instance name held
// and exits with the mode's status; a second per-session start hands its arguments to the first
// over the pipe; the maintenance modes, bad command lines and modes missing from this build end
// with the right status.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ext/proc/ExitStatus.h"
#include "ext/registry/Registry.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/Poll.h"
#include "support/TestPaths.h"

extern char** environ;

namespace {

const std::string kKorvel = kvlt::binaryDir() + "/korvel";
constexpr const char* kPrefix = "com.tavrin.desktop-integration.";

// Every folder of the program points into one temporary folder.
class ProgramEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        for (const char* sub : {"run", "run/korvel", "config", "home", "system", "sysrun"})
            ASSERT_EQ(0, ::mkdir(path(sub).c_str(), 0700)) << sub;
    }

    void TearDown() override {
        for (pid_t pid : running) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    std::string path(const std::string& name) const { return dir.path + "/" + name; }
    std::string lockFile(const std::string& word) const {
        return path("run/korvel/") + kPrefix + word + ".lock";
    }
    std::string pipeSocket() const { return path("run/korvel/") + kPrefix + "pipe-server"; }
    std::string log(const std::string& name) const { return kvlt::readFile(path(name)); }

    // Starts argv[0] (searched in PATH) with the test's folders in its environment and its
    // standard output and error in the file logName of the temporary folder.
    pid_t start(const std::vector<std::string>& argv, const std::string& logName,
                const std::vector<std::string>& extraEnvironment = {}) {
        const std::vector<std::string> overrides = {
            "XDG_RUNTIME_DIR=" + path("run"),      "XDG_CONFIG_HOME=" + path("config"),
            "XDG_DATA_HOME=" + path("home"),       "HOME=" + path("home"),
            "KORVEL_SYSTEM_DIR=" + path("system"), "KORVEL_SYSTEM_RUNTIME_DIR=" + path("sysrun"),
            "KORVEL_HOSTS_FILE=" + path("hosts")};
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            bool overridden = false;
            for (const std::string& o : overrides)
                overridden = overridden || text.rfind(o.substr(0, o.find('=') + 1), 0) == 0;
            if (!overridden)
                environment.push_back(text);
        }
        environment.insert(environment.end(), overrides.begin(), overrides.end());
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const std::string& e : environment)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        const std::string logPath = path(logName);

        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execvpe(args[0], args.data(), env.data());
            ::_exit(127);
        }
        if (pid > 0)
            running.push_back(pid);
        return pid;
    }

    // The exit status of a started process; -1 when it was ended by a signal or did not end in
    // time (it is killed then).
    int finish(pid_t pid, std::int64_t timeoutMs = 60000) {
        int status = 0;
        pid_t done = 0;
        kvlt::eventually([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; }, timeoutMs);
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        running.erase(std::remove(running.begin(), running.end(), pid), running.end());
        return done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int runKorvel(const std::vector<std::string>& args, const std::string& logName) {
        std::vector<std::string> argv = {kKorvel};
        argv.insert(argv.end(), args.begin(), args.end());
        return finish(start(argv, logName));
    }

    // util-linux flock holding the lock file of an instance name until it is killed.
    pid_t holdName(const std::string& word) {
        const std::string logName = "holder-" + word + ".log";
        const pid_t pid =
            start({"/bin/sh", "-c", "exec 9>\"$1\" && flock -n 9 && echo held && exec sleep 600",
                   "sh", lockFile(word)},
                  logName);
        EXPECT_TRUE(kvlt::eventually([&] { return log(logName) == "held\n"; })) << log(logName);
        return pid;
    }

    void release(pid_t holder) {
        ::kill(holder, SIGKILL);
        finish(holder);
    }

    bool logHas(const std::string& name, const std::string& text) const {
        return log(name).find(text) != std::string::npos;
    }

    kvlt::TempDir dir{"kvlt_entry_"};
    std::vector<pid_t> running;
};

TEST_F(ProgramEntry, SecondLongRunningModeFindsItsNameHeld) {
    struct Case {
        const char* option;
        const char* word;
        const char* heldText;
        int status;
    };
    const Case cases[] = {
        {"--watchdog", "watchdog", "another watchdog instance is already running",
         ext::kExitAlreadyRunning},
        {"--dispatcher", "dispatcher", "another dispatcher instance is already running",
         ext::kExitAlreadyRunning},
        {"--hostsvc", "svchost", "another svchost instance is already running", 0},
        {"--dummywss", "dummywss", "another dummywss instance is already running", 0},
        {"--forceUpdate", "updater", "another updater instance is already running", 0},
    };
    for (const Case& c : cases) {
        const std::string logName = std::string(c.word) + c.option + ".log";
        const pid_t holder = holdName(c.word);
        EXPECT_EQ(c.status, runKorvel({c.option}, logName)) << c.option;
        EXPECT_TRUE(logHas(logName, c.heldText)) << log(logName);
        release(holder);
    }
    EXPECT_EQ(9, ext::kExitAlreadyRunning);

    // Once the holder is gone the name is free and the updater runs (in silent mode it ends at
    // once, without contacting anybody).
    {
        const kvlt::ScopedEnv system("KORVEL_SYSTEM_DIR", path("system"));
        ASSERT_TRUE(ext::reg_set_string(ext::RegRoot::LocalMachine, "Software\\Tavrin\\Korvel",
                                        "SilentMode", "true"));
    }
    EXPECT_EQ(0, runKorvel({"--update"}, "free.log")) << log("free.log");
    EXPECT_FALSE(logHas("free.log", "not available")) << log("free.log");
    EXPECT_FALSE(logHas("free.log", "already running"));
}

TEST_F(ProgramEntry, SecondStartWritesTheHandOverToThePipe) {
    const pid_t holder = holdName("service");
    const std::string received = path("received");
    const pid_t socat =
        start({"socat", "-u", "UNIX-LISTEN:" + pipeSocket(), "CREATE:" + received}, "socat.log");
    ASSERT_TRUE(kvlt::eventually([&] { return ::access(pipeSocket().c_str(), F_OK) == 0; }));

    // Without arguments there is nothing to hand over.
    EXPECT_EQ(0, runKorvel({}, "bare.log"));
    EXPECT_TRUE(logHas("bare.log", "another instance is already running")) << log("bare.log");
    EXPECT_FALSE(logHas("bare.log", "sending"));

    EXPECT_EQ(0, runKorvel({"tel:123"}, "second.log"));
    EXPECT_EQ(0, finish(socat)) << log("socat.log");
    const std::string bytes = kvlt::readFile(received);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ('\0', bytes.back());  // one text and its terminator
    const std::string text = bytes.substr(0, bytes.size() - 1);
    EXPECT_EQ(std::string::npos, text.find('\0'));
    const nlohmann::json message = nlohmann::json::parse(text);
    EXPECT_EQ("M_CMDARGS", message["message"]);
    EXPECT_EQ((nlohmann::json{{"type", "cmdargs"}, {"args", {"tel:123"}}}), message["msgdata"]);
    EXPECT_EQ(36u, message["id"].get<std::string>().size());
    EXPECT_EQ(3u, message.size());
    EXPECT_TRUE(logHas("second.log", "sending to other: " + text)) << log("second.log");
    release(holder);
}

TEST_F(ProgramEntry, SecondStartReachesTheFirstInstance) {
    const pid_t first = start({kKorvel}, "first.log");
    ASSERT_TRUE(kvlt::eventually([&] { return logHas("first.log", "START gui loop"); }))
        << log("first.log");

    EXPECT_EQ(0, runKorvel({"tel:123"}, "second.log"));
    ASSERT_TRUE(kvlt::eventually([&] { return logHas("first.log", "from pipe:1"); }))
        << log("first.log");
    const std::string firstLog = log("first.log");
    EXPECT_NE(std::string::npos, firstLog.find("pipe message M_CMDARGS from pipe:1 ")) << firstLog;
    EXPECT_FALSE(logHas("second.log", "couldn't send")) << log("second.log");

    ::kill(first, SIGTERM);
    EXPECT_EQ(0, finish(first));
    EXPECT_TRUE(logHas("first.log", "stopping on signal 15"));
}

TEST_F(ProgramEntry, SecondStartTakesOverWhenTheFirstHasGone) {
    const pid_t holder = holdName("service");
    const pid_t second = start({kKorvel, "tel:5"}, "second.log");
    ASSERT_TRUE(kvlt::eventually([&] {
        return logHas("second.log", "couldn't send message to other instance");
    })) << log("second.log");
    release(holder);
    ASSERT_TRUE(kvlt::eventually([&] { return logHas("second.log", "START gui loop"); }))
        << log("second.log");
    ::kill(second, SIGTERM);
    EXPECT_EQ(0, finish(second));
}

TEST_F(ProgramEntry, HandOverGivesUpAtTheTenthAttempt) {
    const pid_t holder = holdName("service");  // and nobody listens on the pipe
    EXPECT_EQ(0, runKorvel({"tel:1"}, "second.log"));
    const std::string text = log("second.log");
    EXPECT_TRUE(logHas("second.log", "Another instance is already running. No more attempts left"))
        << text;
    std::size_t failures = 0;
    for (std::size_t at = text.find("couldn't send message to other instance");
         at != std::string::npos; at = text.find("couldn't send message", at + 1))
        ++failures;
    EXPECT_EQ(9u, failures);
    release(holder);
}

// Both modes that write the hosts entry name the machine's local integration host name, which
// the endpoint's certificate and the instances' address follow too; each writes its own form.
TEST_F(ProgramEntry, HostsEntriesFollowTheLocalHostNameSetting) {
    kvlt::writeText(path("system/dissettings.json"), R"({"local_host_name": "pbx.localhost"})");
    const std::pair<const char*, const char*> cases[] = {
        {"--check_hosts", "\n127.0.0.1\tpbx.localhost\n"},
        {"--proxyex", "\n127.0.0.1\t\tpbx.localhost\n"},
    };
    for (const auto& [mode, line] : cases) {
        SCOPED_TRACE(mode);
        kvlt::writeText(path("hosts"), "127.0.0.1\tlocalhost\n");
        EXPECT_EQ(0, runKorvel({mode}, "hosts.log")) << log("hosts.log");
        EXPECT_EQ(kvlt::readFile(path("hosts")), std::string("127.0.0.1\tlocalhost\n") + line);
    }
}

TEST_F(ProgramEntry, MaintenanceModesReportTheirOutcome) {
    {
        std::FILE* hosts = std::fopen(path("hosts").c_str(), "w");
        ASSERT_NE(nullptr, hosts);
        std::fputs("127.0.0.1\tlocalhost\n", hosts);
        std::fclose(hosts);
    }
    EXPECT_EQ(0, runKorvel({"--delay=1", "--check_hosts"}, "hosts.log"));
    EXPECT_TRUE(logHas("hosts.log", "waiting 1 seconds before start")) << log("hosts.log");
    EXPECT_TRUE(logHas("hosts.log", "Checking etc/hosts entry"));
    EXPECT_NE(std::string::npos, kvlt::readFile(path("hosts")).find("korvel.localhost"));

    ASSERT_EQ(0, ::unlink(path("hosts").c_str()));
    ASSERT_EQ(0, ::mkdir(path("hosts").c_str(), 0700));  // not a file: the step fails
    EXPECT_EQ(ext::kExitFailure, runKorvel({"--check_hosts"}, "nohosts.log"));
    EXPECT_TRUE(logHas("nohosts.log", "Couldn't add hosts entry")) << log("nohosts.log");

    EXPECT_EQ(0, runKorvel({"--storeMachineId"}, "machine.log")) << log("machine.log");
    EXPECT_EQ(0, runKorvel({"--cleanPerUserInstallations"}, "clean.log")) << log("clean.log");
}

TEST_F(ProgramEntry, BadCommandLinesAndMissingModesFail) {
    EXPECT_EQ(ext::kExitFailure, runKorvel({"--enable_oi=maybe"}, "bool.log"));
    EXPECT_TRUE(logHas("bool.log", "couldn't parse options, exception: ")) << log("bool.log");
    EXPECT_TRUE(logHas("bool.log", "args: [\"" + kKorvel + "\",\"--enable_oi=maybe\"]"));
    EXPECT_EQ(ext::kExitFailure, runKorvel({"--delay=soon"}, "delay.log"));
    EXPECT_TRUE(logHas("delay.log", "couldn't parse options")) << log("delay.log");

    // A maintenance step that throws ends its mode with -1: the fax printer's installation where
    // the spooler's configuration is missing, before anything is changed.
    const kvlt::ScopedEnv conf("KORVEL_CUPSD_CONF", path("no-cupsd.conf"));
    const kvlt::ScopedEnv serverBin("CUPS_SERVERBIN", path("serverbin"));
    const kvlt::ScopedEnv dataDir("CUPS_DATADIR", path("data"));
    EXPECT_EQ(ext::kExitFailure, runKorvel({"--install_faxprinter"}, "faxprinter.log"));
    EXPECT_TRUE(
        logHas("faxprinter.log",
               "'installDriver' method throwed exception: OpenServiceW() failed with error 2"))
        << log("faxprinter.log");
    EXPECT_FALSE(logHas("faxprinter.log", "not available in this build"));
}

TEST_F(ProgramEntry, HelpAndVersionPrintAndExit) {
    EXPECT_EQ(0, runKorvel({"--help"}, "help.log"));
    const std::string help = log("help.log");
    EXPECT_NE(std::string::npos, help.find("Tavrin Selvard options")) << help;
    EXPECT_NE(std::string::npos, help.find("--check_oi_enabled"));
    EXPECT_EQ(std::string::npos, help.find("args:"));  // nothing is logged
    EXPECT_EQ(0, runKorvel({"--version"}, "version.log"));
    EXPECT_EQ(std::string("Korvel ") + KORVEL_VERSION_TEXT + "\n", log("version.log"));
}

}  // namespace
