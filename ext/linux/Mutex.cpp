// Named mutexes as flock()ed lock files in the runtime folder of their scope; the kernel drops the
// lock of a process that dies, as Windows abandons the mutex of an ended process.

#include "ext/Mutex.h"

#include <cstring>
#include <string>

#include <unistd.h>

#include "ext/Result.h"
#include "ext/linux/FileLock.h"
#include "ext/linux/RuntimeDir.h"
#include "logging/Log.h"

namespace {

// "Local\" and the name fit a buffer of 520 bytes with its terminator.
constexpr std::size_t kMaxNameBytes = 520 - 1 - 6;

}  // namespace

int ext_mtxclaim(const char* name, int local, int* handle) {
    if (name == nullptr || *name == '\0' || handle == nullptr)
        return ext::kBadArguments;
    const std::string cut(name, strnlen(name, kMaxNameBytes));
    if (cut.find('/') != std::string::npos || cut == "." || cut == "..")
        return ext::kBadArguments;

    std::string dir;
    const int rc = ext::runtimeDir(local != 0, dir);
    if (rc < 0)
        return rc;

    ext::FileLock lock;
    const int locked = lock.tryLock(dir + "/" + cut + ".lock", ext::FileLock::Exclusive);
    if (locked == ext::FileLock::kTaken)
        return ext::kNameTaken;
    if (locked != ext::FileLock::kLocked)
        return locked;
    *handle = lock.release();
    KLOG_TRACE("named mutex {} claimed, handle {}", cut, *handle);
    return ext::kOk;
}

int ext_mtxrelease(int handle) {
    if (handle < 0)
        return ext::kBadArguments;
    KLOG_TRACE("named mutex handle {} released", handle);
    ::close(handle);
    return ext::kOk;
}
