// The platform functions: proxy-bypass list, instance sender, program starts through argument
// vectors (fake xdg-open, pkexec and desktop applications record what they were given), folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "ext/Exception.h"
#include "ext/proc/Session.h"
#include "ext/registry/RegistryStore.h"
#include "platform/InstanceSender.h"
#include "platform/Platform.h"
#include "platform/PlatformApi.h"
#include "platform/ProxyOverride.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/LoginSession.h"
#include "support/Poll.h"
#include "support/TestShell.h"
#include "utils/ServiceFilesystem.h"

namespace {

// The content of a file once a writer has finished it (it ends with "END\n").
std::string awaitFile(const std::string& path) {
    std::string text;
    const auto finished = [&] {
        text = kvlt::readFile(path);
        return text.size() >= 4 && text.compare(text.size() - 4, 4, "END\n") == 0;
    };
    return kvlt::eventually(finished) ? text.substr(0, text.size() - 4) : text;
}

class MemoryStore : public platform::ProxyOverrideStore {
  public:
    bool available() override { return available_; }
    std::optional<std::string> read() override { return list; }
    bool write(const std::string& text) override {
        ++writes;
        if (failWrites)
            return false;
        list = text;
        return true;
    }
    bool available_ = true;
    bool failWrites = false;
    std::optional<std::string> list = std::string();
    int writes = 0;
};

TEST(ProxyOverride, WholeEntries) {
    struct Case {
        std::optional<std::string> before;
        int result;
        std::optional<std::string> after;
    } cases[] = {
        {std::string("a.example;b.example"), 0,
         std::string("a.example;b.example;korvel.localhost;")},
        {std::string(""), 0, std::string("korvel.localhost;")},
        {std::string("a.example;"), 0, std::string("a.example;korvel.localhost;")},
        {std::string("x;korvel.localhost"), 1, std::string("x;korvel.localhost")},
        {std::string(" Korvel.Localhost ;y"), 1, std::string(" Korvel.Localhost ;y")},
        {std::string("*.korvel.localhost.example"), 0,
         std::string("*.korvel.localhost.example;korvel.localhost;")},
        {std::nullopt, -1, std::nullopt},  // unreadable: nothing is overwritten
    };
    for (const auto& c : cases) {
        MemoryStore store;
        store.list = c.before;
        EXPECT_EQ(c.result, platform::addProxyOverride(store, "korvel.localhost"))
            << c.before.value_or("<unreadable>");
        EXPECT_EQ(c.after, store.list) << c.before.value_or("<unreadable>");
    }
    MemoryStore closed;
    closed.available_ = false;
    EXPECT_EQ(-2, platform::addProxyOverride(closed, "korvel.localhost"));
    MemoryStore failing;
    failing.failWrites = true;
    EXPECT_EQ(-3, platform::addProxyOverride(failing, "korvel.localhost"));
    EXPECT_EQ(-1, platform::addProxyOverride(failing, ""));
}

TEST(ProxyOverride, InTheUsersRegistry) {
    kvlt::ShellDir dir;
    setenv("XDG_CONFIG_HOME", dir.path("config").c_str(), 1);
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    ext::RegistryStore registry = ext::RegistryStore::forRoot(ext::RegRoot::CurrentUser);
    ext::RegValue value = ext::RegValue::ofString("a.example;b.example");
    value.type = ext::RegType::ExpandString;
    ASSERT_EQ(ext::regerr::kSuccess, registry.setValue(key, "ProxyOverride", value));

    EXPECT_EQ(0, kvl_platform_add_proxy_override("korvel.localhost"));
    EXPECT_EQ(1, kvl_platform_add_proxy_override("korvel.localhost"));
    EXPECT_EQ(-1, kvl_platform_add_proxy_override(""));
    ext::RegValue stored;
    ASSERT_EQ(ext::regerr::kSuccess,
              registry.getValue(key, "ProxyOverride", ext::kRegAnyType, &stored));
    EXPECT_EQ("a.example;b.example;korvel.localhost;", stored.text);
    EXPECT_EQ(ext::RegType::ExpandString, stored.type);  // the list keeps its type

    // A store put in its place (tests, other settings back ends) replaces the registry.
    auto store = std::make_shared<MemoryStore>();
    platform::setProxyOverrideStore(store);
    EXPECT_EQ(0, kvl_platform_add_proxy_override("other.localhost"));
    EXPECT_EQ("other.localhost;", store->list);
    platform::setProxyOverrideStore(nullptr);
    unsetenv("XDG_CONFIG_HOME");
}

TEST(SendToInstance, ThroughTheInstalledSender) {
    EXPECT_EQ(-1, kvl_platform_send_to_instance(""));
    EXPECT_EQ(-1, kvl_platform_send_to_instance(nullptr));
    EXPECT_EQ(-10, kvl_platform_send_to_instance("{\"message\":\"M_CMDARGS\"}"));  // no pipe yet
    std::string pipe, sent;
    platform::setInstancePipeSender(
        [&](const std::string& name, const std::string& text, std::string&) {
            pipe = name;
            sent = text;
            return true;
        });
    EXPECT_EQ(0, kvl_platform_send_to_instance("{\"message\":\"M_CMDARGS\"}"));
    EXPECT_EQ(platform::kInstancePipeName, pipe);
    EXPECT_EQ("{\"message\":\"M_CMDARGS\"}", sent);
    platform::setInstancePipeSender([](const std::string&, const std::string&, std::string& error) {
        error = "no instance listens";
        return false;
    });
    EXPECT_EQ(-10, kvl_platform_send_to_instance("x"));
    platform::setInstancePipeSender(nullptr);
}

// Fake programs in a folder put first in PATH; each writes its arguments, one a line.
class FakePrograms : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.root().empty());
        folder_ = dir_.root().string();
        path_ = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (folder_ + ":" + path_).c_str(), 1);
        setenv("KORVEL_PROGRAM_FILES", (folder_ + "/opt").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", path_.c_str(), 1);
        unsetenv("KORVEL_PROGRAM_FILES");
    }
    // A fake program at path writing to out.
    void fake(const std::string& path, const std::string& out) {
        system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >" << out
                            << "\necho END >>" << out << "\n";
        chmod(path.c_str(), 0755);
    }
    kvlt::ShellDir dir_;
    std::string folder_, path_;
};

