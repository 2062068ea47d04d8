#include "utils/FsUtils.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "ext/Exception.h"
#include "ext/Result.h"
#include "ext/file/ExtFile.h"
#include "ext/file/FileContent.h"
#include "logging/Log.h"
#include "logging/Strings.h"

namespace kvl {

FileStat fileStat(const std::string& path) {
    ExtFileStat st;
    EXT_CHECK(ext_filestat, ext_filestat(path.c_str(), &st, 0));
    FileStat result;
    result.kind =
        (st.kind >= FileStat::File && st.kind <= FileStat::Symlink) ? st.kind : FileStat::Other;
    result.size = st.size;
    result.readOnly = st.readOnly != 0;
    result.modified = st.modified;
    result.created = st.created;
    result.accessed = st.accessed;
    return result;
}

std::int64_t fileWriteTime(const std::string& path) {
    try {
        return fileStat(path).modified;
    } catch (const std::exception&) {
        return 0;
    }
}

std::int64_t fileCreationTime(const std::string& path) {
    try {
        return fileStat(path).created;
    } catch (const std::exception&) {
        return 0;
    }
}

std::int64_t fileSize(const std::string& path) {
    try {
        return fileStat(path).size;
    } catch (const std::exception&) {
        return -1;
    }
}

std::string fileExtension(const std::string& path) {
    const auto dot = path.find_last_of('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

bool pathExists(const std::string& path) {
    if (path.empty())
        return false;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    return !ec && std::filesystem::exists(status);
}

std::vector<std::string> listFiles(const std::string& folder) {
    std::vector<std::string> paths;
    if (!pathExists(folder))
        return paths;
    struct Listing {
        std::vector<std::string>* paths;
    } listing{&paths};
    const int rc = ext_enumdir(
        folder.c_str(),
        [](const char* dir, const char* name, void* user) {
            try {
                static_cast<Listing*>(user)->paths->push_back(kvl::joinPath(dir, name));
                return 0;
            } catch (...) {
                return -1;
            }
        },
        &listing);
    if (rc < 0)
        KLOG_ERROR("Failed to get files files in directory {}. Error: {}", folder,
                   ext::Exception("ext_enumdir() returned {}", rc).what());
    return paths;
}

std::int64_t directorySize(const std::string& folder) {
    std::int64_t total = 0;
    for (const auto& path : listFiles(folder)) {
        const std::int64_t size = fileSize(path);
        if (size > 0)
            total += size;
    }
    return total;
}

bool removePath(const std::string& path) {
    try {
        return ext_remove(path) != 0;
    } catch (const std::exception&) {
        return false;
    }
}

void removeFilesContaining(const std::string& folder, const std::string& text) {
    const std::string wanted = kvl::toLower(text);
    for (const auto& path : listFiles(folder))
        if (kvl::toLower(fileName(path)).find(wanted) != std::string::npos)
            removePath(path);
}

bool copyFile(const std::string& source, const std::string& destination) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) {
        KLOG_WARN("couldn't copy '{}' to '{}': the source cannot be opened, error {}", source,
                  destination, errno);
        if (in >= 0)
            ::close(in);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        KLOG_WARN("couldn't copy '{}' to '{}': the source is not a readable file", source,
                  destination);
        return false;
    }
    // The kernel copies: large files (installers, dumps) never pass through our memory.
    const auto copyContent = [in, &source](int out) {
        for (;;) {
            const ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                const int err = errno;
                KLOG_DEBUG("reading '{}' failed, error {}", source, err);
                errno = err;
                return false;
            }
            if (n == 0)
                return true;
        }
    };
    bool copied = true;
    try {
        ext::write_file_atomic(destination, copyContent, static_cast<int>(st.st_mode & 07777),
                               ext::FileModeRule::Always);
    } catch (const ext::Exception&) {
        KLOG_WARN("couldn't copy '{}' to '{}': the destination cannot be written, error {}", source,
                  destination, errno);
        copied = false;
    }
    ::close(in);
    return copied;
}

bool makePrivateFolder(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace kvl

bool ext_mkdir(const std::string& path) {
    if (kvl::pathExists(path))
        return true;
    try {
        if (path.empty())
            throw ext::Exception("ext_mkdir() returned {}", ext::kBadArguments);
        if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
            KLOG_DEBUG("mkdir('{}') failed with error {}", path, errno);
            throw ext::Exception("ext_mkdir() returned {}", ext::kSystemCallFailed);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int ext_remove(const std::string& path) {
    if (path.empty())
        throw ext::Exception("ext_remove() returned {}", ext::kBadArguments);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        KLOG_DEBUG("lstat('{}') failed with error {}", path, errno);
        throw ext::Exception("ext_remove() returned {}", ext::kSystemCallFailed);
    }
    const int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (rc != 0) {
        KLOG_DEBUG("removing '{}' failed with error {}", path, errno);
        throw ext::Exception("ext_remove() returned {}", ext::kSystemCallFailed);
    }
    return 1;
}
