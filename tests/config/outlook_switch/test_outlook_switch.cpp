// The Outlook integration switch and the registration of its components. The registry hives, the
// integration's folder and the install folder lie in a temporary folder; the presence program is
// a script that records its arguments, the integration's processes are copies of sleep, and the
// per-session checks are real "korvel --check_oi_enabled" children.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/OutlookSetup.h"
#include "config/WinOptions.h"
#include "ext/Exception.h"
#include "ext/ProcessHandle.h"
#include "ext/registry/Registry.h"
#include "support/Folders.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "utils/ServiceFilesystem.h"

namespace fs = std::filesystem;
using ext::RegRoot;

namespace {

constexpr const char* kInterfaces = "Software\\Classes\\WOW6432Node\\Interface\\";
constexpr const char* kUcInterface = "{6A222195-F65E-467F-8F77-EB180BD85288}";
constexpr const char* kLyncInterface = "{C413A27F-601E-4261-B9E3-0EB966F4E7D1}";
constexpr const char* kTypeLibEntry =
    "Software\\Classes\\WOW6432Node\\TypeLib\\{B9AA1F11-F480-4054-A84E-B5D9277E40A8}\\1."
    "0\\0\\Win32";
constexpr const char* kImProvider = "SOFTWARE\\Wow6432Node\\IM Providers\\TavrinIMIntegration";

void writeScript(const std::string& path, const std::string& body) {
    kvlt::writeText(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

bool hasValue(RegRoot root, const std::string& key, const std::string& name) {
    return ext::reg_value_exists(root, key, name);
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool running(std::int64_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

class OutlookSwitch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folders.root.path.empty());
        install = folders.root / "install";
        fs::create_directories(install);
        fs::create_directories(folders.root / "run");
        fs::create_directories(folders.root / "config");
    }
    std::string presenceLog() const { return kvlt::readText(install + "/presence.log"); }
    void addPresenceProgram() {
        writeScript(install + "/TavrinOutlookIntegration",
                    "echo \"$@\" >> \"$(dirname \"$0\")/presence.log\"\n");
    }

    // Runs a copy of the program with the test's folders; its exit code.
    int runKorvel(const std::string& arguments, const std::string& systemDir = {}) {
        const std::string program = folders.root / "bin/korvel";
        if (!fs::exists(program)) {
            fs::create_directories(folders.root / "bin");
            fs::copy_file(kvlt::binaryDir() + "/korvel", program);
        }
        const std::string env =
            "XDG_CONFIG_HOME=" + (folders.root / "config") + ";HOME=" + (folders.root / "home") +
            ";KORVEL_SYSTEM_DIR=" + (systemDir.empty() ? folders.root / "system" : systemDir) +
            ";XDG_RUNTIME_DIR=" + (folders.root / "run") + ";PATH=/usr/bin:/bin";
        ExtWinProcess* process = nullptr;
        if (ext_popen(program.c_str(), arguments.c_str(), folders.root.path.c_str(), env.c_str(),
                      &process) < 0)
            return -1;
        ext::ProcessHandle handle(process);
        return handle.wait(60000);
    }

    kvlt::IsolatedFolders folders;
    std::string install;
};

TEST_F(OutlookSwitch, CheckOfOneUser) {
    std::vector<std::string> looked;
    const auto createdAt = [&looked](std::int64_t t) {
        return [&looked, t](const std::string& path) {
            looked.push_back(path);
            return t;
        };
    };
    // Without the maker's folder the integration's folder cannot be made: undecided.
    EXPECT_EQ(kvl::checkOiEnabled(createdAt(1)), std::nullopt);
    fs::create_directories(folders.root / "config/Tavrin");
    EXPECT_EQ(kvl::checkOiEnabled(createdAt(0)), false);  // no settings file
    EXPECT_EQ(kvl::checkOiEnabled(createdAt(kvl::kOiSettingsCutOff)), true);
    EXPECT_EQ(kvl::checkOiEnabled(createdAt(kvl::kOiSettingsCutOff + 1)), false);
    ASSERT_FALSE(looked.empty());
    EXPECT_EQ(looked.back(), folders.root / "config/Tavrin/OutlookIntegration/settings.json");
    // The user's own value beats an old settings file, which is then not looked at.
    looked.clear();
    ASSERT_TRUE(kvl::setUserDword("Software\\OutlookIntegration", "enable", 0));
    EXPECT_EQ(kvl::checkOiEnabled(createdAt(1)), false);
    ASSERT_TRUE(kvl::setUserDword("Software\\OutlookIntegration", "enable", 7));
    EXPECT_EQ(kvl::checkOiEnabled(createdAt(0)), true);
    EXPECT_TRUE(looked.empty());
    // The program's mode answers by its exit code.
    EXPECT_EQ(runKorvel("--check_oi_enabled"), 1);
    ASSERT_TRUE(kvl::setUserDword("Software\\OutlookIntegration", "enable", 0));
    EXPECT_EQ(runKorvel("--check_oi_enabled"), 0);
}

// Every unlocked session asked counts as checked; only an answer of 1 counts as enabled, so a
// check that cannot start or does not end in time counts as not enabled.
TEST_F(OutlookSwitch, EverySessionAskedCountsAndOnlyAnAnswerOfOneEnables) {
    fs::create_directories(folders.root / "config/Tavrin");
    ASSERT_TRUE(kvl::setUserDword("Software\\OutlookIntegration", "enable", 1));
    const std::string program = folders.root / "bin/korvel";
    fs::create_directories(folders.root / "bin");
    fs::copy_file(kvlt::binaryDir() + "/korvel", program);
    std::vector<std::uint64_t> started;
    std::int64_t sleeper = 0;
    const kvl::OiCheckStart start = [&](const kvl::OiSession& session, ExtWinProcess** process) {
        started.push_back(session.id);
        if (session.id == 2) {
            const int rc = ext_popen("/bin/sleep", "30", "/", "", process);
            if (rc == 0)
                sleeper = (*process)->pid;
            return rc;
        }
        if (session.id == 4)
            return -10006;  // could not start
        const std::string env = "XDG_CONFIG_HOME=" + (folders.root / "config") +
                                ";HOME=" + (folders.root / "home") +
                                ";XDG_RUNTIME_DIR=" + (folders.root / "run");
        return ext_popen(program.c_str(), "--check_oi_enabled", "/", env.c_str(), process);
    };
    auto check = [&](const std::vector<kvl::OiSession>& sessions) {
        kvlt::CoutCapture log;
        const std::optional<bool> answer = kvl::anySessionHasOiEnabled(sessions, start);
        const std::string text = log.text();
        const auto line = text.find(" sessions total, ");
        const auto from = text.rfind(' ', line - 1);
        return std::make_pair(answer,
                              line == std::string::npos
                                  ? std::string()
                                  : text.substr(from + 1, text.find('\n', line) - from - 1));
    };
    // One answers 1, one does not answer in time and is killed.
    EXPECT_EQ(check({{1, "alice", false}, {2, "bob", false}}),
              std::make_pair(std::optional<bool>(true),
                             std::string("2 sessions total, 1 have oi enabled")));
    ASSERT_NE(sleeper, 0);
    EXPECT_TRUE(kvlt::eventually([&] { return !running(sleeper); }, 5000));
    // One that cannot start is checked and not enabled; the locked one is not asked.
    EXPECT_EQ(check({{4, "dave", false}, {3, "carol", true}}),
              std::make_pair(std::optional<bool>(false),
                             std::string("1 sessions total, 0 have oi enabled")));
    EXPECT_EQ(started, (std::vector<std::uint64_t>{1, 2, 4}));
    // With no session to ask nothing is decided.
    EXPECT_EQ(
        check({{3, "carol", true}}),
        std::make_pair(std::optional<bool>(), std::string("0 sessions total, 0 have oi enabled")));
    EXPECT_EQ(check({}).first, std::nullopt);
}

TEST_F(OutlookSwitch, RegistrationStateAfterEachStep) {
    addPresenceProgram();
    // Another product's interface is kept as it is.
    const std::string foreign = kInterfaces + std::string(kUcInterface);
    ASSERT_TRUE(ext::reg_set_string(RegRoot::LocalMachine, foreign, "", "Theirs"));
    kvl::registerOutlookIntegrationTypeLib(install);
    EXPECT_EQ(ext::reg_get_string(RegRoot::LocalMachine, foreign, ""), "Theirs");
    EXPECT_FALSE(hasValue(RegRoot::LocalMachine, foreign + "\\TypeLib", ""));
    const std::string lync = kInterfaces + std::string(kLyncInterface);
    EXPECT_EQ(ext::reg_get_string(RegRoot::LocalMachine, lync, ""), "ILyncClient");
    EXPECT_EQ(ext::reg_get_string(RegRoot::LocalMachine, lync + "\\ProxyStubClsid32", ""),
              "{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(ext::reg_get_string(RegRoot::LocalMachine, lync + "\\TypeLib", ""),
              "{B9AA1F11-F480-4054-A84E-B5D9277E40A8}");
    EXPECT_EQ(ext::reg_get_string(RegRoot::LocalMachine, lync + "\\TypeLib", "Version"), "1.0");
    EXPECT_TRUE(kvlt::eventually([&] { return presenceLog() == "--install_admin\n"; }, 10000))
        << presenceLog();

    kvl::registerImProvider();
    EXPECT_EQ(ext::reg_get_string(RegRoot::LocalMachine, kImProvider, "ProcessName"),
              "TavrinOutlookIntegration");
    EXPECT_EQ(ext::reg_get_string(RegRoot::LocalMachine, kImProvider, "GUID"),
              "{8B8B8DF0-1BA4-4D99-8184-C653D9B6B158}");

    // The add-in key goes from the machine's hive; the user's own stays, for the Outlook worker to
    // turn off.
    kvl::registerOutlookAddin(true, install);
    ASSERT_TRUE(
        ext::reg_set_string(RegRoot::LocalMachine, kvl::outlookAddinRegistryKey, "Manifest", "m"));
    kvl::unregisterOutlookAddin();
    EXPECT_FALSE(hasValue(RegRoot::LocalMachine, kvl::outlookAddinRegistryKey, "Manifest"));
    EXPECT_TRUE(hasValue(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "Manifest"));
    EXPECT_EQ(
        ext::reg_get_dword(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "LoadBehavior"), 3u);

    // A type-library entry of this installation in other letter case goes; one elsewhere stays.
    ASSERT_TRUE(ext::reg_set_string(RegRoot::LocalMachine, kTypeLibEntry, "",
                                    upper(install + "/UC.dll/4")));
    kvl::unregisterOutlookIntegrationTypeLib(install);
    EXPECT_FALSE(hasValue(RegRoot::LocalMachine, kTypeLibEntry, ""));
    ASSERT_TRUE(
        ext::reg_set_string(RegRoot::LocalMachine, kTypeLibEntry, "", "/elsewhere/UC.dll/4"));
    kvl::unregisterOutlookIntegrationTypeLib(install);
    EXPECT_EQ(ext::reg_get_string(RegRoot::LocalMachine, kTypeLibEntry, ""), "/elsewhere/UC.dll/4");
    EXPECT_TRUE(kvlt::eventually(
        [&] { return presenceLog() == "--install_admin\n--uninstall_admin\n--uninstall_admin\n"; },
        10000))
        << presenceLog();
    // The interfaces stay.
    EXPECT_TRUE(hasValue(RegRoot::LocalMachine, lync, ""));

    kvl::unregisterImProvider();
    EXPECT_FALSE(hasValue(RegRoot::LocalMachine, kImProvider, "ProcessName"));
    kvl::unregisterImProvider();  // nothing left to remove
}

TEST_F(OutlookSwitch, OnlyProcessesOfTheExactNamesAreKilled) {
    std::vector<ext::ProcessHandle> children;
    for (const char* name : {"TavrinOutlookSync", "tavrinoutlooksync"}) {
        const std::string copy = folders.root / name;
        fs::copy_file("/bin/sleep", copy);
        ExtWinProcess* process = nullptr;
        ASSERT_EQ(ext_popen(copy.c_str(), "30", "/", "", &process), 0);
        children.emplace_back(process);
    }
    kvl::killOutlookIntegrationProcesses();
    EXPECT_EQ(children[0].wait(10000), 128 + SIGKILL);
    EXPECT_TRUE(children[1].isRunning());
}

// A presence program that cannot be started is the exception these operations do not catch:
// what comes after it is not done.
TEST_F(OutlookSwitch, WithoutThePresenceProgramTheStepsAfterItAreNotRun) {
    const std::string lync = kInterfaces + std::string(kLyncInterface);
    EXPECT_THROW(kvl::registerOutlookIntegrationTypeLib(install), ext::Exception);
    EXPECT_TRUE(hasValue(RegRoot::LocalMachine, lync, ""));

    // The removal: the processes, the add-in and the IM provider go before the presence program
    // is started; the type library entry, looked at after it, stays.
    kvl::registerImProvider();
    ASSERT_TRUE(
        ext::reg_set_string(RegRoot::LocalMachine, kvl::outlookAddinRegistryKey, "Manifest", "m"));
    const std::string entry = ServiceFilesystem::installDir() + "/UC.dll/4";
    ASSERT_FALSE(fs::exists(ServiceFilesystem::installDir() + "/TavrinOutlookIntegration"));
    ASSERT_TRUE(ext::reg_set_string(RegRoot::LocalMachine, kTypeLibEntry, "", entry));
    EXPECT_THROW(kvl::removeOutlookIntegrationComponents(), ext::Exception);
    EXPECT_FALSE(hasValue(RegRoot::LocalMachine, kImProvider, "ProcessName"));
    EXPECT_FALSE(hasValue(RegRoot::LocalMachine, kvl::outlookAddinRegistryKey, "Manifest"));
    EXPECT_EQ(ext::reg_get_string(RegRoot::LocalMachine, kTypeLibEntry, ""), entry);

    // Switched on: neither the IM provider nor the user's add-in is registered.
    ASSERT_TRUE(ext::reg_set_dword(RegRoot::LocalMachine, "Software\\Tavrin\\OutlookIntegration",
                                   "Enable", 1));
    EXPECT_THROW(kvl::applyOutlookIntegrationState(), ext::Exception);
    EXPECT_FALSE(hasValue(RegRoot::LocalMachine, kImProvider, "ProcessName"));
    EXPECT_FALSE(hasValue(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "Manifest"));
}

TEST_F(OutlookSwitch, EnableModeWritesTheSwitchAndAppliesIt) {
    const std::string key = "Software\\Tavrin\\OutlookIntegration";
    EXPECT_EQ(kvl::readOutlookIntegrationEnable(), std::nullopt);
    // Without the presence program beside the program the switch is written, the components after
    // its start are not registered.
    ASSERT_EQ(runKorvel("--enable_oi=1"), 0);
    EXPECT_EQ(kvl::readOutlookIntegrationEnable(), true);
    EXPECT_FALSE(hasValue(RegRoot::LocalMachine, kImProvider, "ProcessName"));
    EXPECT_FALSE(hasValue(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "LoadBehavior"));
    writeScript(folders.root / "bin/TavrinOutlookIntegration", "exit 0\n");
    // Without the key: it is made, and the components are registered.
    ext::reg_delete_value(RegRoot::LocalMachine, key, "Enable");
    ASSERT_EQ(runKorvel("--enable_oi=1"), 0);
    EXPECT_EQ(kvl::readOutlookIntegrationEnable(), true);
    EXPECT_TRUE(hasValue(RegRoot::LocalMachine, kImProvider, "ProcessName"));
    EXPECT_TRUE(hasValue(RegRoot::LocalMachine, kInterfaces + std::string(kLyncInterface), ""));
    EXPECT_EQ(
        ext::reg_get_dword(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "LoadBehavior"), 3u);
    ASSERT_EQ(runKorvel("--enable_oi=0"), 0);
    EXPECT_EQ(kvl::readOutlookIntegrationEnable(), false);
    EXPECT_FALSE(hasValue(RegRoot::LocalMachine, kImProvider, "ProcessName"));
    // A machine hive that cannot be written: the switch is not there, and the mode says so.
    kvlt::writeText(folders.root / "file", "");
    EXPECT_NE(runKorvel("--enable_oi=1", folders.root / "file/system"), 0);
    EXPECT_EQ(ext::reg_get_dword(RegRoot::LocalMachine, key, "Enable"), 0u);
}

TEST_F(OutlookSwitch, ElevatedStartWaitsForItsEnd) {
    const std::string record = folders.root / "elevated.txt";
    writeScript(folders.root / "ok", "for a in \"$@\"; do echo \"$a\"; done > '" + record + "'\n");
    writeScript(folders.root / "refused", "exit 126\n");
    writeScript(folders.root / "slow", "sleep 5\n");
    EXPECT_TRUE(kvl::enableOiElevated(true, folders.root / "ok", 10000));
    EXPECT_EQ(kvlt::readText(record),
              fs::read_symlink("/proc/self/exe").string() + "\n--enable_oi=1\n");
    EXPECT_TRUE(kvl::enableOiElevated(false, folders.root / "ok", 10000));
    EXPECT_NE(kvlt::readText(record).find("--enable_oi=0"), std::string::npos);
    EXPECT_FALSE(kvl::enableOiElevated(true, folders.root / "refused", 10000));
    EXPECT_FALSE(kvl::enableOiElevated(true, folders.root / "slow", 300));
    EXPECT_FALSE(kvl::enableOiElevated(true, folders.root / "missing", 10000));
}

}  // namespace
