// Known folders over the XDG base directories and the product's machine-wide folders.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "ext/Exception.h"
#include "ext/Result.h"
#include "ext/linux/PosixDirs.h"
#include "ext/shell/KnownFolder.h"
#include "logging/Log.h"

namespace {

std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::string homeDir() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

std::string underHome(const char* relative) {
    const std::string home = homeDir();
    return home.empty() ? std::string() : home + relative;
}

}  // namespace

namespace ext {

std::string known_folder_path(ExtKnownFolder id) {
    switch (id) {
        case ExtKnownFolder::RoamingAppData:
            return envOr("XDG_CONFIG_HOME", underHome("/.config"));
        case ExtKnownFolder::LocalAppData:
            return envOr("XDG_DATA_HOME", underHome("/.local/share"));
        case ExtKnownFolder::ProgramData:
            return envOr("KORVEL_SYSTEM_DIR", "/var/lib/tavrin/korvel");
        case ExtKnownFolder::ProgramFilesX64:
        case ExtKnownFolder::ProgramFilesX86:
            return envOr("KORVEL_PROGRAM_FILES", "/opt");
        case ExtKnownFolder::System:
            return "/etc";
        case ExtKnownFolder::Profile:
            return homeDir();
    }
    return {};
}

std::string known_folder(ExtKnownFolder id) {
    int size = 0;
    if (ext_knownfolder(nullptr, &size, id) != kBufferTooSmall)
        return {};
    std::string path(static_cast<std::size_t>(size), '\0');
    if (ext_knownfolder(path.data(), &size, id) <= 0)
        return {};
    path.resize(static_cast<std::size_t>(size - 1));
    return path;
}

}  // namespace ext

int ext_knownfolder(char* buf, int* size, ExtKnownFolder id) {
    if (!size || *size < 0)
        return ext::kBadArguments;
    if (buf && *size > 0)
        buf[0] = '\0';
    const std::string path = ext::known_folder_path(id);
    if (path.empty()) {
        KLOG_DEBUG("couldn't get special folder, error {}", ENOENT);
        return 0;
    }
    const mode_t mode = id == ExtKnownFolder::ProgramData ? 0755 : 0700;
    if (!ext::linux_detail::makeDirs(path, mode)) {
        KLOG_DEBUG("couldn't get special folder, error {}", errno);
        return 0;
    }
    const int needed = static_cast<int>(path.size() + 1);
    if (!buf || *size < needed) {
        *size = needed;
        return ext::kBufferTooSmall;
    }
    std::memcpy(buf, path.c_str(), path.size() + 1);
    *size = needed;
    return needed;
}

std::string ext_prefdir() {
    const std::string roaming = ext::known_folder_path(ExtKnownFolder::RoamingAppData);
    if (roaming.empty())
        throw ext::Exception("ext_prefdir() returned {}", ext::kSystemCallFailed);
    const std::string folder = roaming + "/Tavrin/OutlookIntegration";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw ext::Exception("ext_prefdir() returned {}", ext::kSystemCallFailed);
    return folder;
}
