#include "platform/Platform.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <stdexcept>

#include "ext/Result.h"
#include "platform/HostsFile.h"
#include "platform/PlatformApi.h"

namespace platform {
namespace {

// A value computed once: the first success is kept, a failure is retried on the next call.
class OnceValue {
  public:
    template <typename Compute>
    std::string get(Compute compute) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!value_)
            value_ = compute();
        return *value_;
    }

  private:
    std::mutex mutex_;
    std::optional<std::string> value_;
};

std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string readExecutablePath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        throw ext::Exception("platform routine returned {}", ext::kSystemCallFailed);
    return std::string(buffer, static_cast<size_t>(n));
}

std::string readWritableDir() {
    char buffer[1024];
    const int rc = kvl_platform_writable_dir(buffer, sizeof buffer);
    if (rc < 0)
        throw std::runtime_error(fmt::format("platform routine returned {}", rc));
    return buffer;
}

}  // namespace

std::string executablePath() {
    static OnceValue path;
    return path.get(readExecutablePath);
}

std::string baseDir() {
    return parentOf(readExecutablePath());
}

std::string cachedBaseDir() {
    static OnceValue dir;
    return dir.get([] { return baseDir(); });
}

std::string updatesDir() {
    const std::string parent = parentOf(baseDir());
    return parent == "/" ? "/updates" : parent + "/updates";
}

std::string resourcesDir() {
    static OnceValue dir;
    return dir.get([] { return cachedBaseDir() + "/resources"; });
}

std::string writableDir() {
    static OnceValue dir;
    return dir.get(readWritableDir);
}

std::string crashDumpsDir() {
    static OnceValue dir;
    return dir.get([] {
        const std::string folder = writableDir() + "/crash_dumps";
        if (!kvl_platform_mkdir(folder.c_str()))
            throw std::runtime_error(
                fmt::format("platform routine returned {}", ext::stepFailed(3)));
        return folder;
    });
}

bool ensureHostsEntry(const std::string& host) {
    try {
        return platform::ensureHostsEntry(hostsFilePath(), kLoopbackAddress, host, "\t") !=
               HostsEntryResult::failed;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace platform
