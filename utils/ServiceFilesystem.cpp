#include "utils/ServiceFilesystem.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

#include "ext/Result.h"
#include "ext/file/ExtFile.h"
#include "ext/shell/KnownFolder.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/FsUtils.h"
#include "utils/SystemInfo.h"

namespace ServiceFilesystem {

namespace {

using kvl::joinPath;

bool ensureFolder(const std::string& path, const char* failureFormat) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const bool existed = kvl::pathExists(path);
    if (!existed && !fs::create_directories(path, ec) && ec) {
        KLOG_ERROR(failureFormat, path, ec.message());
        return false;
    }
    if (isSystemSide()) {
        if (existed)
            return true;
        // The machine-wide folder holds what every account reads (the port file, the authority's
        // certificate, the machine's registry): what in it is private is private file by file.
        fs::permissions(path,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        ec);
    } else {
        // The user's folder holds settings and logs: private to the user, also when an older
        // version made it readable to all.
        kvl::makePrivateFolder(path);
    }
    return true;
}

bool isSettingsFile(const std::string& name) {
    static const char* const kSettings[] = {"kvlsettings.json", "kwdsettings.json",
                                            "dissettings.json"};
    for (const char* settings : kSettings)
        if (name == settings || name == std::string(settings) + ".backup")
            return true;
    return false;
}

bool isProgramLeftover(const std::string& name) {
    static const char* const kSuffixes[] = {".txt", ".log", ".tmp", ".dmp", ".zip", ".old"};
    const std::string lower = kvl::toLower(name);
    for (const char* suffix : kSuffixes) {
        const std::size_t n = std::strlen(suffix);
        if (lower.size() > n && lower.compare(lower.size() - n, n, suffix) == 0)
            return true;
    }
    return false;
}

}  // namespace

bool isSystemSide() {
    return ::geteuid() == 0;
}

std::string executablePath() {
    try {
        return kvl::modulePath();
    } catch (const std::exception& e) {
        KLOG_ERROR("Couldn't get executable path: {}", e.what());
        return {};
    }
}

std::string baseDir() {
    const std::string exe = executablePath();
    if (exe.empty()) {
        KLOG_ERROR("Couldn't get base dir: {}", "the executable path cannot be read");
        return {};
    }
    return kvl::parentFolder(exe);
}

std::string writableDir() {
    std::string dir;
    if (isSystemSide()) {
        dir = ext::known_folder_path(ExtKnownFolder::ProgramData);
    } else {
        const std::string base = ext::known_folder_path(ExtKnownFolder::RoamingAppData);
        if (!base.empty())
            dir = joinPath(joinPath(base, "Tavrin"), "Korvel");
    }
    if (dir.empty()) {
        KLOG_ERROR("Couldn't get writable dir: {}", "no home or configuration folder is known");
        return {};
    }
    ensureFolder(dir, "Couldn't create writable subdirectory '{}': {}");
    return dir;
}

std::string resourcesDir() {
    return joinPath(baseDir(), "resources");
}

std::string scriptsDir() {
    return joinPath(baseDir(), "scripts");
}

std::string crashDumpsDir() {
    const std::string dir = joinPath(writableDir(), "crash_dumps");
    ensureFolder(dir, "Couldn't create crash dumps subdirectory '{}': {}");
    return dir;
}

std::string installDir() {
    return baseDir();
}

void sanitizeWritableDir(int lifespanDays) {
    KLOG_INFO("sanitizing writable dir");
    const std::string dir = writableDir();
    struct Context {
        std::int64_t now;
        std::int64_t threshold;
    } context{static_cast<std::int64_t>(std::time(nullptr)), 0};
    context.threshold = context.now - static_cast<std::int64_t>(lifespanDays) * 86400;

    const int rc = ext_enumdir(
        dir.c_str(),
        [](const char* folder, const char* entry, void* user) {
            const auto& ctx = *static_cast<const Context*>(user);
            const std::string name = entry;
            if (name == ".DS_Store")
                return 0;
            KLOG_DEBUG("checking item '{}'", name);
            try {
                const std::string path = joinPath(folder, name);
                const kvl::FileStat st = kvl::fileStat(path);
                if (st.kind != kvl::FileStat::File)
                    return 0;
                if (isSettingsFile(name) || !isProgramLeftover(name)) {
                    KLOG_DEBUG("keeping item '{}': not a file the program cleans up", name);
                    return 0;
                }
                if (st.modified < ctx.threshold) {
                    KLOG_INFO("file '{}' is {} old; removing", name,
                              kvl::formatDuration((ctx.now - st.modified) * 1000));
                    ext_remove(path);
                }
            } catch (const std::exception& e) {
                KLOG_ERROR("couldn't sanitize item '{}', exception: {}", name, e.what());
            }
            return 0;
        },
        &context);
    if (rc < 0)
        throw ext::Exception("ext_enumdir() returned {}", rc);
}

}  // namespace ServiceFilesystem
