#include "ext/linux/RuntimeDir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ext/Result.h"
#include "logging/Log.h"

namespace ext {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string systemRuntimeDir() {
    const std::string overridden = environment("KORVEL_SYSTEM_RUNTIME_DIR");
    return overridden.empty() ? std::string("/run/tavrin") : overridden;
}

bool ownedDirectory(const std::string& path, uid_t owner) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner;
}

// Creates the folder when missing and checks it: a directory (not a link) owned by this user or
// by root, and with privateToUser not reachable by anyone else.
int ensureDirectory(const std::string& path, mode_t mode, bool privateToUser) {
    if (::mkdir(path.c_str(), mode) == 0) {
        if (::chmod(path.c_str(), mode) != 0) {  // mkdir applies the umask
            KLOG_DEBUG("chmod({}) failed: {}", path, std::strerror(errno));
            return kSystemCallFailed;
        }
    } else if (errno != EEXIST) {
        KLOG_DEBUG("mkdir({}) failed: {}", path, std::strerror(errno));
        return kSystemCallFailed;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        KLOG_DEBUG("runtime folder {} is not a directory", path);
        return kSystemCallFailed;
    }
    const uid_t self = ::geteuid();
    if (privateToUser ? (st.st_uid != self || (st.st_mode & 077) != 0)
                      : (st.st_uid != self && st.st_uid != 0)) {
        KLOG_DEBUG("runtime folder {} is not safe to use (owner {}, mode {:o})", path, st.st_uid,
                   st.st_mode & 07777);
        return kSystemCallFailed;
    }
    return kOk;
}

}  // namespace

int runtimeDir(bool perUser, std::string& dir) {
    const std::string system = systemRuntimeDir();
    if (!perUser) {
        const int rc = ensureDirectory(system, 01777, false);
        if (rc == kOk)
            dir = system;
        return rc;
    }

    std::string path;
    const uid_t uid = ::geteuid();
    const std::string xdg = environment("XDG_RUNTIME_DIR");
    if (!xdg.empty()) {
        path = xdg + "/korvel";
    } else if (uid == 0) {
        const int rc = ensureDirectory(system, 01777, false);
        if (rc != kOk)
            return rc;
        path = system + "/session0";
    } else if (ownedDirectory(fmt::format("/run/user/{}", uid), uid)) {
        path = fmt::format("/run/user/{}/korvel", uid);
    } else {
        path = fmt::format("/tmp/korvel-{}", uid);
    }
    const int rc = ensureDirectory(path, 0700, true);
    if (rc == kOk)
        dir = path;
    return rc;
}

}  // namespace ext
