#include "service/updater/updateImpl/BaseUpdate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sendfile.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/ShaUtils.h"
#include "common/SignatureInfo.h"
#include "ext/Clock.h"
#include "ext/file/Descriptor.h"
#include "ext/file/FileContent.h"
#include "ext/proc/Process.h"
#include "ext/proc/ProcessList.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/CurlUtils.h"
#include "utils/FsUtils.h"
#include "utils/Singleton.h"
#include "utils/SystemInfo.h"
#include "utils/UsageReporter.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

namespace fs = std::filesystem;

constexpr int kDownloadTries = 4;
constexpr std::int64_t kDownloadRetryMs = 60000;
constexpr std::int64_t kCloseWaitMs = 5000;
constexpr unsigned long kMaxVersionPart = 65535;

// member of an object, null when the value is not an object or has no such member.
const nlohmann::json& memberOf(const nlohmann::json& value, const std::string& name) {
    static const nlohmann::json null;
    if (!value.is_object())
        return null;
    const auto it = value.find(name);
    return it == value.end() ? null : *it;
}

std::string textOf(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

bool isEmptyManifest(const nlohmann::json& manifest) {
    return manifest.is_null() ||
           ((manifest.is_object() || manifest.is_array()) && manifest.empty());
}

// The update folder exists as a folder of the updater's own that only it may use.
bool isPrivateFolder(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        KLOG_ERROR("update folder '{}' is missing or not the updater's", folder);
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        KLOG_ERROR("couldn't make the update folder '{}' private, error {}", folder, errno);
        return false;
    }
    return true;
}

// The folders in which checked packages wait for their installer: "<update folder>/.install-*".
constexpr const char* kStagingPrefix = ".install-";

// Copies one file of the update folder into the staging folder: opened once, never through a
// symbolic link, and copied from that very descriptor, so that what is copied is the file that
// was examined. The reason it may not be used, or "" when it was a regular file of the updater's
// own that no one else may write and its copy (mode 0600) is complete.
std::string copyForCheck(const std::string& source, const std::string& copy, const char* what) {
    const ext::Descriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (in.get() < 0)
        return std::string(what) + (errno == ELOOP ? " is a symbolic link" : " is missing");
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string(what) + " is not a regular file";
    if (st.st_uid != ::geteuid())
        return std::string(what) + " is not the updater's";
    if ((st.st_mode & 022) != 0)
        return std::string(what) + " is writable by others";
    try {
        ext::write_file_atomic(
            copy,
            [&](int out) {
                for (;;) {
                    const ssize_t n = ::sendfile(out, in.get(), nullptr, 1 << 30);
                    if (n == 0)
                        return true;
                    if (n < 0 && errno != EINTR)
                        return false;
                }
            },
            0600, ext::FileModeRule::Always);
    } catch (const std::exception& e) {
        return std::string("couldn't copy the ") + what + ": " + e.what();
    }
    return {};
}

void removeFolder(const std::string& folder) {
    std::error_code error;
    fs::remove_all(folder, error);
}

}  // namespace

void removeCheckedPackages(const std::string& folder) {
    std::vector<std::string> staging;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (startsWith(it->path().filename().string(), kStagingPrefix))
            staging.push_back(it->path().string());
    for (const std::string& path : staging)
        removeFolder(path);
}

bool isValidUpdateVersion(const std::string& text) {
    const std::vector<std::string> parts = splitString(text, '.');
    if (parts.size() < 3 || parts.size() > 4)
        return false;
    for (const std::string& part : parts) {
        if (part.empty() || part.size() > 5)
            return false;
        for (const char c : part)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
        if (std::stoul(part) > kMaxVersionPart)
            return false;
    }
    return true;
}

bool isValidPackageMember(const std::string& text) {
    if (text.empty() || text.front() == '/' || text.find("..") != std::string::npos ||
        text.find("//") != std::string::npos)
        return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f || c == '\\' || c == ':' || c == '?' || c == '#' ||
            c == '%')
            return false;
    }
    return true;
}

bool matchesUpdateCondition(const nlohmann::json& conditions, const std::string& installedVersion,
                            const std::string& machineId) {
    if (!conditions.is_array())
        return false;
    const Version installed = parseVersion(installedVersion);
    for (const nlohmann::json& element : conditions) {
        const std::string condition = textOf(element);
        if (versionInRange(installed, condition) || (!machineId.empty() && condition == machineId))
            return true;
    }
    return false;
}

BaseUpdate::BaseUpdate(Kind kindOf, nlohmann::json manifestOf, UpdateContext contextOf)
    : kind(std::move(kindOf)),
      key(toLower(kind.name)),
      manifest(std::move(manifestOf)),
      context(std::move(contextOf)) {
    if (!ext_mkdir(context.folder))
        KLOG_ERROR("couldn't create the update folder '{}'", context.folder);
    else
        isPrivateFolder(context.folder);
}

