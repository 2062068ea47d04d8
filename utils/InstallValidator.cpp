#include "utils/InstallValidator.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "ext/shell/KnownFolder.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/ServiceFilesystem.h"
#include "utils/SystemInfo.h"

namespace kvl {

namespace {

namespace fs = std::filesystem;

// Exists as anything (a dangling link included); false when the status cannot be determined.
bool exists(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    return !error && fs::exists(status);
}

bool isDirectory(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error) && !error;
}

// The parent folder of a path without a trailing '/'.
std::string parentOf(const std::string& path) {
    return fs::path(path).lexically_normal().parent_path().string();
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The same directory: device and inode (std::filesystem::equivalent); false when either is
// missing or cannot be examined.
bool sameDirectory(const std::string& a, const std::string& b) {
    std::error_code error;
    const bool same = fs::equivalent(a, b, error);
    return !error && same;
}

}  // namespace

namespace InstallValidator {

const std::vector<std::string>& requiredFiles() {
    // The synchronisation program, its store provider and the store's control tool, and the
    // presence program.
    static const std::vector<std::string> files = {
        "TavrinOutlookSync",
        "libtavrin-mapi-store.so",
        "kvl-store",
        "TavrinOutlookIntegration",
    };
    return files;
}

const std::vector<std::string>& versionedFiles() {
    static const std::vector<std::string> files = {
        "TavrinOutlookIntegration",
        "TavrinOutlookSync",
        "libtavrin-mapi-store.so",
    };
    return files;
}

std::string expectedVersion() {
    return fmt::format("{}.{}.{}", KORVEL_VERSION_MAJOR, KORVEL_VERSION_MINOR,
                       KORVEL_VERSION_PATCH);
}

std::vector<InstallIssue> validate() {
    const std::string programFiles = ext::known_folder_path(ExtKnownFolder::ProgramFilesX64);
    return validate(programFiles.empty() ? std::string() : joinPath(programFiles, "Tavrin/Korvel"),
                    ServiceFilesystem::executablePath());
}

std::vector<InstallIssue> validate(const std::string& installFolder,
                                   const std::string& executablePath) {
    KLOG_INFO("Validating installation");
    std::vector<InstallIssue> issues;
    const std::string folder = withoutTrailingSlash(installFolder);
    if (folder.empty() || !isDirectory(folder)) {
        KLOG_ERROR("Invalid directory: {}", folder);
        return issues;
    }
    const std::string makerFolder = parentOf(parentOf(executablePath));
    if (executablePath.empty() || !isDirectory(makerFolder) ||
        !sameDirectory(makerFolder, parentOf(folder))) {
        KLOG_ERROR("Invalid Tavrin directory: {}", makerFolder);
        return issues;
    }
    for (const std::string& name : requiredFiles()) {
        const std::string path = joinPath(folder, name);
        if (!exists(path))
            issues.push_back({InstallIssue::MissingFile, path, {}});
    }
    const std::string expected = expectedVersion();
    for (const std::string& name : versionedFiles()) {
        const std::string path = joinPath(folder, name);
        if (!exists(path))
            continue;
        const std::string version = fixedFileVersion(path);
        if (version != expected)
            issues.push_back({InstallIssue::WrongVersion, path, version});
    }
    return issues;
}

nlohmann::json toJson(const std::vector<InstallIssue>& issues) {
    nlohmann::json missing = nlohmann::json::array();
    nlohmann::json wrong = nlohmann::json::array();
    for (const InstallIssue& issue : issues) {
        if (issue.kind == InstallIssue::MissingFile)
            missing.push_back({{"path", issue.path}});
        else
            wrong.push_back({{"path", issue.path}, {"version", issue.version}});
    }
    return {{"missingFiles", missing}, {"wrongVersionFiles", wrong}};
}

}  // namespace InstallValidator

}  // namespace kvl
