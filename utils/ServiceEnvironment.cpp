#include "utils/ServiceEnvironment.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/FsUtils.h"
#include "ext/registry/Registry.h"
#include "ext/shell/KnownFolder.h"
#include "logging/Log.h"
#include "utils/ServiceFilesystem.h"
#include "utils/Strings.h"
#include "utils/SystemInfo.h"

namespace ServiceEnvironment {

using kvl::joinPath;

void openPortConfig(const std::string& text) {
    KLOG_INFO("kvlcfg: {}", text);
    const std::string path = joinPath(ServiceFilesystem::writableDir(), "kvlcfg.txt");
    // A temporary name of its own, so that two writers never mix their texts.
    std::string temp = path + ".XXXXXX.tmp";
    const int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC);
    if (fd < 0 || ::fchmod(fd, 0644) != 0) {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
        }
        KLOG_ERROR("Couldn't open port config file '{}'", path);
        return;
    }
    const std::string line = text + "\n";
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        KLOG_ERROR("Couldn't write port config file '{}', error {}", path, errno);
        ::unlink(temp.c_str());
    }
}

nlohmann::json integrationVersions() {
    const std::string programFiles32 = ext::known_folder_path(ExtKnownFolder::ProgramFilesX86);
    if (programFiles32.empty())
        return nullptr;
    const std::string programFiles64 = ext::known_folder_path(ExtKnownFolder::ProgramFilesX64);
    nlohmann::json versions = nlohmann::json::object();
    for (const auto& base : {programFiles32, programFiles64}) {
        const std::string file =
            joinPath(joinPath(joinPath(base, "Tavrin"), "TavrinTSP"), "tavrintsp.tsp");
        const std::string version = kvl::fixedFileVersion(file);
        if (version != "0.0.0") {
            versions["tapidriver"] = version;
            versions["TalvexIU"] = version;
            break;
        }
    }
    return versions.dump();
}

bool isFirstLaunch() {
    static const bool first = [] {
        const std::string exe = ServiceFilesystem::executablePath();
        const auto current =
            static_cast<std::uint32_t>(exe.empty() ? 0 : kvl::fileWriteTime(exe) & 0xFFFFFFFF);
        const std::uint32_t recorded =
            kvl::getUserDword("Software\\Korvel", "exeTimestamp").value_or(0);
        KLOG_INFO("Current executable timestamp: {}, in registry: {}", current, recorded);
        kvl::setUserDword("Software\\Korvel", "exeTimestamp", current);
        KLOG_INFO("Is first launch: {}", current != recorded);
        return current != recorded;
    }();
    return first;
}

}  // namespace ServiceEnvironment
