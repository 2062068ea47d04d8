// The modes that install and remove the system service (a systemd unit and the system trust store
// in folders of the test, the unit checked by systemd-analyze), the un-elevated start that never
// runs as root, and the proxy exceptions, which a second run leaves unchanged.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ext/proc/ExitStatus.h"
#include "support/Command.h"
#include "support/Processes.h"
#include "support/TestPaths.h"
#include "support/WssTestSupport.h"

namespace fs = std::filesystem;
using kvlt::Process;

namespace {

constexpr const char* kProgramName = "korvel-modes";

class ServiceModes : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        for (const char* sub : {"bin", "system", "sysrun", "run", "config", "home", "units"})
            fs::create_directories(dir.file(sub));
        program = dir.file("bin") + "/" + kProgramName;
        fs::copy_file(kvlt::binaryDir() + "/korvel", program);
    }

    // Runs the program with the arguments to its end; its exit status and output in name.out.
    int run(const std::vector<std::string>& arguments, const std::string& name) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Process process(argv, dir.file(name + ".out"),
                        {{"KORVEL_SYSTEM_DIR", dir.file("system")},
                         {"KORVEL_SYSTEM_RUNTIME_DIR", dir.file("sysrun")},
                         {"XDG_RUNTIME_DIR", dir.file("run")},
                         {"XDG_CONFIG_HOME", dir.file("config")},
                         {"HOME", dir.file("home")},
                         {"KORVEL_HOSTS_FILE", dir.file("hosts")},
                         {"KORVEL_UNIT_DIR", dir.file("units")},
                         {"KORVEL_UDEV_RULES_DIR", dir.file("udev")},
                         {"XDG_DATA_DIRS", dir.file("share")},
                         {"XDG_CONFIG_DIRS", dir.file("xdg")},
                         // The installation trusts the endpoint's authority in the system store:
                         // a store of the test's own, never the machine's.
                         {"KORVEL_SYSTEM_TRUST_DIR", dir.file("trust")}});
        return process.wait();
    }
    std::string output(const std::string& name) const {
        return kvlt::readText(dir.file(name + ".out"));
    }
    bool outputHas(const std::string& name, const std::string& text) const {
        return output(name).find(text) != std::string::npos;
    }

    kvlt::TempDir dir{"kvl_wss_test_"};
    std::string program;
};

TEST_F(ServiceModes, InstalledUnitPassesSystemdAnalyzeAndRemovalDeletesIt) {
    const std::string unit = dir.file("units/TavrinSelvard.service");
    const std::string updateUnit = dir.file("units/TavrinSelvardUpdate.service");
    const std::string updateTimer = dir.file("units/TavrinSelvardUpdate.timer");
    ASSERT_EQ(0, run({"--installsvc"}, "install")) << output("install");
    ASSERT_TRUE(fs::exists(unit)) << output("install");
    // The daily update comes with the service; its installer must outlive the update run.
    EXPECT_NE(kvlt::readText(updateUnit)
                  .find("ExecStart=\"" + program +
                        "\" --update\nTimeoutStartSec=infinity\n"
                        "KillMode=process\n"),
              std::string::npos);
    EXPECT_NE(kvlt::readText(updateTimer).find("OnCalendar=daily\n"), std::string::npos);
    EXPECT_TRUE(outputHas("install", "removing service 'Tavrin Selvard'"));
    EXPECT_TRUE(outputHas("install", "service has been installed successfully"));
    // The headsets' udev rule comes with the service.
    EXPECT_TRUE(fs::exists(dir.file("udev/70-korvel-headsets.rules"))) << output("install");
    // So do the URL scheme handlers.
    EXPECT_TRUE(fs::exists(dir.file("share/applications/korvel-tavrin.desktop")));
    EXPECT_NE(kvlt::readText(dir.file("xdg/mimeapps.list"))
                  .find("x-scheme-handler/qlark=korvel-qlark.desktop;"),
              std::string::npos);
    const std::string text = kvlt::readText(unit);
    EXPECT_NE(text.find("ExecStart=\"" + program + "\" --hostsvc\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Restart=on-failure\nRestartSec=10\n"), std::string::npos) << text;
    EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
        ADD_FAILURE() << "systemd-analyze is missing: run scripts/setup";
    } else {
        // Anything it prints is a complaint about the unit.
        const std::string verdict =
            kvlt::commandOutput("systemd-analyze verify '" + unit + "' '" + updateUnit + "' '" +
                                updateTimer + "' 2>&1; echo status=$?");
        if (verdict.find("Failed to initialize manager") != std::string::npos ||
            verdict.find("Failed to connect to bus") != std::string::npos) {
            GTEST_SKIP() << "systemd-analyze cannot run in this container: " << verdict;
        }
        EXPECT_EQ(verdict, "status=0\n");
    }

    // A second installation replaces the first.
    EXPECT_EQ(0, run({"--installsvc"}, "reinstall")) << output("reinstall");
    EXPECT_TRUE(outputHas("reinstall", "service has been deleted successfully"));
    EXPECT_TRUE(fs::exists(unit));

    // The removal runs the Outlook integration's presence program beside the program.
    const std::string presence = dir.file("bin") + "/TavrinOutlookIntegration";
    std::ofstream(presence) << "#!/bin/sh\necho \"$@\" >> \"$0.log\"\n";
    ::chmod(presence.c_str(), 0755);
    EXPECT_EQ(0, run({"--removesvc"}, "remove")) << output("remove");
    EXPECT_TRUE(kvlt::eventually(
        [&] { return kvlt::readText(presence + ".log") == "--uninstall_admin\n"; }, 10000))
        << kvlt::readText(presence + ".log");
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::exists(updateUnit));
    EXPECT_FALSE(fs::exists(updateTimer));
    EXPECT_TRUE(outputHas("remove", "service has been deleted successfully"));
    EXPECT_TRUE(outputHas("remove", "unregistering Outlook Integration components"));
    EXPECT_FALSE(fs::exists(dir.file("share/applications/korvel-tavrin.desktop")));
    // Nothing left to remove: the mode fails and says so.
    EXPECT_EQ(ext::kExitFailure, run({"--removesvc"}, "again"));
    EXPECT_TRUE(outputHas("again", "OpenServiceW() failed with error")) << output("again");
}

