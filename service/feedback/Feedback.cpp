#include "service/feedback/Feedback.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common/ZipUtils.h"
#include "config/Config.h"
#include "config/LiveConfig.h"
#include "ext/file/ExtFile.h"
#include "ext/file/FileContent.h"
#include "ext/proc/Session.h"
#include "ext/shell/KnownFolder.h"
#include "gui/AboutFeedback.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "platform/Platform.h"
#include "utils/CurlUtils.h"
#include "utils/FsUtils.h"
#include "utils/LogRedaction.h"
#include "utils/Singleton.h"
#include "utils/SystemInfo.h"
#include "utils/TaskQueue.h"
#include "utils/UsageEvents.h"
#include "utils/UsageReporter.h"

namespace kvl {

namespace {

using json = nlohmann::json;

constexpr const char* kArchiveName = "feedback.zip";

std::mutex& optionsMutex() {
    static std::mutex mutex;
    return mutex;
}

FeedbackOptions& options() {
    static FeedbackOptions current;
    return current;
}

FeedbackOptions currentOptions() {
    std::lock_guard<std::mutex> lock(optionsMutex());
    return options();
}

FeedbackNotifier& notifier() {
    static FeedbackNotifier current;
    return current;
}

// Builds the notifier's slot along with its mutex.
std::mutex& notifierMutex() {
    static std::mutex mutex;
    notifier();
    return mutex;
}

// The reports' turns at the upload: tickets handed out in sending order, served one at a time. A
// ticket given up before its turn is skipped when its turn comes.
class UploadTurns {
  public:
    std::uint64_t take() {
        std::lock_guard<std::mutex> lock(mutex);
        return next++;
    }
    // Waits for the ticket's turn; false when stop came first.
    bool wait(std::uint64_t ticket, const std::atomic<bool>& stop) {
        std::unique_lock<std::mutex> lock(mutex);
        while (serving != ticket) {
            if (stop)
                return false;
            changed.wait_for(lock, std::chrono::milliseconds(10));
        }
        return !stop;
    }
    // Ends the ticket's turn, or gives the ticket up when its turn has not come yet.
    void release(std::uint64_t ticket) {
        std::lock_guard<std::mutex> lock(mutex);
        if (serving != ticket) {
            abandoned.insert(ticket);
            return;
        }
        ++serving;
        while (abandoned.erase(serving) != 0)
            ++serving;
        changed.notify_all();
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::uint64_t> abandoned;
    std::uint64_t next = 0;
    std::uint64_t serving = 0;
};

UploadTurns& turns() {
    static UploadTurns instance;
    return instance;
}

// The feedback tasks; built by the first report, destroyed at exit, which waits for an upload in
// progress and drops the reports still waiting.
TaskQueue& feedbackQueue() {
    static TaskQueue queue(10);
    return queue;
}

// A queued report: logs it when it goes without being sent or tried (dropped at exit).
struct PendingReport {
    std::string type;
    bool handled = false;
    ~PendingReport() {
        if (!handled)
            KLOG_WARN("'{}' feedback dropped at exit before it was sent", type);
    }
};

// The ticket's turn for as long as the object lives (when it came before stop).
class Turn {
  public:
    Turn(std::uint64_t ticket, const std::atomic<bool>& stop)
        : ticket(ticket), held(turns().wait(ticket, stop)) {}
    ~Turn() { turns().release(ticket); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool granted() const { return held; }

  private:
    std::uint64_t ticket;
    bool held;
};

void reportEvent(const FeedbackOptions& o, UsageEvent event, const json& data) {
    if (o.report)
        o.report(static_cast<int>(event), data);
    else
        Singleton<UsageReporter>::instance().sendEvent(event, data);
}

std::uint64_t kibibytes(std::int64_t bytes) {
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) >> 10 : 0;
}

// A folder's sum in KiB; a folder that cannot be named counts 0.
std::uint64_t folderKb(const std::function<std::string()>& folder) {
    try {
        const std::string path = folder();
        return path.empty() ? 0 : kibibytes(directorySize(path));
    } catch (const std::exception& e) {
        KLOG_WARN("feedback: a folder's size is unknown: {}", e.what());
        return 0;
    }
}

std::string programDataDir() {
    return ext::known_folder_path(ExtKnownFolder::ProgramData);
}

std::string roamingDir(const std::string& relative) {
    const std::string roaming = ext::known_folder_path(ExtKnownFolder::RoamingAppData);
    return roaming.empty() ? std::string() : joinPath(roaming, relative);
}

// Settings files go into the archive with their secrets masked.
bool isSettingsFile(const std::string& path) {
    return endsWith(path, ".json");
}

// Adds one entry; false when the source is left out (gone, unreadable, or settings that do not
// parse, which could not be masked). Throws when the archive itself fails.
bool addArchiveEntry(ZipFileWriter& zip, const FeedbackEntry& entry) {
    const auto& [name, source] = entry;
    if (!pathExists(source))
        return false;
    if (isSettingsFile(source)) {
        const std::optional<std::string> text = ext::read_file(source);
        if (!text) {
            KLOG_INFO("feedback archive: '{}' cannot be read, left out", source);
            return false;
        }
        const json settings = json::parse(*text, nullptr, false);
        if (settings.is_discarded()) {
            KLOG_INFO("feedback archive: '{}' is not JSON, left out", source);
            return false;
        }
        const std::string masked =
            redactSecrets(settings).dump(4, ' ', false, json::error_handler_t::replace);
        auto stream = zip.addEntry(name, masked.size(), fileWriteTime(source));
        *stream << masked;
        if (!stream->close())
            throw std::runtime_error(zip.errorText());
        return true;
    }
    const ZipSourceResult added = addFileEntry(zip, name, source);
    if (added == ZipSourceResult::unreadable)
        KLOG_INFO("feedback archive: '{}' cannot be read, left out", source);
    return added == ZipSourceResult::added;
}

bool writeArchive(const std::vector<FeedbackEntry>& entries, const std::string& path) {
    try {
        ZipFileWriter zip(path);
        for (const FeedbackEntry& entry : entries)
            addArchiveEntry(zip, entry);
        zip.close();
        return true;
    } catch (const std::exception& e) {
        KLOG_ERROR("ZipFileWriter failed: {}", e.what());
    }
    return false;
}

void uploadInTurn(std::uint64_t ticket, const json& request, bool sendLogs,
                  const std::atomic<bool>& stop, PendingReport& pending) {
    LogScopeGuard scope("feedback_thread");
    const Turn turn(ticket, stop);
    if (!turn.granted())
        return;
    pending.handled = true;
    const FeedbackOptions o = currentOptions();
    json data = {{"feedbackType", request.value("type", std::string())}};
    reportEvent(o, UsageEvent::KorvelSendingFeedback, data);

    std::string archive;
    std::string attached;
    if (sendLogs) {
        archive = prepareFeedbackArchive();
        if (!archive.empty()) {
            const std::int64_t size = fileSize(archive);
            if (size > kFeedbackArchiveLimit)
                KLOG_INFO("Skipping sending logs because Zip archive size is too large - {} bytes",
                          size);
            else
                attached = archive;
        }
    }

    std::string url = o.url;
    std::string caFile = o.caFile;
    if (url.empty()) {
        const gui::FeedbackEndpoint endpoint = gui::feedbackEndpoint(cfg::liveConfig());
        url = endpoint.url;
        caFile = endpoint.caFile;
    }
    bool sent = false;
    for (int attempt = 0; attempt < kFeedbackTries && !sent; ++attempt) {
        sent = postMultipart(request, url, attached, kFeedbackTimeoutSeconds, caFile);
        if (!sent) {
            if (o.sleep)
                o.sleep(kFeedbackRetryPauseMs);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(kFeedbackRetryPauseMs));
        }
    }

