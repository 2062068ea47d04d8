#include "service/updater/updateImpl/AppUpdate.h"

#include <sstream>

#include "ext/shell/Command.h"
#include "logging/Log.h"
#include "logging/Strings.h"

namespace kvl {

namespace {

constexpr const char* kPublisher = "tavrin ltd.";

BaseUpdate::Kind palvaneKind() {
    return {"Palvane",        "applications",      "tavrin-palvane",
            "Tavrin Palvane", "PalvaneUpdate.deb", "PalvaneUpdate"};
}

BaseUpdate::Kind qLarkKind() {
    return {"q-lark", "applications", "q-lark", "q-lark", "q-larkUpdate.deb", "q-larkUpdate"};
}

}  // namespace

int detectPackageType(const std::string& displayNameText, const std::string& installRoot,
                      std::string& installedVersion) {
    std::vector<std::string> argv{"/usr/bin/dpkg-query"};
    if (!installRoot.empty())
        argv.push_back("--root=" + installRoot);
    argv.insert(argv.end(), {"-W", "-f",
                             "${db:Status-Status}\t${Version}\t${Maintainer}\t"
                             "${binary:Summary}\n"});
    const ext::CommandResult result = ext::run_command_ex(argv);
    if (!result.started || result.exitCode != 0) {
        KLOG_ERROR("error: {}", result.started ? "dpkg-query failed" : "dpkg-query is missing");
        return kNoPackage;
    }
    const std::string wanted = toLower(displayNameText);
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> fields = splitString(line, '\t');
        if (fields.size() < 4 || fields[0] != "installed")
            continue;
        if (toLower(fields[2]).find(kPublisher) == std::string::npos ||
            toLower(fields[3]).find(wanted) == std::string::npos)
            continue;
        installedVersion = fields[1];
        return kDebianPackage;
    }
    return kNoPackage;
}

PalvaneAppUpdate::PalvaneAppUpdate(nlohmann::json manifest, UpdateContext context)
    : BaseUpdate(palvaneKind(), std::move(manifest), std::move(context)) {
    packageType =
        detectPackageType(kind.displayNameText, this->context.installRoot, installedVersion);
    if (packageType != kNoPackage)
        readManifestEntry();
}

QLarkAppUpdate::QLarkAppUpdate(nlohmann::json manifest, UpdateContext context)
    : BaseUpdate(qLarkKind(), std::move(manifest), std::move(context)) {
    packageType =
        detectPackageType(kind.displayNameText, this->context.installRoot, installedVersion);
    if (packageType != kNoPackage)
        readManifestEntry();
}

}  // namespace kvl