void BaseUpdate::readManifestEntry() {
    if (isEmptyManifest(manifest) || packageType == kNoPackage)
        return;
    const nlohmann::json& entry =
        memberOf(memberOf(memberOf(manifest, kind.section), key), "linux");
    version = textOf(memberOf(entry, "version"));
    KLOG_INFO("{} installed version: {}, available version: {}", kind.name, installedVersion,
              truncateMiddle(version, 64));
    if (!isValidUpdateVersion(version)) {
        if (!version.empty())
            KLOG_WARN("{}: the offered version is not a version", kind.name);
        return;
    }
    if (versionLessOrEqual(parseVersion(version), parseVersion(installedVersion)))
        return;
    const std::string member =
        textOf(memberOf(entry, packageType == kDebianPackage ? "deb" : "file"));
    if (member.empty())
        return;
    if (!isValidPackageMember(member)) {
        KLOG_WARN("{}: the package '{}' is not a path below the update folder", kind.name,
                  truncateMiddle(member, 200));
        return;
    }
    sha256 = toLower(textOf(memberOf(entry, "sha256")));
    if (sha256.size() != 64 || sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
        KLOG_WARN("{}: the entry names no valid sha256 of its package", kind.name);
        return;
    }
    certId = textOf(memberOf(entry, "certId"));
    recoveryUpdate = jsonToBool(memberOf(entry, "recoveryUpdate"));

    url = context.baseUrl + member;
    packageName =
        version + "+" + (packageType == kDebianPackage ? kind.debianPackage : kind.setupProgram);
    packagePath = joinPath(context.folder, packageName);

    const std::string machine = machineId();
    fastUpdate = matchesUpdateCondition(memberOf(entry, "fastUpdate"), installedVersion, machine);
    forceUpdate = matchesUpdateCondition(memberOf(entry, "forceUpdate"), installedVersion, machine);
    offers = true;
}

bool BaseUpdate::isPending() const {
    if (!offers || !pathExists(packagePath))
        return false;
    return parseVersion(versionFromFileName(packagePath, "+")) == parseVersion(version);
}

bool BaseUpdate::download() {
    if (!offers || !isPrivateFolder(context.folder))
        return false;
    removeFilesContaining(context.folder, kind.name);
    const std::string temporary = joinPath(context.folder, kind.name + "_update.tmp");
    KLOG_INFO("Downloading update: {}", fileName(temporary));
    sendUpdateEvent(static_cast<int>(UsageEvent::DownloadUpdateStarted));
    for (int attempt = 1; attempt <= kDownloadTries; ++attempt) {
        if (downloadFile(url, temporary) &&
            downloadFile(signatureFileFor(url), signatureFileFor(temporary))) {
            if (::rename(signatureFileFor(temporary).c_str(),
                         signatureFileFor(packagePath).c_str()) == 0 &&
                ::rename(temporary.c_str(), packagePath.c_str()) == 0) {
                KLOG_INFO("Update Downloaded: {}", packagePath);
                return true;
            }
            KLOG_ERROR("couldn't move the download to '{}', error {}", packagePath, errno);
        }
        removePath(temporary);
        removePath(signatureFileFor(temporary));
        sleepMs(kDownloadRetryMs);
    }
    return false;
}

bool BaseUpdate::checkSignature() {
    nlohmann::json data = {{"publisher", ""},
                           {"issuer", ""},
                           {"serial", ""},
                           {"errorMessage", ""},
                           {"isSuccessful", true},
                           {"updateFilePath", packagePath},
                           {"updateFileName", packageName},
                           {"updateFileSize", fileSize(packagePath)},
                           {"isCorrect", true},
                           {"isIgnored", recoveryUpdate}};
    if (recoveryUpdate)
        KLOG_INFO("isIgnoreCertId flag is set, continue update");

    bool correct = false;
    std::string error;
    const std::string copy = stagePackage(error);
    if (error.empty() && sha256FileHex(copy) != sha256)
        error = "package does not match its sha256";
    if (error.empty()) {
        const SignatureInfo signer(copy, context.signers);
        data["publisher"] = signer.getPublisher();
        data["issuer"] = signer.getIssuer();
        data["serial"] = signer.getSerial();
        data["isSuccessful"] = signer.isValid();
        if (!signer.isValid()) {
            KLOG_WARN("Incorrect signature! publisher: {}, issuer: {}, serial: {}",
                      signer.getPublisher(), signer.getIssuer(), signer.getSerial());
            error = signer.getErrorMessage().empty() ? "signature does not verify"
                                                     : signer.getErrorMessage();
        } else if (!signer.isSignedBy(certId)) {
            error = "signer is not the expected one";
        } else {
            correct = true;
        }
    } else {
        data["isSuccessful"] = false;
    }
    if (correct) {
        checkedPackage = copy;
    } else {
        KLOG_WARN("{} package check failed: {}", kind.name, error);
        if (!copy.empty())
            removeFolder(directoryOf(copy));
    }
    data["errorMessage"] = error;
    data["isCorrect"] = correct;
    Singleton<UsageReporter>::instance().sendEvent(static_cast<int>(UsageEvent::SignatureInfo),
                                                   data);
    return correct;
}

