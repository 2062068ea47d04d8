#include "ext/linux/RuntimeDir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ext/Result.h"
#include "ext/linux/FileLock.h"
#include "ext/linux/PosixDirs.h"
#include "ext/shell/KnownFolder.h"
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

// Why the folder may not be used: "" for a directory (not a link) owned by this user (or, with
// rootMayOwn, by root) whose mode grants others none of the bits in closedBits.
std::string unsafeBecause(const std::string& path, bool rootMayOwn, mode_t closedBits) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "not a directory";
    const uid_t self = ::geteuid();
    if ((st.st_uid != self && !(rootMayOwn && st.st_uid == 0)) || (st.st_mode & closedBits) != 0)
        return fmt::format("owner {}, mode {:o}", st.st_uid, st.st_mode & 07777);
    return {};
}

// A folder that only this user may use.
std::string unsafeForUser(const std::string& path) {
    return unsafeBecause(path, false, 077);
}

// Creates the folder when missing and checks it (unsafeBecause); one that somebody else made
// first is never used.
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
    const std::string why = privateToUser ? unsafeForUser(path) : unsafeBecause(path, true, 0);
    if (!why.empty()) {
        KLOG_WARN("runtime folder {} is not safe to use ({})", path, why);
        return kSystemCallFailed;
    }
    return kOk;
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    std::string text = name;
    for (char& c : text)
        if (c == '/')
            c = '_';
    return text;
}

std::string temporaryBase() {
    const std::string tmp = environment("TMPDIR");
    return !tmp.empty() && tmp.front() == '/' ? tmp : std::string("/tmp");
}

// The user's runtime folder where the session has none: a folder of a random name in the
// temporary folder, made by this user with mode 0700, and found again through a link in the
// user's own writable folder (only the user can write there; one link per machine, as a home may
// be shared between machines). Nobody else can make or hold it: a name in the shared temporary
// folder that another account made is never looked at, and a folder the link names that is no
// longer this user's private one is replaced by a new one.
int privateFallbackDir(std::string& dir) {
    const std::string config = known_folder_path(ExtKnownFolder::RoamingAppData);
    if (config.empty()) {
        KLOG_WARN("no runtime folder: neither XDG_RUNTIME_DIR nor a home folder is known");
        return kSystemCallFailed;
    }
    const std::string own = config + "/Tavrin/Korvel";
    if (!linux_detail::makeDirs(own, 0700)) {
        KLOG_WARN("couldn't create '{}' for the runtime folder: {}", own, std::strerror(errno));
        return kSystemCallFailed;
    }
    // Others may read the user's writable folder, but never write into it.
    if (const std::string why = unsafeBecause(own, false, 022); !why.empty()) {
        KLOG_WARN("'{}' is not the user's own folder ({}): no runtime folder", own, why);
        return kSystemCallFailed;
    }
    const std::string link = own + "/runtime-" + hostName();
    // One process of the user decides at a time, so that all of them agree on the folder.
    FileLock lock;
    if (lock.lock(link + ".lock") != FileLock::kLocked)
        return kSystemCallFailed;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        if (unsafeForUser(target).empty()) {
            dir = target;
            return kOk;
        }
        KLOG_INFO("runtime folder '{}' is gone or no longer private: making a new one", target);
    }
    std::string made = fmt::format("{}/korvel-{}-XXXXXX", temporaryBase(), ::geteuid());
    if (!::mkdtemp(made.data())) {
        KLOG_WARN("couldn't create a runtime folder in '{}': {}", temporaryBase(),
                  std::strerror(errno));
        return kSystemCallFailed;
    }
    const std::string fresh = link + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(made.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link.c_str()) != 0) {
        KLOG_WARN("couldn't record the runtime folder in '{}': {}", link, std::strerror(errno));
        ::unlink(fresh.c_str());
        ::rmdir(made.c_str());
        return kSystemCallFailed;
    }
    KLOG_INFO("runtime folder '{}' (recorded in '{}')", made, link);
    dir = made;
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
        return privateFallbackDir(dir);
    }
    const int rc = ensureDirectory(path, 0700, true);
    if (rc == kOk)
        dir = path;
    return rc;
}

}  // namespace ext
