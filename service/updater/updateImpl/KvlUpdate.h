#pragma once

// This program as an updated product: a Debian package when its own package installed it (the
// machine-wide value "installedBy" is "deb"), else a signed installer program.

#include <string>

#include "service/updater/updateImpl/BaseUpdate.h"

namespace kvl {

class KvlUpdate : public BaseUpdate {
  public:
    KvlUpdate(nlohmann::json manifest, UpdateContext context);

    // Installs the pending package after its checks: automatic from the periodic run, manual from
    // the user's request (the installer program then shows its own interface).
    void install(bool automatic);
};

// The newest downloaded package version of this program in the folder when it is above the
// program's own version, else "".
std::string pendingKorvelUpdateVersion(const std::string& folder);

}  // namespace kvl
