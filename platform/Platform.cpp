#include "platform/Platform.h"

#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "ext/Result.h"
#include "ext/display/DisplayInfo.h"
#include "logging/Strings.h"
#include "platform/HostsFile.h"
#include "platform/PlatformApi.h"
#include "utils/SystemInfo.h"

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

std::string readExecutablePath() {
    try {
        return kvl::modulePath();
    } catch (const std::exception&) {
        throw ext::Exception("platform routine returned {}", ext::kSystemCallFailed);
    }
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
    return kvl::parentFolder(readExecutablePath());
}

std::string cachedBaseDir() {
    static OnceValue dir;
    return dir.get([] { return baseDir(); });
}

std::string updatesDir() {
    const std::string parent = kvl::parentFolder(baseDir());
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

std::string fileVersion(const std::string& path) {
    char buffer[1024];
    kvl_platform_file_version(buffer, path.c_str());
    return buffer;
}

nlohmann::json integrationVersions() {
    char buffer[1024];
    if (kvl_platform_get_versions(buffer) < 0)
        return nlohmann::json::object();
    try {
        auto versions = nlohmann::json::parse(buffer);
        return versions.is_object() ? versions : nlohmann::json::object();
    } catch (const std::exception&) {
        return nlohmann::json::object();
    }
}

bool ensureHostsEntry(const std::string& host) {
    try {
        return platform::ensureHostsEntry(hostsFilePath(), kLoopbackAddress, host, "\t") !=
               HostsEntryResult::failed;
    } catch (const std::exception&) {
        return false;
    }
}

nlohmann::json displays() {
    ExtDisplayInfo infos[10];
    int count = 10;
    EXT_CHECK(ext_displayinfo, ext_displayinfo(infos, &count));
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        const ExtDisplayInfo& info = infos[i];
        list.push_back({{"id", info.id},
                        {"x", info.x},
                        {"y", info.y},
                        {"width", info.width},
                        {"height", info.height},
                        {"name", info.name},
                        {"desc", info.desc},
                        {"primary", info.primary > 0}});
    }
    return list;
}

}  // namespace platform
