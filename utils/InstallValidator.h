#pragma once

// The check, at each start of the per-session instance, that the program runs from the expected
// installation and that the Outlook integration's files the installer placed beside it are there
// in this release's version. Problems are reported, never repaired.
//
// The expected installation is the folder Tavrin/Korvel under the program-files folder
// (${KORVEL_PROGRAM_FILES:-/opt}); the check runs only for an executable whose folder lies directly
// under the same Tavrin folder (compared as directories, by device and inode), so a copy of the
// program run from anywhere else reports nothing.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvl {

struct InstallIssue {
    enum Kind : int { MissingFile = 0, WrongVersion = 1 };
    Kind kind = MissingFile;
    std::string path;     // the installation folder joined with the file name
    std::string version;  // the version found; empty for MissingFile
};

namespace InstallValidator {

// The integration's files that must be in the installation folder, in the order checked.
const std::vector<std::string>& requiredFiles();
// The files among them whose version is checked, in the order checked.
const std::vector<std::string>& versionedFiles();
// The version those files must have: the first three parts of the product version.
std::string expectedVersion();

// The problems of the installation in the program-files folder for the running executable.
std::vector<InstallIssue> validate();
// The same for an installation folder and executable given. Never throws; an empty list also when
// either folder check failed (logged at error severity).
std::vector<InstallIssue> validate(const std::string& installFolder,
                                   const std::string& executablePath);

// {"missingFiles": [{"path"}...], "wrongVersionFiles": [{"path", "version"}...]}, both arrays
// always present, entries in list order.
nlohmann::json toJson(const std::vector<InstallIssue>& issues);

}  // namespace InstallValidator

}  // namespace kvl
