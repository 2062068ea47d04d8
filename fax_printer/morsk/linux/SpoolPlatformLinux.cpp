#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "fax_printer/morsk/SpoolPlatform.h"

namespace kvl::spool {

namespace {

template <typename Function>
Function globalFunction(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace

const SpoolerFunctions& spooler() {
    static const SpoolerFunctions functions{
        globalFunction<OpenPrinterWFn>("OpenPrinterW"), globalFunction<GetJobWFn>("GetJobW"),
        globalFunction<SetJobWFn>("SetJobW"), globalFunction<ClosePrinterFn>("ClosePrinter")};
    return functions;
}

std::optional<Account> localAccount(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found)
        return std::nullopt;
    return Account{found->pw_uid, found->pw_gid};
}

bool createFolder(const std::string& path) {
    // Every user's fax worker passes through these levels, whatever the host's umask.
    if (::mkdir(path.c_str(), 0755) == 0)
        return ::chmod(path.c_str(), 0755) == 0;
    struct stat info {};
    if (errno != EEXIST || ::lstat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    const mode_t open = S_IWGRP | S_IWOTH | S_ISVTX;
    return (info.st_mode & open) == 0 || ::chmod(path.c_str(), info.st_mode & 07777 & ~open) == 0;
}

namespace {

// Whether the folder is this process's user's and nobody else may write into it.
bool closedToOthers(int folder) {
    struct stat info {};
    if (::fstat(folder, &info) != 0)
        return false;
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

// The folder name inside parentFd opened as the owner's folder: made for the owner when missing
// (*made tells), else opened only when it is a real folder of the owner (EPERM otherwise, with
// *found the owner of what is there, -1 when it is not a folder).
int openOrMake(int parentFd, const std::string& name, const Account& owner, bool* made,
               long long* found) {
    *made = ::mkdirat(parentFd, name.c_str(), 0700) == 0;
    if (!*made && errno != EEXIST)
        return -1;
    const int folder =
        ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        // A link or something other than a folder holds the name.
        if (errno != ELOOP && errno != ENOTDIR)
            return -1;
        struct stat info {};
        *found = ::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
                     ? static_cast<long long>(info.st_uid)
                     : -1;
        errno = EPERM;
        return -1;
    }
    struct stat info {};
    bool usable = ::fstat(folder, &info) == 0;
    if (usable && *made)
        usable = ::fchown(folder, owner.uid, owner.gid) == 0 && ::fchmod(folder, 0700) == 0;
    else if (usable && info.st_uid != owner.uid) {
        *found = static_cast<long long>(info.st_uid);
        usable = false;
        errno = EPERM;
    }
    if (!usable) {
        const int error = errno;
        ::close(folder);
        errno = error;
        return -1;
    }
    return folder;
}

}  // namespace

int openOwnerFolder(const std::string& parent, const std::string& name, const Account& owner,
                    std::string* setAside) {
    const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parentFd < 0)
        return -1;
    int folder = -1;
    if (closedToOthers(parentFd)) {
        bool made = false;
        long long found = -1;
        folder = openOrMake(parentFd, name, owner, &made, &found);
        if (folder < 0 && errno == EPERM) {
            // Nobody else can write into the parent any more: what holds the name now was made
            // before, and goes out of the user's way.
            const std::string aside = ".taken-" + name + "-" + randomAlnumString(8);
            if (::renameat2(parentFd, name.c_str(), parentFd, aside.c_str(), RENAME_NOREPLACE) ==
                0) {
                *setAside =
                    "an entry of uid " + std::to_string(found) + ", moved to '" + aside + "'";
                folder = openOrMake(parentFd, name, owner, &made, &found);
            } else {
                errno = EPERM;
            }
        }
    }
    const int error = errno;
    ::close(parentFd);
    errno = error;
    return folder;
}

bool entryExists(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

int createPrivateFile(int folder, const std::string& name, const Account& owner) {
    const int file =
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0)
        return -1;
    if (::fchown(file, owner.uid, owner.gid) != 0) {
        const int error = errno;
        ::close(file);
        ::unlinkat(folder, name.c_str(), 0);
        errno = error;
        return -1;
    }
    return file;
}

bool writeAll(int file, const std::uint8_t* data, std::size_t size, std::size_t* written) {
    *written = 0;
    while (*written < size) {
        const ssize_t n = ::write(file, data + *written, size - *written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        *written += static_cast<std::size_t>(n);
    }
    return true;
}

bool flushAndClose(int file) {
    bool ok = ::fsync(file) == 0;
    int error = errno;
    if (::close(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    errno = error;
    return ok;
}

bool renameNoReplace(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) != 0)
        return false;
    ::fsync(folder);  // the new name survives a crash, as the content does
    return true;
}

void removeEntry(int folder, const std::string& name) {
    ::unlinkat(folder, name.c_str(), 0);
}

void closeFolder(int folder) {
    if (folder >= 0)
        ::close(folder);
}

std::string randomAlnumString(std::size_t n) {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text;
    while (text.size() < n) {
        unsigned char bytes[32];
        const ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("couldn't read random bytes");
        }
        for (ssize_t i = 0; i < got && text.size() < n; ++i)
            if (bytes[i] < 248)  // 4 x 62: every letter equally likely
                text.push_back(kAlphabet[bytes[i] % 62]);
    }
    return text;
}

std::int64_t steadyClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace kvl::spool
