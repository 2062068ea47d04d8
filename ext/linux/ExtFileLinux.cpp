// File functions of the platform layer over POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ext/Result.h"
#include "ext/file/ExtFile.h"
#include "logging/Log.h"

namespace {

// Reads the target of /proc/self/exe whatever its length; empty with errno set on failure.
std::string readSelfExe() {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

bool isRunningExecutable(const char* path) {
    struct stat self {};
    struct stat other {};
    return ::stat("/proc/self/exe", &self) == 0 && ::stat(path, &other) == 0 &&
           self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

}  // namespace

int ext_fopen(const char* path, int mode, ExtFileHandle* out) {
    if (!path || !*path || !out)
        return ext::kBadArguments;
    *out = kExtInvalidFile;
    int flags = 0;
    switch (mode) {
        case kExtFileRead:
            flags = O_RDONLY;
            break;
        case kExtFileWrite:
            flags = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case kExtFileAppend:
            flags = O_WRONLY | O_CREAT | O_APPEND;
            break;
        default:
            KLOG_DEBUG("open('{}', mode {}) refused: unknown mode", path, mode);
            return ext::kSystemCallFailed;
    }
    const int fd = ::open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        KLOG_DEBUG("open('{}', {:#x}, 0666) failed with error {}", path, flags, errno);
        return ext::kSystemCallFailed;
    }
    *out = fd;
    return ext::kOk;
}

int ext_fclose(ExtFileHandle handle) {
    if (handle < 0)
        return ext::kBadArguments;
    if (::close(handle) != 0) {
        KLOG_DEBUG("close({}) failed with error {}", handle, errno);
        return ext::kSystemCallFailed;
    }
    return ext::kOk;
}

int ext_fwrite(ExtFileHandle handle, const char* text) {
    if (handle < 0 || !text)
        return ext::kBadArguments;
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(handle, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            KLOG_DEBUG("write({}, {} bytes) failed with error {}", handle, left, errno);
            return ext::kSystemCallFailed;
        }
        text += n;
        left -= static_cast<std::size_t>(n);
    }
    return ext::kOk;
}

std::int64_t ext_filetime_to_local(const std::int64_t* fileTime) {
    if (!fileTime)
        return ext::kBadArguments;
    const std::time_t t = static_cast<std::time_t>(*fileTime);
    std::tm local{};
    if (!::localtime_r(&t, &local))
        return ext::kSystemCallFailed;
    local.tm_isdst = -1;
    const std::time_t back = std::mktime(&local);
    if (back < 0)
        return ext::kSystemCallFailed;
    return static_cast<std::int64_t>(back);
}

int ext_diskspace(const char* path, ExtDiskSpace* out) {
    if (!path || !*path || !out)
        return ext::kBadArguments;
    *out = ExtDiskSpace();
    struct statvfs fs {};
    if (::statvfs(path, &fs) != 0) {
        KLOG_DEBUG("statvfs('{}') failed with error {}", path, errno);
        return ext::kSystemCallFailed;
    }
    const std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    out->total = static_cast<std::uint64_t>(fs.f_blocks) * unit;
    out->free = static_cast<std::uint64_t>(fs.f_bfree) * unit;
    return 0;
}

int ext_filestat(const char* path, ExtFileStat* out, int ignoreLinks) {
    if (!path || !*path || !out || ignoreLinks < 0)
        return ext::kBadArguments;
    struct statx sx {};
    const int flags = ignoreLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(AT_FDCWD, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        KLOG_DEBUG("statx('{}') failed with error {}", path, errno);
        return ext::kSystemCallFailed;
    }
    const auto toLocal = [](std::int64_t seconds) { return ext_filetime_to_local(&seconds); };
    ExtFileStat st;
    st.modified = toLocal(sx.stx_mtime.tv_sec);
    st.accessed = toLocal(sx.stx_atime.tv_sec);
    st.created = toLocal((sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec);
    st.readOnly = (sx.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? 1 : 0;
    if (S_ISLNK(sx.stx_mode)) {
        st.kind = kExtKindSymlink;
    } else if (S_ISDIR(sx.stx_mode)) {
        st.kind = kExtKindDirectory;
    } else if (S_ISREG(sx.stx_mode)) {
        st.kind = kExtKindFile;
        st.size = static_cast<std::int64_t>(sx.stx_size);
    } else {
        st.kind = kExtKindOther;
        st.size = static_cast<std::int64_t>(sx.stx_size);
    }
    *out = st;
    return ext::kOk;
}

int ext_fileversion(const char* path, ExtFileVersion* out) {
    if (!path || !*path || !out)
        return ext::kBadArguments;
    *out = ExtFileVersion{};
    if (isRunningExecutable(path)) {
        out->major = KORVEL_VERSION_MAJOR;
        out->minor = KORVEL_VERSION_MINOR;
        out->build = KORVEL_VERSION_PATCH;
        return ext::kOk;
    }
    const std::string sideFile = std::string(path) + ".version";
    std::FILE* f = std::fopen(sideFile.c_str(), "re");
    if (!f) {
        KLOG_DEBUG("couldn't get file version info size, rcode {}", errno);
        return ext::kSystemCallFailed;
    }
    char line[128] = {};
    const bool read = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    unsigned major = 0, minor = 0, build = 0;
    int used = 0;
    // Three or four numbers of at most 16 bits each, nothing else on the line.
    if (!read || std::sscanf(line, " %5u.%5u.%5u%n", &major, &minor, &build, &used) != 3 ||
        major > 0xFFFF || minor > 0xFFFF || build > 0xFFFF) {
        KLOG_DEBUG("couldn't query file version value, rcode {}", EINVAL);
        return ext::kSystemCallFailed;
    }
    out->major = static_cast<std::int32_t>(major);
    out->minor = static_cast<std::int32_t>(minor);
    out->build = static_cast<std::int32_t>(build);
    return ext::kOk;
}

int ext_enumdir(const char* path, ExtDirCallback callback, void* user) {
    if (!path || !*path || !callback)
        return ext::kBadArguments;
    DIR* dir = ::opendir(path);
    if (!dir) {
        KLOG_DEBUG("opendir('{}') failed with error {}", path, errno);
        return ext::kSystemCallFailed;
    }
    int last = 0;
    int rc = ext::kOk;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) {
                KLOG_DEBUG("readdir('{}') failed with error {}", path, errno);
                rc = ext::kSystemCallFailed;
            }
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        last = callback(path, entry->d_name, user);
        if (last != 0)
            break;
    }
    ::closedir(dir);
    if (last < 0)
        return ext::kCallbackFailed;
    return rc;
}

int ext_modulepath(char* buf, int* size) {
    if (!size || *size < 0)
        return ext::kBadArguments;
    const std::string exe = readSelfExe();
    if (exe.empty()) {
        KLOG_DEBUG("readlink('/proc/self/exe') failed with error {}", errno);
        return ext::kSystemCallFailed;
    }
    const int needed = static_cast<int>(exe.size() + 1);
    if (!buf || *size < needed) {
        if (buf && *size > 0)
            buf[0] = '\0';
        *size = needed;
        return ext::kBufferTooSmall;
    }
    std::memcpy(buf, exe.c_str(), exe.size() + 1);
    *size = needed;
    return needed;
}
