#include "ext/linux/FileLock.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "ext/Result.h"
#include "logging/Log.h"

namespace ext {

namespace {

// Read access is enough for flock, and lets other users lock a file that they cannot write. An
// existing file is opened without O_CREAT: in a sticky world-writable folder the kernel refuses
// O_CREAT on another user's file (fs.protected_regular).
int openLockFile(const std::string& path) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
    for (;;) {
        int file = ::open(path.c_str(), flags);
        if (file >= 0 || errno != ENOENT)
            return file;
        file = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
        if (file >= 0 || errno != EEXIST)
            return file;
    }
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        unlock();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    unlock();
}

int FileLock::tryLock(const std::string& path, Kind kind) {
    return acquire(path, kind, false);
}

int FileLock::lock(const std::string& path, Kind kind) {
    return acquire(path, kind, true);
}

int FileLock::acquire(const std::string& path, Kind kind, bool wait) {
    if (path.empty() || fd >= 0)
        return kBadArguments;
    const int file = openLockFile(path);
    if (file < 0) {
        KLOG_DEBUG("open({}) for locking failed: {}", path, std::strerror(errno));
        return kSystemCallFailed;
    }
    const int operation = (kind == Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    int rc;
    do {
        rc = ::flock(file, operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(file);
        if (error == EWOULDBLOCK)
            return kTaken;
        KLOG_DEBUG("flock({}) failed: {}", path, std::strerror(error));
        return kSystemCallFailed;
    }
    fd = file;
    return kLocked;
}

void FileLock::unlock() noexcept {
    if (fd >= 0)
        ::close(std::exchange(fd, -1));  // closing the only descriptor releases the lock
}

int FileLock::release() noexcept {
    return std::exchange(fd, -1);
}

}  // namespace ext