std::string BaseUpdate::stagePackage(std::string& error) {
    if (!isPrivateFolder(context.folder)) {
        error = "update folder is not private";
        return {};
    }
    removeCheckedPackages(context.folder);
    std::string staging = joinPath(context.folder, std::string(kStagingPrefix) + "XXXXXX");
    if (!::mkdtemp(staging.data())) {
        error = "couldn't make a folder for the checked package, error " + std::to_string(errno);
        return {};
    }
    const std::string copy = joinPath(staging, packageName);
    error = copyForCheck(packagePath, copy, "package");
    if (error.empty())
        error = copyForCheck(signatureFileFor(packagePath), signatureFileFor(copy),
                             "package's signature");
    if (!error.empty()) {
        removeFolder(staging);
        return {};
    }
    return copy;
}

void BaseUpdate::discardPackage() {
    removePath(packagePath);
    removePath(signatureFileFor(packagePath));
}

void BaseUpdate::sendUpdateEvent(int eventId) {
    UsageReporter& reporter = Singleton<UsageReporter>::instance();
    reporter.sendEvent(eventId,
                       {{"updateApp", kind.name}, {"updateAppInstalledVersion", installedVersion}});
    reporter.waitForPendingReports();
}

bool BaseUpdate::isAppRunning() const {
    try {
        return !ext::processes_named(kind.processName).empty();
    } catch (const std::exception&) {
        return false;
    }
}

void BaseUpdate::closeAppInstances() const {
    try {
        for (const ProcessEntry& process : ext::processes_named(kind.processName))
            ::kill(static_cast<pid_t>(process.pid), SIGTERM);
    } catch (const std::exception&) {
    }
}

std::vector<std::string> BaseUpdate::dpkgInstall() const {
    std::vector<std::string> argv{"/usr/bin/dpkg"};
    // A package root of the test's: its maintainer scripts cannot run chrooted into it (they take
    // it from DPKG_ROOT), and its package database holds none of the libraries, which are this
    // system's.
    if (!context.installRoot.empty())
        argv.insert(argv.end(), {"--root=" + context.installRoot, "--force-script-chrootless",
                                 "--force-depends"});
    argv.insert(argv.end(), {"-i", checkedPackage});
    return argv;
}

void BaseUpdate::startInstaller(const std::vector<std::string>& argv) const {
    // The installer gets the copy that passed the checks, in a folder only the updater may
    // write: whatever happens to the downloaded file since, it installs those bytes.
    if (checkedPackage.empty())
        throw std::runtime_error("no checked package to install");
    if (packageType == kSetupProgram && ::chmod(checkedPackage.c_str(), 0700) != 0)
        throw std::runtime_error("couldn't make the installer program executable");
    int error = 0;
    if (ext::spawn_detached(argv, &error) != 0)
        throw std::runtime_error("couldn't start '" + argv.front() + "', error " +
                                 std::to_string(error));
}

bool BaseUpdate::readyToInstall() {
    if (!isPending())
        return false;
    if (checkSignature())
        return true;
    discardPackage();
    KLOG_ERROR("Incorrect Signature. Stopping update!");
    // The run ends here: the report of the refused package must go out before it does.
    Singleton<UsageReporter>::instance().waitForPendingReports();
    return false;
}

void BaseUpdate::install() {
    if (!readyToInstall())
        return;
    KLOG_INFO("Installing {} update: {}", "auto", packagePath);
    const bool wasRunning = isAppRunning();
    sendUpdateEvent(static_cast<int>(UsageEvent::InstallUpdateStarted));
    if (packageType == kDebianPackage) {
        if (wasRunning) {
            KLOG_INFO("Closing app instances before update");
            closeAppInstances();
            sleepMs(kCloseWaitMs);
        }
        if (isAppRunning()) {
            KLOG_WARN("{} is still running, its update stays pending", kind.name);
            return;
        }
        startInstaller(dpkgInstall());
    } else {
        std::vector<std::string> argv{checkedPackage, "/S"};
        if (wasRunning)
            argv.push_back("--force-run");
        startInstaller(argv);
    }
}

}  // namespace kvl
