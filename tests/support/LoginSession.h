#pragma once

// A logind login session as sd-login sees it, for a test's child process that runs as root: in a
// mount namespace of its own, /run/systemd says that systemd and logind run, and the process moves
// into the cgroup "user.slice/user-<uid>.slice/<scope>" of the cgroup2 hierarchy, which is how
// sd-login tells a process's session and the session's owner. So a root process can be placed in
// a user's desktop session, as sudo in a terminal of that desktop places it.
//
//     kvlt::LoginSession session(61000, "session-kvlt1.scope");   // in the test, as root
//     if (fork() == 0) { session.enter(error); ... _exit(0); }       // the child joins it
//
// The cgroup is shared with the machine: the object makes the folders that are missing and removes
// those it made when it goes (once its processes have ended).

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvlt {

// Where the cgroup2 hierarchy is mounted; empty when it is not.
inline std::string cgroup2Root() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE OPTIONS
        const auto separator = line.find(" - ");
        if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields(line.substr(0, separator));
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && root == "/")
            return point;
    }
    return {};
}

class LoginSession {
  public:
    // The session of uid with the scope's name (such as "session-kvlt1.scope"); error() tells why
    // it cannot be made (not root, no cgroup2 hierarchy).
    LoginSession(unsigned uid, const std::string& scope) {
        std::string folder = cgroup2Root();
        if (folder.empty()) {
            error_ = "no cgroup2 hierarchy is mounted";
            return;
        }
        for (const std::string& part :
             {std::string("user.slice"), "user-" + std::to_string(uid) + ".slice", scope}) {
            folder += "/" + part;
            if (::mkdir(folder.c_str(), 0755) == 0) {
                made_.push_back(folder);
            } else if (errno != EEXIST) {
                error_ = "making " + folder + ": " + std::strerror(errno);
                return;
            }
        }
        cgroup_ = folder;
    }
    ~LoginSession() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            ::rmdir(it->c_str());
    }
    LoginSession(const LoginSession&) = delete;
    LoginSession& operator=(const LoginSession&) = delete;

    const std::string& error() const { return error_; }

    // Puts the calling process (a child of the test) into the session for the rest of its life.
    // False, with the reason, when that cannot be done.
    bool enter(std::string& error) const {
        const auto fail = [&](const std::string& what) {
            error = what + ": " + std::strerror(errno);
            return false;
        };
        if (cgroup_.empty()) {
            error = error_;
            return false;
        }
        if (::unshare(CLONE_NEWNS) != 0)
            return fail("unshare");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail("making the mounts private");
        ::mkdir("/run/systemd", 0755);
        if (::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0)
            return fail("mounting /run/systemd");
        if (::mkdir("/run/systemd/system", 0755) != 0 || ::mkdir("/run/systemd/seats", 0755) != 0)
            return fail("making the folders of /run/systemd");
        const int procs = ::open((cgroup_ + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        if (procs < 0)
            return fail("opening " + cgroup_ + "/cgroup.procs");
        const std::string pid = std::to_string(::getpid());
        const bool moved =
            ::write(procs, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        ::close(procs);
        return moved || fail("moving into " + cgroup_);
    }

  private:
    std::string cgroup_;
    std::vector<std::string> made_;
    std::string error_;
};

}  // namespace kvlt