TEST_F(FakePrograms, RunProgramPassesTheTargetAsOneArgument) {
    fake(folder_ + "/xdg-open", folder_ + "/open.txt");
    const std::string target = "/tmp/a file; $(touch " + folder_ + "/pwned) `id`";
    EXPECT_EQ(0, kvl_platform_run_program(target.c_str()));
    EXPECT_EQ(target + "\n", awaitFile(folder_ + "/open.txt"));
    EXPECT_NE(0, access((folder_ + "/pwned").c_str(), F_OK));
    EXPECT_EQ(-1, kvl_platform_run_program(""));
    EXPECT_EQ(-1, kvl_platform_run_program(nullptr));
}

TEST_F(FakePrograms, OpenUrlPicksTheApplicationAndFallsBack) {
    fake(folder_ + "/opt/q-lark/q-lark", folder_ + "/qlark.txt");
    fake(folder_ + "/xdg-open", folder_ + "/open.txt");
    EXPECT_EQ(0, kvl_platform_open_url("https://x.example/q-lark?a=1&b=2"));
    EXPECT_EQ("https://x.example/q-lark?a=1&b=2\n", awaitFile(folder_ + "/qlark.txt"));
    // Palvane is not installed here: the desktop's handler opens the link.
    EXPECT_EQ(0, kvl_platform_open_url("https://x.example/palvane"));
    EXPECT_EQ("https://x.example/palvane\n", awaitFile(folder_ + "/open.txt"));
    fake(folder_ + "/opt/Tavrin Palvane/Tavrin Palvane", folder_ + "/palvane.txt");
    EXPECT_EQ(0, kvl_platform_open_url("tel:+4930123"));
    EXPECT_EQ("tel:+4930123\n", awaitFile(folder_ + "/palvane.txt"));
    EXPECT_EQ(-1, kvl_platform_open_url(""));
}

