#include "service/crash/DumpSender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "common/ZipUtils.h"
#include "config/Config.h"
#include "config/LiveUsageSettings.h"
#include "ext/Clock.h"
#include "ext/file/FileContent.h"
#include "ext/proc/Process.h"
#include "logging/Log.h"
#include "platform/Platform.h"
#include "service/crash/ExceptionHandler.h"
#include "utils/Constants.h"
#include "utils/CurlUtils.h"
#include "utils/FsUtils.h"
#include "utils/SystemInfo.h"
#include "utils/UsageEvents.h"
#include "utils/UsageReporter.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kMaxAgeSeconds = 2592000;  // 30 days
constexpr std::int64_t kPartialDumpMaxAgeSeconds = 86400;
constexpr int kRounds = 5;
constexpr std::int64_t kRoundPauseMs = 60000;
constexpr std::int64_t kMinDumpSize = 101;
constexpr std::int64_t kMaxDumpSize = 4000000000;
constexpr std::size_t kDumpsPerRound = 10;
constexpr std::size_t kMarkedKept = 3;
constexpr long kUploadTimeoutSeconds = 28800;
constexpr int kManifestAttempts = 5;
constexpr int kManifestDelaySeconds = 60;
constexpr const char* kDefaultMinDumpVersion = "3.17.8";
constexpr const char* kOwnApp = "korvel";

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

bool isMarkedName(const std::string& name) {
    return contains(name, processedPrefix) || contains(name, ignoredPrefix) ||
           contains(name, debugPrefix);
}

bool hasOkMark(const std::string& path) {
    return contains(fileName(path), okPrefix);
}

bool isZip(const std::string& path) {
    return fileExtension(path) == zipExtension;
}

// A regular file (not a link) directly in the folder, with a dump's extension.
bool isDumpFile(const std::string& path) {
    const std::string extension = fileExtension(path);
    if (std::find(crashFileExtensions.begin(), crashFileExtensions.end(), extension) ==
        crashFileExtensions.end())
        return false;
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A folder of the running user's: nobody else may hand the sender files to upload.
bool isOwnFolder(const std::string& folder) {
    struct stat status {};
    if (folder.empty() || ::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    return status.st_uid == ::geteuid();
}

std::vector<std::string> dumpFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    if (!isOwnFolder(folder))
        return files;
    for (const std::string& path : listFiles(folder)) {
        if (isDumpFile(path))
            files.push_back(path);
    }
    return files;
}

std::string dumpVersionText(const std::string& path) {
    return versionFromFileName(path, std::string(dumpVersionSeparator));
}

std::string localTimeText(std::int64_t seconds, const char* format) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&time, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

}  // namespace

cfg::LiveConfig& dumpSenderSettings(bool system) {
    return system ? cfg::liveConfigOf(cfg::Watchdog) : cfg::liveConfig();
}

DumpSender::DumpSender(const std::string& dumpVersion, DumpSenderOptions options)
    : folder_(ownDumpFolder()), dumpVersion_(dumpVersion), appName_(kOwnApp) {
    setUp(std::move(options));
}

DumpSender::DumpSender(const std::string& dumpVersion, const std::string& dumpFolder,
                       const std::string& appName, DumpSenderOptions options)
    : folder_(dumpFolder), dumpVersion_(dumpVersion), appName_(appName) {
    setUp(std::move(options));
}

void DumpSender::setUp(DumpSenderOptions options) {
    while (folder_.size() > 1 && folder_.back() == '/')
        folder_.pop_back();
    system_ = contains(dumpVersion_, sysAppPrefix);
    options_ = std::move(options);
    settings_ = options_.settings ? options_.settings : &dumpSenderSettings(system_);
    if (options_.traceUrl.empty()) {
        options_.traceUrl = crashTraceUrl(
            cfg::hostSetting(*settings_, "crash_trace_host", std::string(defaultCrashReportHost)));
        options_.traceCaFile = cfg::getFrom<std::string>(*settings_, "crash_trace_ca_file", "");
    }
    if (options_.manifestUrl.empty()) {
        options_.manifestUrl = integrationsManifestUrl(
            cfg::hostSetting(*settings_, "file_server_host", std::string(defaultFileServerHost)));
        options_.manifestCaFile = cfg::getFrom<std::string>(*settings_, "file_server_ca_file", "");
    }
    if (!options_.now)
        options_.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    if (!options_.createdAt)
        options_.createdAt = [](const std::string& path) { return fileCreationTime(path); };
    if (!options_.sleep)
        options_.sleep = [](std::int64_t ms) { sleepMs(ms); };
    if (!options_.report)
        options_.report = [](int event, const json& data) {
            Singleton<UsageReporter>::instance().sendEvent(event, data);
        };
    if (!options_.waitForReports)
        options_.waitForReports = [] {
            Singleton<UsageReporter>::instance().waitForPendingReports();
        };
}

std::vector<std::string> DumpSender::dumpFiles() const {
    return dumpFilesIn(folder_);
}

