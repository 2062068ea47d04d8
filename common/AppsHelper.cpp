#include "common/AppsHelper.h"

#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include "ext/proc/Process.h"
#include "ext/shell/KnownFolder.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/FsUtils.h"

namespace kvl {

namespace {

struct Candidate {
    ExtKnownFolder folder;
    const char* relative;
};

std::string firstExisting(std::initializer_list<Candidate> candidates) {
    for (const Candidate& candidate : candidates) {
        const std::string folder = ext::known_folder_path(candidate.folder);
        if (folder.empty())
            continue;
        const std::string path = joinPath(folder, candidate.relative);
        if (pathExists(path))
            return path;
    }
    return {};
}

}  // namespace

int getAppType(const std::string& appName) {
    const std::string name = toLower(appName);
    if (name == "palvane")
        return kPalvaneApp;
    if (name == "q-lark")
        return kQLarkApp;
    return kOtherApp;
}

std::string getPalvaneAppPath() {
    return firstExisting({{ExtKnownFolder::ProgramFilesX64, "Tavrin Palvane/Tavrin Palvane"},
                          {ExtKnownFolder::ProgramFilesX86, "Tavrin Palvane/Tavrin Palvane"},
                          {ExtKnownFolder::LocalAppData, "Programs/tavrin-palvane/Tavrin Palvane"},
                          {ExtKnownFolder::LocalAppData, "Programs/Palvane/Tavrin Palvane"}});
}

std::string getQLarkAppPath() {
    return firstExisting({{ExtKnownFolder::ProgramFilesX64, "Tavrin q-lark/Tavrin q-lark"},
                          {ExtKnownFolder::ProgramFilesX64, "Tavrin q-lark/q-lark"},
                          {ExtKnownFolder::ProgramFilesX64, "q-lark/q-lark"}});
}

bool isAppInstalled(int appType) {
    if (appType == kPalvaneApp)
        return !getPalvaneAppPath().empty();
    if (appType == kQLarkApp)
        return !getQLarkAppPath().empty();
    return false;
}

void startApplication(int appType) {
    if (appType != kPalvaneApp && appType != kQLarkApp)
        return;
    try {
        const std::string path = appType == kPalvaneApp ? getPalvaneAppPath() : getQLarkAppPath();
        if (path.empty())
            throw std::runtime_error("the application is not installed");
        int error = 0;
        if (ext::spawn_detached({path}, &error) != 0)
            throw std::runtime_error(
                fmt::format("couldn't start '{}': {}", path, std::strerror(error)));
        KLOG_INFO("started application '{}'", path);
    } catch (const std::exception& e) {
        KLOG_ERROR("Unable to start application error: {}", e.what());
    }
}

}  // namespace kvl