    data["isFeedbackSentSuccessfully"] = sent;
    reportEvent(o, UsageEvent::KorvelFeedbackSent, data);
    // The archive goes also when it was too large to send.
    if (!archive.empty())
        removePath(archive);
    notifyFeedbackResult(sent);
    KLOG_INFO("Feedback sent {}", sent ? "successfully" : "un-successfully");
}

}  // namespace

void configureFeedback(FeedbackOptions o) {
    std::lock_guard<std::mutex> lock(optionsMutex());
    options() = std::move(o);
}

void setFeedbackNotifier(FeedbackNotifier n) {
    std::lock_guard<std::mutex> lock(notifierMutex());
    notifier() = std::move(n);
}

void sendFeedback(const std::string& message, const std::string& email, const std::string& type,
                  bool sendLogs) {
    json context = buildFeedbackContext();
    context["email"] = email;
    context["other"]["sendLogs"] = sendLogs;
    context["other"]["sizes"] = collectStorageSizes();
    json request = {{"type", type}, {"message", message}, {"context", std::move(context)}};
    // What the tasks use is built before their queue, so that it outlives the queue at exit.
    currentOptions();
    notifierMutex();
    const std::uint64_t ticket = turns().take();
    auto pending = std::make_shared<PendingReport>();
    pending->type = type;
    try {
        feedbackQueue().push([ticket, request = std::move(request), sendLogs,
                              pending](const std::atomic<bool>& stop) {
            uploadInTurn(ticket, request, sendLogs, stop, *pending);
        });
    } catch (const std::exception& e) {
        // The report stays queued and starts once a running upload ends.
        KLOG_WARN("feedback upload not started yet: {}", e.what());
    }
}

void uploadFeedback(const json& request, bool sendLogs, const std::atomic<bool>& stop) {
    PendingReport pending;
    pending.type = request.value("type", std::string());
    uploadInTurn(turns().take(), request, sendLogs, stop, pending);
}

std::string prepareFeedbackArchive() {
    std::string path;
    try {
        path = joinPath(platform::writableDir(), kArchiveName);
    } catch (const std::exception& e) {
        KLOG_ERROR("feedback archive: no writable folder: {}", e.what());
        return {};
    }
    KLOG_DEBUG("Preparing feedback archive: {}", path);
    return writeArchive(collectLogFiles(), path) ? path : std::string();
}

std::vector<FeedbackEntry> collectLogFiles() {
    std::vector<FeedbackEntry> entries;
    const auto add = [&entries](const std::string& archiveFolder, const std::string& folder) {
        if (folder.empty())
            return;
        auto files = collectFolderFiles(archiveFolder, folder);
        entries.insert(entries.end(), files.begin(), files.end());
    };
    std::string writable;
    try {
        writable = platform::writableDir();
        add(ext_username(), writable);
    } catch (const std::exception& e) {
        KLOG_WARN("feedback archive: the user's folder is left out: {}", e.what());
    }
    add("OutlookLogs", roamingDir("Tavrin/OutlookIntegration"));
    add("PalvaneAppLogs", roamingDir("Tavrin Palvane/logs"));
    // A process of the system account writes into the machine-wide folder itself: its files are
    // in already.
    const std::string programData = programDataDir();
    std::error_code ignored;
    if (writable.empty() || !std::filesystem::equivalent(writable, programData, ignored))
        add("ProgramData", programData);
    add("q-larkLogs", roamingDir("q-lark/logs"));
    return entries;
}

std::vector<FeedbackEntry> collectFolderFiles(const std::string& archiveFolder,
                                              const std::string& folder) {
    struct Candidate {
        std::string path;
        std::int64_t size = 0;
        std::int64_t modified = 0;
    };
    std::vector<Candidate> candidates;
    for (const std::string& path : listFiles(folder)) {
        const std::string extension = fileExtension(fileName(path));
        if (extension != "txt" && extension != "json" && extension != "log")
            continue;
        ExtFileStat st;
        // Regular files only: a link could lead anywhere.
        if (ext_filestat(path.c_str(), &st, 0) < 0 || st.kind != kExtKindFile || st.size <= 0)
            continue;
        candidates.push_back({path, st.size, st.modified});
    }
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    std::vector<FeedbackEntry> entries;
    std::int64_t total = 0;
    for (const Candidate& file : candidates) {
        if (total + file.size >= kFeedbackFolderLimit)
            continue;
        entries.emplace_back(archiveFolder + "/" + fileName(file.path), file.path);
        total += file.size;
    }
    return entries;
}

json buildFeedbackContext() {
    json context;
    context["app"] = {{"version", KORVEL_VERSION_TEXT}};
    context["pbx"] = {
        {"serial", cfg::get("pbxSerial", "")}, {"version", ""}, {"domain", cfg::get("pbx", "")}};
    json other = Singleton<UsageReporter>::instance().getContextObject();
    if (!other.is_object())
        other = json::object();
    const std::int64_t memory = totalMemoryMb();
    const std::int32_t cores = cpuThreadCount();
    other["sysInfo"] = {{"memory", static_cast<std::uint64_t>(memory > 0 ? memory : 0)},
                        {"cpuModel", cpuModel()},
                        {"cpuCores", static_cast<std::uint64_t>(cores > 0 ? cores : 0)}};
    context["other"] = std::move(other);
    return context;
}

json collectStorageSizes() {
    json sizes;
    sizes["programDataLogsKb"] = folderKb(programDataDir);
    sizes["programDataCrashDumpsKb"] = folderKb([] {
        const std::string folder = programDataDir();
        return folder.empty() ? folder : joinPath(folder, "crash_dumps");
    });
    sizes["logsKb"] = folderKb(platform::writableDir);
    sizes["crashDumpsKb"] = folderKb(platform::crashDumpsDir);
    ExtDiskSpace disk;
    try {
        const std::string writable = platform::writableDir();
        if (ext_diskspace(writable.c_str(), &disk) < 0)
            KLOG_WARN("feedback: the disk space of '{}' is unknown", writable);
    } catch (const std::exception& e) {
        KLOG_WARN("feedback: the disk space is unknown: {}", e.what());
    }
    sizes["diskTotalSpaceGb"] = disk.total >> 30;
    sizes["diskFreeSpaceGb"] = disk.free >> 30;
    return sizes;
}

void notifyFeedbackResult(bool sent) {
    std::lock_guard<std::mutex> lock(notifierMutex());
    if (!notifier()) {
        KLOG_INFO("no desktop to tell that the feedback was {}", sent ? "sent" : "not sent");
        return;
    }
    if (sent)
        notifier()("We got your feedback!", "And we really appreciate it, thank you",
                   NotificationIcon::Information);
    else
        notifier()("Failed to send feedback",
                   "Please check your Internet connection and try again later",
                   NotificationIcon::Warning);
}

}  // namespace kvl
