#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ext/Clock.h"
#include "ext/Mutex.h"
#include "ext/linux/FileLock.h"
#include "ext/linux/RuntimeDir.h"
#include "support/Folders.h"
#include "support/PeerProcess.h"
#include "support/Poll.h"
#include "support/Processes.h"
#include "support/TestPaths.h"
#include "utils/NamedMutex.h"
#include "utils/SingleInstanceGuard.h"

namespace {

const std::string kName = kvl::instanceName("dispatcher");

// A child process whose standard output is read through a pipe; killed by its pid at the end.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        pid = kvlt::spawn(argv, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = fds[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        killHard();
        if (out >= 0)
            ::close(out);
    }

    // The first line of output, or "" when none came within 30 s.
    std::string line() {
        std::string text;
        char c;
        while (text.empty() || text.back() != '\n') {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kvlt::scaledMs(30000))) <= 0 ||
                ::read(out, &c, 1) != 1)
                return "";
            text += c;
        }
        text.pop_back();
        return text;
    }

    // SIGKILL and reap: the kernel has closed every descriptor of the child when this returns.
    void killHard() {
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }

    pid_t pid = -1;

  private:
    int out = -1;
};

std::vector<std::string> holder(const char* kind, const std::string& name) {
    return {kvlt::binaryDir() + "/tests/ext/named_mutex/kvlt_mutex_holder", kind, name};
}

class NamedMutexTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(userDir.c_str(), 0700), 0);
        ::setenv("XDG_RUNTIME_DIR", userDir.c_str(), 1);
        ::setenv("KORVEL_SYSTEM_RUNTIME_DIR", systemDir.c_str(), 1);
    }
    void TearDown() override { kvl::SingleInstanceGuard::releaseAll(); }

    std::string localLockFile(const std::string& name) const {
        return userDir + "/korvel/" + name + ".lock";
    }

    kvlt::TempDir temp{"kvlt_mutex_"};
    const std::string root = temp.path;
    const std::string userDir = root + "/user";
    const std::string systemDir = root + "/system";
};

TEST_F(NamedMutexTest, RuntimeFoldersAreCreatedWithTheirModes) {
    std::string dir;
    ASSERT_EQ(ext::runtimeDir(true, dir), 0);
    EXPECT_EQ(dir, userDir + "/korvel");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ASSERT_EQ(ext::runtimeDir(false, dir), 0);
    EXPECT_EQ(dir, systemDir);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(NamedMutexTest, UnsafeRuntimeFoldersAreRefused) {
    std::string dir;
    ASSERT_EQ(::mkdir((userDir + "/korvel").c_str(), 0755), 0);  // open to others
    ::chmod((userDir + "/korvel").c_str(), 0755);
    EXPECT_EQ(ext::runtimeDir(true, dir), -10);

    ASSERT_EQ(::symlink(userDir.c_str(), systemDir.c_str()), 0);
    EXPECT_EQ(ext::runtimeDir(false, dir), -10);
}

// Without a runtime folder of the session a user's processes keep their names in a private folder
// that the first of them made, all of them the same one even when they start at once; another
// account's folder at the name once used is never looked at, and a folder the record names that
// is no longer the user's alone is replaced by a new one.
TEST_F(NamedMutexTest, WithoutASessionFolderTheUsersProcessesShareAPrivateOne) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "running as a test user needs root";
    kvlt::TestUser user("kvlt_rtdir_1");
    kvlt::TestUser other("kvlt_rtdir_2");
    ASSERT_TRUE(user.made && other.made);
    const uid_t uid = static_cast<uid_t>(user.uid);
    std::error_code ignored;
    std::filesystem::remove_all("/run/user/" + std::to_string(uid), ignored);
    const std::string home = root + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), uid, static_cast<gid_t>(user.gid)), 0);
    // The other account's folder at the name the program once used.
    const std::string once = "/tmp/korvel-" + std::to_string(uid);
    std::filesystem::remove_all(once, ignored);
    ASSERT_EQ(::mkdir(once.c_str(), 0777), 0);
    ASSERT_EQ(::chown(once.c_str(), static_cast<uid_t>(other.uid), 0), 0);

    // Each child's folder, in a file of its own.
    const auto runtimeDirsOf = [&](int count) {
        const bool ran = kvlt::runInChildren(count, [&](int i) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(user.gid)) != 0 ||
                ::setuid(uid) != 0)
                return false;
            ::unsetenv("XDG_RUNTIME_DIR");
            ::unsetenv("XDG_CONFIG_HOME");
            ::setenv("HOME", home.c_str(), 1);
            std::string dir;
            if (ext::runtimeDir(true, dir) != 0)
                return false;
            kvlt::writeText(home + "/" + std::to_string(i) + ".dir", dir);
            return true;
        });
        EXPECT_TRUE(ran);
        std::set<std::string> dirs;
        for (int i = 0; i < count; ++i)
            dirs.insert(kvlt::readFile(home + "/" + std::to_string(i) + ".dir"));
        return dirs;
    };
    const auto expectPrivate = [&](const std::string& dir) {
        struct stat st {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_NE(dir, once);
    };

    const std::set<std::string> first = runtimeDirsOf(8);
    ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(first);
    const std::string dir = *first.begin();
    expectPrivate(dir);
    EXPECT_EQ(runtimeDirsOf(1), first);

    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::set<std::string> later = runtimeDirsOf(2);
    ASSERT_EQ(later.size(), 1u) << ::testing::PrintToString(later);
    EXPECT_NE(*later.begin(), dir);
    expectPrivate(*later.begin());
    EXPECT_TRUE(kvlt::entryNames(once).empty());
    for (const std::string& made : {dir, *later.begin(), once})
        std::filesystem::remove_all(made, ignored);
}

