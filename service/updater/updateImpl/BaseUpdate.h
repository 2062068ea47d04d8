#pragma once

// One product the updater keeps current: its entry in an update manifest, the package of a newer
// version downloaded into the update folder, the checks a package must pass before anything runs
// it, and the start of its installer.
//
// Manifest entries are untrusted input. An entry offers an update only when its "version" is
// three or four decimal numbers (each at most 65535) above the installed version, its package
// member is a plain relative path below the base URL and it names the package's "sha256". Before
// anything runs a package, every time: the package and its detached signature ("<package>.p7s",
// downloaded beside it), each opened once, never through a symbolic link, and a regular file of
// the updater's own that nobody else may write, are copied from those descriptors into a new
// folder of the update folder; the copy's SHA-256 equals the entry's "sha256", its signature
// verifies over its bytes and chains to the trusted signer (in memory, nothing else), and the
// signer's id equals the entry's "certId" exactly. The installer gets that copy. A package that
// fails is deleted with its signature.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/updater/updateImpl/UpdateContext.h"

namespace kvl {

// Package types.
constexpr int kNoPackage = 0;      // the product cannot be updated here
constexpr int kDebianPackage = 1;  // a Debian package, installed by dpkg
constexpr int kSetupProgram = 2;   // a signed installer program

class BaseUpdate {
  public:
    // The constants of a kind of product.
    struct Kind {
        std::string name;             // in file names, logs and events: "Korvel"
        std::string section;          // manifest section: "integrations"
        std::string processName;      // image name of the product's process
        std::string displayNameText;  // text of the installed package's description
        std::string debianPackage;    // package file name for type 1: "Korvel.deb"
        std::string setupProgram;     // package file name for type 2: "SetupKorvel"
    };

    BaseUpdate(Kind kind, nlohmann::json manifest, UpdateContext context);

    // Fills the offer from the manifest entry; called by the kinds once they know the package type
    // and the installed version.
    void readManifestEntry();

    bool offersUpdate() const { return offers; }
    bool isFastUpdate() const { return fastUpdate; }
    bool isForceUpdate() const { return forceUpdate; }
    const std::string& getVersion() const { return version; }
    const std::string& getInstalledVersion() const { return installedVersion; }
    const std::string& getPackagePath() const { return packagePath; }
    const std::string& getUrl() const { return url; }
    int getPackageType() const { return packageType; }

    // The package of the offered version is in the update folder.
    bool isPending() const;
    // Downloads the package and its signature; true when both are in place.
    bool download();
    // The desktop applications' installation (always automatic).
    void install();
    // Runs the package checks and sends usage event 47 with their outcome.
    bool checkSignature();
    // Usage event 32 or 33, waiting until it has gone out.
    void sendUpdateEvent(int eventId);
    bool isAppRunning() const;
    // Asks every process of the product to end (SIGTERM) and gives them 5 s; never kills.
    void closeAppInstances() const;

  protected:
    // A check failed: the package and its signature go.
    void discardPackage();
    // Whether a pending package passed its checks; one that failed them is discarded, its report
    // sent before the run ends.
    bool readyToInstall();
    // Copies the package and its signature into a new folder of the update folder for the checks
    // and the installer; the copy's path, or "" with the reason in error.
    std::string stagePackage(std::string& error);
    // Starts the installer detached; throws when it cannot be started.
    void startInstaller(const std::vector<std::string>& argv) const;
    // dpkg's arguments that install the checked package.
    std::vector<std::string> dpkgInstall() const;

    Kind kind;
    std::string key;
    nlohmann::json manifest;
    UpdateContext context;
    int packageType = kNoPackage;
    std::string installedVersion;

    bool offers = false;
    bool fastUpdate = false;
    bool forceUpdate = false;
    std::string url;
    std::string version;
    std::string packageName;
    std::string packagePath;
    std::string certId;
    std::string sha256;
    bool recoveryUpdate = false;
    // The copy of the package that passed the checks, which the installer gets; empty until then.
    std::string checkedPackage;
};

// A manifest "version": three or four decimal numbers of at most 65535 joined by '.'.
bool isValidUpdateVersion(const std::string& text);
// A package member: a relative path below the base URL (no "..", '\', "//", scheme, query,
// fragment, blank or control character).
bool isValidPackageMember(const std::string& text);
// Removes the copies of earlier runs' checked packages from the update folder (their installers
// have long taken them).
void removeCheckedPackages(const std::string& folder);
// Whether a fastUpdate / forceUpdate array holds a condition that this installation meets.
bool matchesUpdateCondition(const nlohmann::json& conditions, const std::string& installedVersion,
                            const std::string& machineId);

}  // namespace kvl
