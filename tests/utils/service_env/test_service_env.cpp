#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "ext/registry/Registry.h"
#include "logging/Logger.h"
#include "support/Folders.h"
#include "utils/FsUtils.h"
#include "utils/ServiceEnvironment.h"
#include "utils/ServiceFilesystem.h"

using kvlt::readText;
using kvlt::writeText;

namespace {

std::string selfExe() {
    char exe[4096] = {};
    return ::readlink("/proc/self/exe", exe, sizeof(exe) - 1) > 0 ? exe : "";
}

class ServiceFolders : public ::testing::Test {
  protected:
    kvlt::IsolatedFolders folders;
    // Root is the system side and writes into the machine-wide folder.
    const std::string writable =
        ::geteuid() == 0 ? folders.root / "system" : folders.root / "config/Tavrin/Korvel";

    void age(const std::string& path, std::int64_t seconds) {
        const timespec times[2] = {{std::time(nullptr) - seconds, 0},
                                   {std::time(nullptr) - seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
};

}  // namespace

TEST_F(ServiceFolders, ProgramFoldersFollowTheExecutable) {
    const std::string exe = selfExe();
    const std::string dir = exe.substr(0, exe.rfind('/'));
    EXPECT_EQ(ServiceFilesystem::executablePath(), exe);
    EXPECT_EQ(ServiceFilesystem::baseDir(), dir);
    EXPECT_EQ(ServiceFilesystem::resourcesDir(), dir + "/resources");
    EXPECT_EQ(ServiceFilesystem::scriptsDir(), dir + "/scripts");
    EXPECT_EQ(ServiceFilesystem::installDir(), dir);
}

TEST_F(ServiceFolders, WritableAndCrashDumpFoldersAreCreated) {
    EXPECT_EQ(ServiceFilesystem::writableDir(), writable);
    struct stat st {};
    ASSERT_EQ(::stat(writable.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (::geteuid() != 0) {
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(ServiceFilesystem::crashDumpsDir(), writable + "/crash_dumps");
    EXPECT_EQ(::stat((writable + "/crash_dumps").c_str(), &st), 0);
}

TEST_F(ServiceFolders, UncreatableWritableFolderIsLoggedAndGiven) {
    writeText(folders.root / "blocker", "");
    kvlt::ScopedEnv config("XDG_CONFIG_HOME", folders.root / "blocker/config");
    kvlt::ScopedEnv system("KORVEL_SYSTEM_DIR", folders.root / "blocker/system");
    testing::internal::CaptureStdout();
    const std::string dir = ServiceFilesystem::writableDir();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(dir.find("blocker/"), std::string::npos);
    EXPECT_NE(log.find("Couldn't create writable subdirectory '" + dir + "': "), std::string::npos)
        << log;
}

TEST_F(ServiceFolders, SanitizeRemovesOnlyOldProgramLeftovers) {
    constexpr int kDays = 14;
    constexpr std::int64_t kLifespan = kDays * 86400;
    const std::string dir = ServiceFilesystem::writableDir();
    struct Entry {
        const char* name;
        std::int64_t age;
        bool removed;
    } entries[] = {
        {"kvllog.txt", kLifespan + 100 * 86400, true},
        {"kvllog.txt_old.txt", kLifespan + 2, true},
        {"feedback.ZIP", kLifespan + 2, true},
        {"displog.txt", kLifespan - 2, false},  // younger than the lifespan
        {"kvlsettings.json", 1000 * 86400, false},
        {"kvlsettings.json.backup", 1000 * 86400, false},
        {"kwdsettings.json", 1000 * 86400, false},
        {"kwdsettings.json.backup", 1000 * 86400, false},
        {"dissettings.json", 1000 * 86400, false},
        {"dissettings.json.backup", 1000 * 86400, false},
        {"calls.db", 1000 * 86400, false},  // user data the program does not know
        {"notes", 1000 * 86400, false},
        {".DS_Store", 1000 * 86400, false},
    };
    for (const auto& e : entries) {
        writeText(dir + "/" + e.name, "x");
        age(dir + "/" + e.name, e.age);
    }
    ::mkdir((dir + "/crash_dumps").c_str(), 0700);
    writeText(dir + "/crash_dumps/old.dmp", "x");
    age(dir + "/crash_dumps/old.dmp", 1000 * 86400);
    age(dir + "/crash_dumps", 1000 * 86400);
    ::symlink("kvlsettings.json", (dir + "/link.txt").c_str());
    age(dir + "/link.txt", 1000 * 86400);
    ::mkfifo((dir + "/pipe.txt").c_str(), 0600);
    age(dir + "/pipe.txt", 1000 * 86400);

    kvl::setLogLevel(0);
    testing::internal::CaptureStdout();
    ServiceFilesystem::sanitizeWritableDir(kDays);
    const std::string log = testing::internal::GetCapturedStdout();

    for (const auto& e : entries)
        EXPECT_EQ(kvl::pathExists(dir + "/" + e.name), !e.removed) << e.name;
    for (const char* kept : {"crash_dumps/old.dmp", "link.txt", "pipe.txt"})
        EXPECT_TRUE(kvl::pathExists(dir + "/" + kept)) << kept;
    EXPECT_NE(log.find("sanitizing writable dir"), std::string::npos);
    EXPECT_NE(log.find("checking item 'kvllog.txt'"), std::string::npos);
    EXPECT_NE(log.find("file 'kvllog.txt' is 16 weeks old; removing"), std::string::npos) << log;
    EXPECT_EQ(log.find("checking item '.DS_Store'"), std::string::npos);
}

TEST_F(ServiceFolders, SanitizeThrowsWhenTheFolderCannotBeListed) {
    writeText(folders.root / "blocker", "");
    kvlt::ScopedEnv config("XDG_CONFIG_HOME", folders.root / "blocker/config");
    kvlt::ScopedEnv system("KORVEL_SYSTEM_DIR", folders.root / "blocker/system");
    try {
        ServiceFilesystem::sanitizeWritableDir(14);
        FAIL();
    } catch (const ext::Exception& e) {
        EXPECT_STREQ(e.what(), "ext_enumdir() returned -10");
    }
}

TEST_F(ServiceFolders, PortFileIsReplacedWhole) {
    ServiceEnvironment::openPortConfig("websocket:8888;lotus:9901;oiwss:8888");
    ServiceEnvironment::openPortConfig("websocket:8889;lotus:9911;oiwss:8889");
    EXPECT_EQ(readText(writable + "/kvlcfg.txt"), "websocket:8889;lotus:9911;oiwss:8889\n");
    EXPECT_EQ(kvl::listFiles(writable), std::vector<std::string>{writable + "/kvlcfg.txt"});
}

TEST_F(ServiceFolders, PortFileFailureIsLoggedOnly) {
    writeText(folders.root / "blocker", "");
    kvlt::ScopedEnv config("XDG_CONFIG_HOME", folders.root / "blocker/config");
    kvlt::ScopedEnv system("KORVEL_SYSTEM_DIR", folders.root / "blocker/system");
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(ServiceEnvironment::openPortConfig("websocket:1;lotus:2;oiwss:1"));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("kvlcfg: websocket:1;lotus:2;oiwss:1"), std::string::npos);
    EXPECT_NE(log.find("Couldn't open port config file '"), std::string::npos) << log;
}

TEST_F(ServiceFolders, FirstLaunchIsTrueOncePerBuild) {
    const auto runChild = [] {
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(ServiceEnvironment::isFirstLaunch() ? 1 : 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(runChild(), 1);
    EXPECT_EQ(runChild(), 0);
    const auto stamp = kvl::getUserDword("Software\\Korvel", "exeTimestamp");
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(*stamp, static_cast<std::uint32_t>(kvl::fileWriteTime(selfExe()) & 0xFFFFFFFF));

    // A changed executable time makes the next start a first launch; one process keeps its answer.
    kvl::setUserDword("Software\\Korvel", "exeTimestamp", 1);
    EXPECT_TRUE(ServiceEnvironment::isFirstLaunch());
    kvl::setUserDword("Software\\Korvel", "exeTimestamp", 1);
    EXPECT_TRUE(ServiceEnvironment::isFirstLaunch());
}

TEST_F(ServiceFolders, IntegrationVersionsFromTheProviderFile) {
    EXPECT_EQ(ServiceEnvironment::integrationVersions(), nlohmann::json("{}"));
    const std::string tsp = folders.root / "opt/Tavrin/TavrinTSP";
    std::filesystem::create_directories(tsp);
    writeText(tsp + "/tavrintsp.tsp", "");
    writeText(tsp + "/tavrintsp.tsp.version", "2.5.700.3");
    EXPECT_EQ(ServiceEnvironment::integrationVersions(),
              nlohmann::json(R"({"TalvexIU":"2.5.700","tapidriver":"2.5.700"})"));
}