TEST_F(FakePrograms, RunElevatedGoesThroughPkexec) {
    fake(folder_ + "/pkexec", folder_ + "/pkexec.txt");
    EXPECT_TRUE(kvl_platform_run_elevated("/opt/korvel/korvel", "--forceUpdate 'a b'"));
    EXPECT_EQ("/opt/korvel/korvel\n--forceUpdate\na b\n", awaitFile(folder_ + "/pkexec.txt"));
    EXPECT_FALSE(kvl_platform_run_elevated("", ""));
    EXPECT_FALSE(kvl_platform_run_elevated("/x", "'unterminated"));
}

TEST(PlatformFolders, WritableDirAndFacade) {
    kvlt::ShellDir dir;
    ASSERT_FALSE(dir.root().empty());
    const char* folder = dir.root().c_str();
    const std::string system = dir.path("system");
    const std::string config = dir.path("config");
    setenv("KORVEL_SYSTEM_DIR", system.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Root runs on the system side (session 0), anyone else in a user session.
    const std::string expected = geteuid() == 0 ? system : config + "/Tavrin/Korvel";
    char buffer[1024];
    ASSERT_EQ(0, kvl_platform_writable_dir(buffer, sizeof buffer));
    EXPECT_EQ(expected, buffer);
    struct stat info {};
    ASSERT_EQ(0, stat(expected.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(0, kvl_platform_writable_dir(buffer, sizeof buffer));  // existing is fine
    EXPECT_EQ(-1, kvl_platform_writable_dir(nullptr, 10));
    EXPECT_EQ(-1, kvl_platform_writable_dir(buffer, 0));
    EXPECT_EQ(-2, kvl_platform_writable_dir(buffer, 4));

    EXPECT_EQ(expected, platform::writableDir());
    EXPECT_EQ(expected + "/crash_dumps", platform::crashDumpsDir());
    EXPECT_EQ(0, access((expected + "/crash_dumps").c_str(), F_OK));
    const std::string exe = platform::executablePath();
    EXPECT_EQ(exe.substr(0, exe.rfind('/')), platform::baseDir());
    EXPECT_EQ(platform::baseDir(), platform::cachedBaseDir());
    EXPECT_EQ(platform::baseDir() + "/resources", platform::resourcesDir());
    const std::string base = platform::baseDir();
    EXPECT_EQ(base.substr(0, base.rfind('/')) + "/updates", platform::updatesDir());

    FILE* stream = nullptr;
    EXPECT_EQ(0, kvl_platform_fopen(exe.c_str(), &stream));
    ASSERT_NE(nullptr, stream);
    fclose(stream);
    EXPECT_EQ(-10, kvl_platform_fopen("/nonexistent/file", &stream));
    EXPECT_EQ(-1, kvl_platform_fopen(nullptr, &stream));
    EXPECT_TRUE(kvl_platform_mkdir(folder));
    EXPECT_FALSE(kvl_platform_mkdir("/nonexistent/a/b"));
    unsetenv("KORVEL_SYSTEM_DIR");
    unsetenv("XDG_CONFIG_HOME");
}

// sudo in a terminal of a desktop places a root process in the user's login session; such a
// process is still the system side, and both ways to the writable folder give the machine-wide one
// (its logs and settings beside its crash dumps).
TEST(PlatformFolders, ARootProcessInALoginSessionUsesTheMachineWideFolderBothWays) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a root process is the case";
    kvlt::ShellDir dir;
    const std::string system = dir.path("system");
    const kvlt::ScopedEnv systemDir("KORVEL_SYSTEM_DIR", system);
    const kvlt::ScopedEnv configDir("XDG_CONFIG_HOME", dir.path("config"));
    constexpr unsigned kUid = 61000;
    const kvlt::LoginSession session(kUid, "session-kvlt" + std::to_string(getpid()) + ".scope");
    if (!session.error().empty())
        GTEST_SKIP() << "no login session can be made here: " << session.error();

    int report[2];
    ASSERT_EQ(0, pipe(report));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string error;
        std::string lines;
        if (!session.enter(error)) {
            lines = "skip " + error + "\n";
        } else {
            char buffer[1024] = "";
            const int rc = kvl_platform_writable_dir(buffer, sizeof buffer);
            lines = "session " + std::to_string(ext::session_of_pid(getpid())) + "\n" +
                    "platform " + (rc == 0 ? std::string(buffer) : std::to_string(rc)) + "\n" +
                    "folders " + ServiceFilesystem::writableDir() + "\n" + "dumps " +
                    ServiceFilesystem::crashDumpsDir() + "\n";
        }
        const bool written =
            write(report[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
        _exit(written ? 0 : 1);
    }
    close(report[1]);
    std::string lines;
    char buffer[4096];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        lines.append(buffer, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (lines.rfind("skip ", 0) == 0)
        GTEST_SKIP() << "no login session can be made here: " << lines;
    // The fake holds: sd-login places the root process in the user's session.
    EXPECT_EQ(lines, "session " + std::to_string(kUid - 999) + "\nplatform " + system +
                         "\nfolders " + system + "\ndumps " + system + "/crash_dumps\n");
}

TEST(PlatformContacts, NotOfferedHere) {
    nlohmann::json contacts = nlohmann::json::array();
    try {
        kvl_platform_get_contacts(contacts);
    } catch (const ext::Exception& e) {
        EXPECT_STREQ("platform api returned error code -5", e.what());
    }
    EXPECT_TRUE(contacts.empty());
    EXPECT_THROW(kvl_platform_show_contact("123"), ext::Exception);
}

}  // namespace

namespace {

TEST(PlatformVersions, FromVersionSideFiles) {
    kvlt::ShellDir dir;
    setenv("KORVEL_PROGRAM_FILES", dir.root().c_str(), 1);
    const std::string driver = dir.path("Tavrin/TavrinTSP/tavrintsp.tsp");
    char buffer[1024];
    EXPECT_EQ(0, kvl_platform_get_versions(buffer));
    EXPECT_STREQ("{}", buffer);  // not installed
    EXPECT_TRUE(platform::integrationVersions().empty());

    ASSERT_EQ(0, system(("mkdir -p " + dir.path("Tavrin/TavrinTSP")).c_str()));
    std::ofstream(driver) << "driver";
    std::ofstream(driver + ".version") << "0.0.0.0\n";
    EXPECT_EQ(0, kvl_platform_get_versions(buffer));
    EXPECT_STREQ("{}", buffer);  // all parts 0 count as absent

    std::ofstream(driver + ".version") << "1.2.300.4\n";
    EXPECT_EQ(0, kvl_platform_get_versions(buffer));
    EXPECT_STREQ("{\"TalvexIU\":\"1.2.300\",\"tapidriver\":\"1.2.300\"}", buffer);
    EXPECT_EQ("1.2.300", platform::integrationVersions().value("tapidriver", ""));
    const KvlFileVersionParts parts = kvl_platform_file_version_parts(driver.c_str());
    EXPECT_EQ(1, parts.major);
    EXPECT_EQ(2, parts.minor);
    EXPECT_EQ(300, parts.build);

    EXPECT_EQ(0, kvl_platform_file_version(buffer, driver.c_str()));
    EXPECT_STREQ("1.2.300", buffer);
    EXPECT_EQ("1.2.300", platform::fileVersion(driver));
    EXPECT_EQ("0.0.0", platform::fileVersion(dir.path("none")));
    EXPECT_EQ(-1, kvl_platform_file_version(nullptr, driver.c_str()));
    unsetenv("KORVEL_PROGRAM_FILES");
}

}  // namespace
