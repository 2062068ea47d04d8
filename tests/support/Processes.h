#pragma once

// Helpers of the tests that run copies of the program: the processes of one executable file, found
// in /proc, a user's processes as ps shows them, and system users made for a test.

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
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

// A system user made for a test (root only), with a home folder: made in /home, or the given
// folder (made by the test) as the account's home; removed with it, home included. A leftover of
// an earlier run of the same name is removed first.
class TestUser {
  public:
    explicit TestUser(std::string name, const std::string& home = {}) : name(std::move(name)) {
        remove();
        const std::string options = home.empty() ? "-m" : "-M -d '" + home + "'";
        made = std::system(
                   ("useradd " + options + " -s /usr/sbin/nologin " + this->name).c_str()) == 0;
        const passwd* account = made ? ::getpwnam(this->name.c_str()) : nullptr;
        made = account != nullptr;
        uid = made ? static_cast<std::int64_t>(account->pw_uid) : -1;
        gid = made ? static_cast<std::int64_t>(account->pw_gid) : -1;
    }
    ~TestUser() {
        if (made)
            remove();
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
    void remove() const {
        (void)std::system(("userdel -r -f " + name + " >/dev/null 2>&1").c_str());
    }
};

}  // namespace kvlt
