#pragma once

// Helpers of the tests that run copies of the program: the processes of one executable file, found
// in /proc, a user's processes as ps shows them, and system users made for a test.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ext/proc/Process.h"
#include "support/Command.h"

namespace kvlt {

// The pids of the processes of the executable file whose arguments (after the program) are exactly
// arguments (any arguments when matchAny), of the user uid only when it is not negative.
inline std::vector<std::int64_t> pidsOf(const std::string& executable, const std::string& arguments,
                                        bool matchAny = false, std::int64_t uid = -1) {
    namespace fs = std::filesystem;
    std::vector<std::int64_t> pids;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        if (error || exe != executable)
            continue;
        struct stat info {};
        if (uid >= 0 && (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid))
            continue;
        try {
            const std::string line = processCommandLine(std::stoll(name));
            const std::size_t blank = line.find(' ');
            const std::string args = blank == std::string::npos ? "" : line.substr(blank + 1);
            if (matchAny || args == arguments)
                pids.push_back(std::stoll(name));
        } catch (const std::exception&) {
            // Ended meanwhile.
        }
    }
    return pids;
}

// The processes of a user as "user args" lines (blanks squeezed).
inline std::string psOf(const std::string& user) {
    return commandOutput("ps -o user:32,args --no-headers -u " + user + " 2>/dev/null | tr -s ' '");
}

// Runs useradd or userdel (a shell command) and gives its exit status. Tests that run side by side
// make and remove users at the same time: a tool that found the account files locked by another
// for longer than it waits itself fails with status 1 (/etc/passwd) or 10 (/etc/group), and is run
// again.
inline int runAccountTool(const std::string& command) {
    int code = -1;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int status = std::system(command.c_str());
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code != 1 && code != 10)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return code;
}

// A system user made for a test (root only), with a home folder: made in /home, or the given
// folder (made by the test) as the account's home; removed with it, home included. `options` are
// useradd's others (the login shell, a system account's -r). A leftover of
// an earlier run of the same name is removed first. Each test program has names of its own, but
// the copies of one program in other builds on the machine (or a second ctest run of the same
// build) have the same names: the user is held under a machine-wide lock of its name while it
// exists, so that a second run waits instead of removing the first one's user and home from under
// its peers.
class TestUser {
  public:
    explicit TestUser(std::string name, const std::string& home = {},
                      const std::string& options = "-s /usr/sbin/nologin")
        : name(std::move(name)) {
        hold();
        remove();
        const std::string homeOptions = home.empty() ? "-m" : "-M -d '" + home + "'";
        made = runAccountTool("useradd " + homeOptions + " " + options + " " + this->name) == 0;
        const passwd* account = made ? ::getpwnam(this->name.c_str()) : nullptr;
        made = account != nullptr;
        uid = made ? static_cast<std::int64_t>(account->pw_uid) : -1;
        gid = made ? static_cast<std::int64_t>(account->pw_gid) : -1;
    }
    ~TestUser() {
        if (made)
            remove();
        if (lock_ >= 0)
            ::close(lock_);
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    // The argument vector that runs the command as the user, without supplementary groups.
    std::vector<std::string> as(const std::vector<std::string>& command) const {
        std::vector<std::string> argv{"setpriv", "--reuid=" + name, "--regid=" + name,
                                      "--clear-groups"};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }

    const std::string name;
    bool made = false;
    std::int64_t uid = -1;
    std::int64_t gid = -1;

  private:
    // Waits for the name's lock; after ten minutes (a run that hangs) the user is made all the
    // same. The lock lives in the machine's /run/lock: each test entry has a /tmp of its own, and a
    // lock there would keep apart nothing but the entry's own users.
    void hold() {
        std::error_code ignored;
        std::filesystem::create_directories("/run/lock", ignored);
        const std::string path = "/run/lock/kvlt_user_" + name + ".lock";
        lock_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_ < 0)
            return;
        for (int attempt = 0; attempt < 6000 && ::flock(lock_, LOCK_EX | LOCK_NB) != 0; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    void remove() const { (void)runAccountTool("userdel -r -f " + name + " >/dev/null 2>&1"); }

    int lock_ = -1;
};

}  // namespace kvlt