// The package carries no presence program: once the Outlook switch is set, its steps fail, and
// the service and the URL scheme handlers are installed and removed all the same.
TEST_F(ServiceModes, WithoutThePresenceProgramTheServiceIsInstalledAndRemoved) {
    const std::string unit = dir.file("units/TavrinSelvard.service");
    const std::string handler = dir.file("share/applications/korvel-tavrin.desktop");
    const std::string mimeapps = dir.file("xdg/mimeapps.list");
    ASSERT_FALSE(fs::exists(dir.file("bin/TavrinOutlookIntegration")));
    for (const char* state : {"--enable_oi=1", "--enable_oi=0"}) {
        SCOPED_TRACE(state);
        // The switch is written although its components cannot be.
        ASSERT_EQ(0, run({state}, "enable")) << output("enable");
        EXPECT_TRUE(outputHas("enable", "'enable' method throwed exception: ")) << output("enable");

        ASSERT_EQ(0, run({"--installsvc"}, "install")) << output("install");
        EXPECT_TRUE(
            outputHas("install", "'applyOutlookIntegrationState' method throwed exception: "))
            << output("install");
        EXPECT_TRUE(outputHas("install", "service has been installed successfully"));
        EXPECT_TRUE(fs::exists(unit));
        EXPECT_TRUE(fs::exists(handler));
        EXPECT_NE(kvlt::readText(mimeapps).find("x-scheme-handler/tel=korvel-tavrin.desktop;"),
                  std::string::npos)
            << kvlt::readText(mimeapps);

        ASSERT_EQ(0, run({"--removesvc"}, "remove")) << output("remove");
        EXPECT_TRUE(
            outputHas("remove", "'removeOutlookIntegrationComponents' method throwed exception: "))
            << output("remove");
        EXPECT_FALSE(fs::exists(unit));
        EXPECT_FALSE(fs::exists(handler));
        EXPECT_EQ(kvlt::readText(mimeapps).find("korvel-"), std::string::npos)
            << kvlt::readText(mimeapps);
    }
}

TEST_F(ServiceModes, UnelevatedStartNeverRunsTheInstanceAsRoot) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the refusal concerns root";
    EXPECT_EQ(0, run({"--unelevate"}, "unelevate"));
    const std::string log = kvlt::readText(dir.file("system/unellog.txt"));
    EXPECT_NE(log.find("launching unelevated instance of korvel"), std::string::npos) << log;
    EXPECT_NE(
        log.find("couldn't launch '" + program + "': a per-session instance never runs as root"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("WinUnelevateService END"), std::string::npos);
    EXPECT_TRUE(kvlt::pidsOf(program, "", true).empty());
}

TEST_F(ServiceModes, ProxyExceptionsTwiceChangeNothing) {
    kvlt::commandOutput("printf '127.0.0.1\\tlocalhost\\n' > '" + dir.file("hosts") + "'");
    ASSERT_EQ(0, run({"--proxyex"}, "first")) << output("first");
    EXPECT_TRUE(outputHas("first", "added host 'korvel.localhost' to proxy exceptions"))
        << output("first");
    EXPECT_TRUE(outputHas("first", "added 'korvel.localhost' to hosts file"));
    const std::string hosts = kvlt::readText(dir.file("hosts"));
    EXPECT_NE(hosts.find("127.0.0.1\t\tkorvel.localhost"), std::string::npos) << hosts;
    const std::string registry = dir.file("config/Tavrin/registry.json");
    const std::string store = kvlt::readText(registry);
    EXPECT_NE(store.find("korvel.localhost"), std::string::npos) << store;

    ASSERT_EQ(0, run({"--proxyex"}, "second")) << output("second");
    EXPECT_TRUE(outputHas("second", "host 'korvel.localhost' is already among proxy exceptions"))
        << output("second");
    EXPECT_TRUE(
        outputHas("second", "there is already an entry for 'korvel.localhost' in hosts file"));
    EXPECT_EQ(kvlt::readText(dir.file("hosts")), hosts);
    EXPECT_EQ(kvlt::readText(registry), store);
}

}  // namespace