TEST_F(NamedMutexTest, ClaimResults) {
    struct Case {
        const char* name;
        int expected;
    };
    const std::string tooLong(300, 'n');  // longer than a file name may be
    const Case cases[] = {
        {nullptr, -1}, {"", -1}, {"a/b", -1}, {".", -1}, {"..", -1}, {tooLong.c_str(), -10},
    };
    for (const Case& c : cases) {
        int handle = -1;
        EXPECT_EQ(ext_mtxclaim(c.name, 1, &handle), c.expected) << (c.name ? c.name : "null");
    }
    EXPECT_EQ(ext_mtxclaim("x", 1, nullptr), -1);
    EXPECT_EQ(ext_mtxrelease(-1), -1);

    int first = -1;
    int second = -1;
    ASSERT_EQ(ext_mtxclaim("claim", 1, &first), 0);
    EXPECT_EQ(ext_mtxclaim("claim", 1, &second), ext::kNameTaken);
    EXPECT_EQ(ext_mtxclaim("claim", 0, &second), 0);  // the other scope is another name
    EXPECT_EQ(ext_mtxrelease(second), 0);
    EXPECT_EQ(ext_mtxrelease(first), 0);
    ASSERT_EQ(ext_mtxclaim("claim", 1, &first), 0);
    EXPECT_EQ(ext_mtxrelease(first), 0);
}

TEST_F(NamedMutexTest, GuardHoldsANameOnceUntilReleaseAll) {
    EXPECT_EQ(kName, "com.tavrin.desktop-integration.dispatcher");
    EXPECT_TRUE(kvl::SingleInstanceGuard::acquire(kName));
    EXPECT_FALSE(kvl::SingleInstanceGuard::acquire(kName));
    EXPECT_TRUE(kvl::SingleInstanceGuard::acquire(kvl::instanceName("watchdog")));
    kvl::SingleInstanceGuard::releaseAll();
    EXPECT_TRUE(kvl::SingleInstanceGuard::acquire(kName));
    EXPECT_TRUE(kvl::SingleInstanceGuard::acquire(kvl::instanceName("watchdog")));
}

