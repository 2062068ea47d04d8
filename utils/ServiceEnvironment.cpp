#include "utils/ServiceEnvironment.h"

#include <cstdint>

#include "ext/Exception.h"
#include "ext/file/FileContent.h"
#include "ext/registry/Registry.h"
#include "ext/shell/KnownFolder.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/FsUtils.h"
#include "utils/ServiceFilesystem.h"
#include "utils/SystemInfo.h"

namespace ServiceEnvironment {

using kvl::joinPath;

void openPortConfig(const std::string& text) {
    KLOG_INFO("kvlcfg: {}", text);
    const std::string path = joinPath(ServiceFilesystem::writableDir(), "kvlcfg.txt");
    // Replaced whole, so that the programs reading it never see a half-written port list.
    try {
        ext::write_file_atomic(path, text + "\n", 0644, ext::FileModeRule::Always);
    } catch (const ext::Exception&) {
        KLOG_ERROR("Couldn't open port config file '{}'", path);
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
