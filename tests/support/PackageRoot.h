#pragma once

// The product's Debian package in a throw-away root: the package that scripts/package made, named
// by KORVEL_PACKAGE (scripts/test sets it once the package is built), installed by dpkg into a
// folder of the test's own. Its maintainer scripts run without chroot and take the root from
// DPKG_ROOT; the root's package database holds none of the libraries the package depends on,
// which are this system's.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/TestShell.h"
#include "utils/InstallValidator.h"

namespace kvlt {

// The package's path; "" when the run names none.
inline std::string builtPackage() {
    const char* path = std::getenv("KORVEL_PACKAGE");
    return path ? path : "";
}

// Why a case of the package is skipped when the run names none.
inline constexpr const char* kNoPackageNamed =
    "KORVEL_PACKAGE names no package (scripts/package makes it, scripts/test runs the package's "
    "cases with it)";

// What the installation check finds in the root's installation folder, for its program there.
inline nlohmann::json installationCheck(const std::string& root) {
    const std::string folder = root + "/opt/Tavrin/Korvel";
    return kvl::InstallValidator::toJson(
        kvl::InstallValidator::validate(folder, folder + "/korvel"));
}

// An empty root with the package database dpkg needs.
inline void makePackageRoot(const std::string& root) {
    for (const char* folder : {"var/lib/dpkg/updates", "var/lib/dpkg/info"})
        std::filesystem::create_directories(root + "/" + folder);
    std::ofstream(root + "/var/lib/dpkg/status").flush();
}

// dpkg on the root with the arguments (already quoted as the shell needs them).
inline CommandResult dpkgInRoot(const std::string& root, const std::string& arguments) {
    return runCommand("dpkg --root=" + quoted(root) +
                      " --force-script-chrootless --force-depends " + arguments);
}

// "<status> <version>" of the package in the root's database, "" when it is unknown there.
inline std::string packageState(const std::string& root, const std::string& package) {
    return commandOutput("dpkg-query --root=" + quoted(root) +
                         " -W -f '${db:Status-Status} ${Version}' " + package + " 2>/dev/null");
}

}  // namespace kvlt