TEST_F(NamedMutexTest, GuardCountsAnUnusableFolderAsHeld) {
    const std::string notAFolder = root + "/file";
    ASSERT_EQ(std::system(("touch '" + notAFolder + "'").c_str()), 0);
    ::setenv("XDG_RUNTIME_DIR", notAFolder.c_str(), 1);
    EXPECT_TRUE(kvl::SingleInstanceGuard::acquire(kName));
    EXPECT_TRUE(kvl::SingleInstanceGuard::acquire(kName));  // nothing to claim, so never taken
}

TEST_F(NamedMutexTest, NamedMutexObjects) {
    kvl::NamedMutex first(kvl::kSdkMutexName, false);
    auto second = std::make_unique<kvl::NamedMutex>(kvl::kSdkMutexName, false);
    kvl::NamedMutex local(kvl::kSdkMutexName, true);
    EXPECT_TRUE(first.tryLock());
    EXPECT_TRUE(first.tryLock());
    EXPECT_FALSE(second->tryLock());
    EXPECT_TRUE(local.tryLock());  // "Local" and "Global" are separate names
    first.unlock();
    first.unlock();
    EXPECT_TRUE(second->tryLock());
    EXPECT_FALSE(first.tryLock());
    second.reset();
    EXPECT_TRUE(first.tryLock());
}

TEST_F(NamedMutexTest, NamedMutexUnusableFolderIsNotHeld) {
    ::setenv("KORVEL_SYSTEM_RUNTIME_DIR", (root + "/missing/parent").c_str(), 1);
    kvl::NamedMutex mutex(kvl::kSdkMutexName, false);
    EXPECT_FALSE(mutex.tryLock());
}

TEST_F(NamedMutexTest, OtherProcessHoldsUntilKilled) {
    Child child(holder("guard", kName));
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.line(), "held");
    EXPECT_FALSE(kvl::SingleInstanceGuard::acquire(kName));
    child.killHard();  // SIGKILL: no clean-up code of the child runs
    EXPECT_TRUE(kvl::SingleInstanceGuard::acquire(kName));

    Child late(holder("guard", kName));
    EXPECT_EQ(late.line(), "taken");
}

TEST_F(NamedMutexTest, OnlyOneOfManyProcessesGetsTheName) {
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<Child>> children;
        for (int i = 0; i < 6; ++i)
            children.push_back(std::make_unique<Child>(holder("guard", kName)));
        int held = 0;
        Child* owner = nullptr;
        for (auto& child : children) {
            const std::string answer = child->line();
            ASSERT_TRUE(answer == "held" || answer == "taken") << answer;
            if (answer == "held") {
                ++held;
                owner = child.get();
            }
        }
        ASSERT_EQ(held, 1);
        owner->killHard();
        Child next(holder("guard", kName));
        EXPECT_EQ(next.line(), "held");
    }
}

TEST_F(NamedMutexTest, GlobalNameAcrossProcesses) {
    Child child(holder("global", kvl::kSdkMutexName));
    ASSERT_EQ(child.line(), "held");
    kvl::NamedMutex mutex(kvl::kSdkMutexName, false);
    EXPECT_FALSE(mutex.tryLock());
    child.killHard();
    EXPECT_TRUE(mutex.tryLock());
}

TEST_F(NamedMutexTest, FlockCommandHoldingTheLockFileTakesTheName) {
    std::string dir;
    ASSERT_EQ(ext::runtimeDir(true, dir), 0);
    const std::string file = localLockFile(kName);
    // The shell locks the file on descriptor 9 with util-linux flock and becomes sleep, so the
    // lock lives exactly as long as that one process.
    Child locker(
        {"sh", "-c", "exec 9<>\"$0\" && flock -x 9 && echo locked && exec sleep 600", file});
    ASSERT_EQ(locker.line(), "locked");
    EXPECT_FALSE(kvl::SingleInstanceGuard::acquire(kName));
    locker.killHard();
    EXPECT_TRUE(kvl::SingleInstanceGuard::acquire(kName));

    // And the other way round: flock -n finds the name held by the guard.
    Child probe({"sh", "-c", "flock -n \"$0\" true && echo free || echo busy", file});
    EXPECT_EQ(probe.line(), "busy");
}

}  // namespace