std::vector<std::string> DumpSender::unmarkedFiles() const {
    std::vector<std::string> files;
    for (const std::string& path : dumpFiles()) {
        if (!isMarkedName(fileName(path)))
            files.push_back(path);
    }
    return files;
}

void DumpSender::run() {
    try {
        deleteOldDumps();
    } catch (...) {
    }
    if (options_.silent == 1 || (options_.silent < 0 && isSilentMode()))
        return;
    minVersion_ = parseVersion(minDumpVersion());
    for (int round = 0; round < kRounds; ++round) {
        if (processRound())
            break;
        options_.sleep(kRoundPauseMs);
    }
    keepNewestMarked();
    settings_->flush();
    options_.waitForReports();
}

std::string DumpSender::minDumpVersion() {
    const json stored = settings_->get("minDumpVersion", kDefaultMinDumpVersion);
    const std::string value = stored.is_string() ? stored.get<std::string>() : std::string();
    bool ok = false;
    const std::string body = httpGetWithAttempts(options_.manifestUrl, ok, kManifestAttempts,
                                                 kManifestDelaySeconds, options_.manifestCaFile);
    if (ok && !body.empty()) {
        const json manifest = json::parse(body, nullptr, false);
        if (manifest.is_object() && !manifest.empty()) {
            const std::string fresh = rpc::getStringValue(
                rpc::fieldOrNull(rpc::fieldOrNull(manifest, "integrations"), "korvel"),
                "minDumpVersion");
            if (!fresh.empty()) {
                settings_->set("minDumpVersion", fresh);
                return fresh;
            }
        }
    }
    return value;
}

void DumpSender::deleteOldDumps() {
    const std::int64_t now = options_.now();
    for (const std::string& path : dumpFiles()) {
        if (now - options_.createdAt(path) > kMaxAgeSeconds)
            removePath(path);
    }
    // A crash helper that was ended before its dump was complete leaves the partial file; one
    // still being written is minutes old at most.
    if (!isOwnFolder(folder_))
        return;
    for (const std::string& path : listFiles(folder_)) {
        struct stat status {};
        if (endsWith(fileName(path), partialDumpSuffix) && ::lstat(path.c_str(), &status) == 0 &&
            S_ISREG(status.st_mode) && now - options_.createdAt(path) > kPartialDumpMaxAgeSeconds)
            removePath(path);
    }
}

void DumpSender::keepNewestMarked() {
    std::vector<std::pair<std::int64_t, std::string>> marked;
    for (const std::string& path : dumpFiles()) {
        if (isMarkedName(fileName(path)))
            marked.emplace_back(options_.createdAt(path), path);
    }
    std::sort(marked.begin(), marked.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = kMarkedKept; i < marked.size(); ++i)
        removePath(marked[i].second);
}

json DumpSender::crashInfo(const std::string& path, const Version& version) const {
    std::string runMode = appName_;
    if (contains(path, "watchdog_"))
        runMode = "watchdog";
    else if (contains(path, "dispatcher_"))
        runMode = "dispatcher";
    return {{"crashDate", localTimeText(options_.createdAt(path), "%Y-%m-%d %H:%M:%S%z")},
            {"runMode", runMode},
            {"crashedVersion", versionToString(version)},
            {"senderVersion", KORVEL_VERSION_TEXT}};
}

void DumpSender::reportCrash(const std::string& path, const Version& version) {
    const UsageEvent event =
        appName_ == kOwnApp ? UsageEvent::KorvelCrashed : UsageEvent::ApplicationCrashed;
    options_.report(static_cast<int>(event), crashInfo(path, version));
}

// A file whose mark cannot be given stays unmarked, and so in the work of the next run.
bool DumpSender::mark(const std::string& path, const std::string& markText, std::string& newPath) {
    newPath = directoryOf(path) + markText + fileName(path);
    if (std::rename(path.c_str(), newPath.c_str()) == 0)
        return true;
    KLOG_WARN("couldn't mark {} as {}", path, markText);
    newPath.clear();
    return false;
}

void DumpSender::countDump() {
    settings_->set("dumpsSent", jsonToInt(settings_->get("dumpsSent", 0)) + 1);
}

// Files without the crash handler's mark are reported and deleted.
void DumpSender::dropUnfinished() {
    for (const std::string& path : unmarkedFiles()) {
        if (hasOkMark(path))
            continue;
        reportCrash(path, parseVersion(dumpVersionText(path)));
        removePath(path);
    }
}

// Files out of the size range (the daily limit's markers among them) are reported only.
void DumpSender::setAsideOutOfRange() {
    for (const std::string& path : unmarkedFiles()) {
        const std::int64_t size = fileSize(path);
        if (size >= kMinDumpSize && size <= kMaxDumpSize)
            continue;
        std::string marked;
        if (mark(path, std::string(ignoredPrefix), marked))
            reportCrash(marked, parseVersion(dumpVersionText(path)));
    }
}

// Dumps of builds older than the minimum version are reported and counted, not sent.
void DumpSender::setAsideTooOld() {
    for (const std::string& path : unmarkedFiles()) {
        const Version version = parseVersion(dumpVersionText(path));
        if (!(version < minVersion_))
            continue;
        if (isZip(path)) {
            reportCrash(path, version);
            removePath(path);
            continue;
        }
        std::string marked;
        if (mark(path, std::string(processedPrefix), marked)) {
            reportCrash(marked, version);
            countDump();
        }
    }
}

