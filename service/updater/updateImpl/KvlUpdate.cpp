#include "service/updater/updateImpl/KvlUpdate.h"

#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/FsUtils.h"
#include "utils/SystemInfo.h"
#include "utils/UsageEvents.h"

namespace kvl {

namespace {

BaseUpdate::Kind korvelKind() {
    return {"Korvel", "integrations", "korvel", "", "Korvel.deb", "SetupKorvel"};
}

}  // namespace

KvlUpdate::KvlUpdate(nlohmann::json manifest, UpdateContext context)
    : BaseUpdate(korvelKind(), std::move(manifest), std::move(context)) {
    packageType = installedBy() == "deb" ? kDebianPackage : kSetupProgram;
    installedVersion = KORVEL_SHORT_VERSION_TEXT;
    readManifestEntry();
}

void KvlUpdate::install(bool automatic) {
    if (!readyToInstall())
        return;
    KLOG_INFO("Installing {} update: {}", automatic ? "auto" : "manual", packagePath);
    sendUpdateEvent(static_cast<int>(UsageEvent::InstallUpdateStarted));
    if (packageType == kDebianPackage) {
        startInstaller(dpkgInstall());
    } else {
        std::vector<std::string> argv{checkedPackage};
        if (automatic)
            argv.push_back("/S");
        startInstaller(argv);
    }
}

std::string pendingKorvelUpdateVersion(const std::string& folder) {
    std::string newestText;
    Version newest = parseVersion("0.0.0.0");
    for (const std::string& path : listFiles(folder)) {
        if (fileName(path).find("Korvel") == std::string::npos)
            continue;
        const std::string text = versionFromFileName(path, "+");
        const Version version = parseVersion(text);
        if (newest < version) {
            newest = version;
            newestText = text;
        }
    }
    if (versionLessOrEqual(newest, parseVersion(KORVEL_SHORT_VERSION_TEXT)))
        return {};
    return newestText;
}

}  // namespace kvl
