#include "ext/file/FileContent.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ext/Exception.h"
#include "ext/linux/PosixDirs.h"
#include "logging/Log.h"

namespace ext {

namespace {

bool writeAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileIdentity identityOf(const struct stat& info) {
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::int64_t>(info.st_size);
    identity.modifiedNs = nanoseconds(info.st_mtim);
    return identity;
}

// The failure of write_file_atomic, with errno set to the system error for the caller.
[[noreturn]] void throwWriteError(int err, int code = -10) {
    Exception error("write_file_atomic() returned {}", code);
    errno = err;
    throw error;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path, std::size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[8192];
    bool ok = true;
    while (text.size() < maxBytes) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, maxBytes - text.size()));
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            KLOG_DEBUG("couldn't read '{}', error {}", path, errno);
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return text;
}

FileIdentity write_file_atomic(const std::string& path, std::string_view text, int fileMode,
                               FileModeRule rule, FileLinkRule links) {
    return write_file_atomic(
        path, [&text](int fd) { return writeAll(fd, text); }, fileMode, rule, links);
}

FileIdentity write_file_atomic(const std::string& path,
                               const std::function<bool(int fd)>& writeContent, int fileMode,
                               FileModeRule rule, FileLinkRule links) {
    if (path.empty())
        throwWriteError(EINVAL, -1);
    std::string target = path;
    char resolved[PATH_MAX];
    if (links == FileLinkRule::ReplaceTarget && ::realpath(path.c_str(), resolved))
        target = resolved;
    // What is replaced is a file or a link, never a device or a folder (a link to /dev/null
    // stays a link); only a file hands on its mode.
    struct stat existing {};
    const bool exists = ::lstat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
        KLOG_DEBUG("'{}' is not a file to replace", target);
        throwWriteError(EINVAL);
    }
    const bool keep = rule == FileModeRule::KeepExisting && exists && S_ISREG(existing.st_mode);
    const mode_t mode = keep ? existing.st_mode & 07777 : static_cast<mode_t>(fileMode & 07777);
    // A temporary name of its own, so that two writers never mix their texts.
    std::string temporary = target + ".XXXXXX.tmp";
    const int fd = ::mkostemps(temporary.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        KLOG_DEBUG("couldn't create a temporary file beside '{}', error {}", target, err);
        throwWriteError(err);
    }
    int err = 0;
    struct stat written {};
    errno = 0;
    if (::fchmod(fd, mode) != 0 || !writeContent(fd) || ::fsync(fd) != 0 ||
        ::fstat(fd, &written) != 0)
        err = errno ? errno : EIO;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(temporary.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temporary.c_str());
        KLOG_DEBUG("couldn't write '{}', error {}", target, err);
        throwWriteError(err);
    }
    // The rename reaches the disk with the folder.
    const int folder =
        ::open(linux_detail::parentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return identityOf(written);
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return identityOf(info);
}

}  // namespace ext