// The ten newest go this round; older ones are set aside without an event.
std::vector<std::string> DumpSender::takeNewest() {
    std::vector<std::pair<std::int64_t, std::string>> candidates;
    for (const std::string& path : unmarkedFiles())
        candidates.emplace_back(options_.createdAt(path), path);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> selected;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        std::string marked;
        if (i < kDumpsPerRound)
            selected.push_back(candidates[i].second);
        else
            mark(candidates[i].second, std::string(processedPrefix), marked);
    }
    return selected;
}

// True when every one of the dumps was dealt with.
bool DumpSender::sendDumps(const std::vector<std::string>& selected) {
    const std::string sysInfo = writeSysInfo();
    bool allDone = true;
    for (const std::string& path : selected) {
        if (!processDump(path, sysInfo))
            allDone = false;
    }
    removePath(sysInfo);
    return allDone;
}

bool DumpSender::processRound() {
    try {
        dropUnfinished();
        setAsideOutOfRange();
        setAsideTooOld();
        const std::vector<std::string> selected = takeNewest();
        return selected.empty() || sendDumps(selected);
    } catch (const std::exception& e) {
        KLOG_ERROR("processCrashDumps failed: {}", e.what());
    } catch (...) {
        KLOG_ERROR("processCrashReports failed: Unknown error!");
    }
    return false;
}

std::string DumpSender::writeSysInfo() {
    osVersion_ = osProductVersion();
    osBuild_ = osBuildVersion();
    osName_ = osProductName();
    const std::string model = cpuModel();
    const std::int32_t threads = cpuThreadCount();
    cpu_ = fmt::format("{} x{}", model, threads);
    const std::string reporter = options_.reporterId.empty()
                                     ? Singleton<UsageReporter>::instance().reporterId()
                                     : options_.reporterId;
    std::string text = fmt::format("{} {}\n", appName_, dumpVersion_);
    text += fmt::format("ReporterId: {}\n", reporter);
    text += fmt::format("MachineId: {}\n\n", machineId());
    text += fmt::format("OS: {} {} {}\n", osName_, osVersion_, osBuild_);
    text += fmt::format("total memory: {} MiB\n", totalMemoryMb());
    text += fmt::format("number of cpu threads: {}\n", threads);
    text += fmt::format("cpu 0: {}\n", model);
    const std::string path = folder_ + "/" + std::string(sysInfoFileName);
    removePath(path);  // never through a link left in its place
    ext::write_file_atomic(path, text, 0600, ext::FileModeRule::Always);
    return path;
}

json DumpSender::uploadFields(const std::string& dumpPath) {
    const std::string versionText = dumpVersionText(dumpPath);
    std::string version;
    if (appName_ == kOwnApp)
        version = parseVersion(versionText) == parseVersion(KORVEL_VERSION_TEXT)
                      ? versionText
                      : versionText + "-" + KORVEL_VERSION_TEXT;
    else
        version = appName_ + "_" + versionText;
    const std::string os = osBuild_.empty() ? osName_ + " (" + osVersion_ + ")"
                                            : osName_ + " (" + osVersion_ + "." + osBuild_ + ")";
    const std::string reporter = options_.reporterId.empty()
                                     ? Singleton<UsageReporter>::instance().reporterId()
                                     : options_.reporterId;
    return {{"version", version},      {"os", os},      {"osBuild", osBuild_},
            {"osVersion", osVersion_}, {"brand", cpu_}, {"reporterId", reporter}};
}

bool DumpSender::processDump(const std::string& path, const std::string& sysInfoPath) {
    const Version version = parseVersion(dumpVersionText(path));
    const bool zip = isZip(path);
    if (!zip && dailyLimitReached(*settings_)) {
        // The day's share is used up: the crash is reported, the dump not sent.
        reportCrash(path, version);
        removePath(path);
        return true;
    }
    std::string archive = path;
    if (!zip) {
        archive = path + "." + std::string(zipExtension);
        if (!zipFiles({{std::string(sysInfoFileName), sysInfoPath}, {fileName(path), path}},
                      archive))
            return false;
        std::string marked;
        if (!mark(path, std::string(processedPrefix), marked)) {
            removePath(archive);
            return false;
        }
        countDump();
        reportCrash(marked, version);
    }
    if (postMultipart(uploadFields(archive), options_.traceUrl, archive, kUploadTimeoutSeconds,
                      options_.traceCaFile)) {
        removePath(archive);
        return true;
    }
    return false;
}

std::string ownDumpFolder() {
    try {
        return platform::crashDumpsDir();
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't get crash dump dir: {}", e.what());
        return {};
    }
}

bool hasDumpsToSend(const std::string& folder) {
    for (const std::string& path : dumpFilesIn(folder)) {
        if (!isMarkedName(fileName(path)) && hasOkMark(path))
            return true;
    }
    return false;
}

}  // namespace kvl
