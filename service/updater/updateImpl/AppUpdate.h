#pragma once

// The maker's desktop applications as updated products. An application is updated only when the
// package database holds its package: maintained by "Tavrin Ltd." with the application's name in
// its description; the installed version is that package's version.

#include <string>

#include "service/updater/updateImpl/BaseUpdate.h"

namespace kvl {

// The package type and installed version an application's package gives; kNoPackage when the
// package database (below installRoot, "" the system's) holds none.
int detectPackageType(const std::string& displayNameText, const std::string& installRoot,
                      std::string& installedVersion);

class PalvaneAppUpdate : public BaseUpdate {
  public:
    PalvaneAppUpdate(nlohmann::json manifest, UpdateContext context);
};

class QLarkAppUpdate : public BaseUpdate {
  public:
    QLarkAppUpdate(nlohmann::json manifest, UpdateContext context);
};

}  // namespace kvl
