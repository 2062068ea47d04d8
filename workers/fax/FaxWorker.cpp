#include "workers/fax/FaxWorker.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "ext/Clock.h"
#include "ext/file/FileContent.h"
#include "ext/proc/Session.h"
#include "ext/shell/KnownFolder.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "logging/Strings.h"
#include "platform/PlatformApi.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/FsUtils.h"
#include "utils/pcl/PclConverter.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

using json = nlohmann::json;

constexpr const char* kRequestType = "M_FAX_KORVEL";
constexpr const char* kKorvelType = "M_KORVEL";
constexpr const char* kPalvane = "palvane";
constexpr const char* kTempPrefix = "temp_";
constexpr std::size_t kTaskLimit = 10;
constexpr std::size_t kChunkBytes = 65536;
// A "temp_" file untouched for this long belongs to a job whose writer is gone.
constexpr std::int64_t kStaleTempSeconds = 24 * 60 * 60;

bool isTempName(const std::string& path) {
    return fileStem(path).rfind(kTempPrefix, 0) == 0;
}

// A regular file itself, not a link to one, nor a folder or device.
bool isRegularFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() ==
           std::filesystem::file_type::regular;
}

std::string tiffPathOf(const std::string& pclPath) {
    return pclPath.substr(0, pclPath.size() - 4) + ".tiff";
}

std::int64_t wallClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The file's identity once it has stopped changing: written to at least settleMs ago, or
// unchanged over a whole settle period (a write time in the future proves nothing). Empty when
// the file went away or the stop flag was raised.
std::optional<ext::FileIdentity> settledIdentity(const std::string& path, std::int64_t settleMs,
                                                 const std::atomic<bool>& stopping) {
    std::optional<ext::FileIdentity> identity = ext::file_identity(path);
    while (identity && !stopping) {
        if (wallClockNs() - identity->modifiedNs >= settleMs * 1000000)
            return identity;
        sleepUnlessStopped(settleMs, stopping);
        std::optional<ext::FileIdentity> later = ext::file_identity(path);
        if (later && *later == *identity)
            return later;
        identity = later;
    }
    return std::nullopt;
}

// True when the TIFF's header says that it holds no page (its first directory offset is 0), as
// the converter leaves it for a job without a form feed.
bool tiffHasNoPage(const std::string& path) {
    FILE* stream = nullptr;
    if (kvl_platform_fopen(path.c_str(), &stream) != 0)
        return false;
    unsigned char header[8] = {};
    const std::size_t n = std::fread(header, 1, sizeof header, stream);
    std::fclose(stream);
    if (n != sizeof header)
        return false;
    const bool little = header[0] == 'I' && header[1] == 'I';
    const bool big = header[0] == 'M' && header[1] == 'M';
    if (!little && !big)
        return false;
    return header[4] == 0 && header[5] == 0 && header[6] == 0 && header[7] == 0;
}

// The fax file opened for reading; null (logged) when it is no regular file or cannot be opened.
FILE* openFaxFile(const std::string& tiffPath) {
    FILE* stream = nullptr;
    const int rc = isRegularFile(tiffPath) ? kvl_platform_fopen(tiffPath.c_str(), &stream) : -10;
    if (rc < 0 || !stream) {
        KLOG_ERROR("couldn't open fax file '{}' for reading, rcode {}", tiffPath, rc);
        return nullptr;
    }
    return stream;
}

// A fax file's content in chunks of kChunkBytes, as far as it was read.
struct FaxChunks {
    std::vector<std::vector<std::uint8_t>> chunks;
    std::uint64_t total = 0;
    bool readError = false;  // a read failed before the end of the file
};

// Reads the stream to its end, or until the stop flag is raised.
FaxChunks readFaxChunks(FILE* stream, const std::atomic<bool>& stopping) {
    FaxChunks read;
    while (!stopping) {
        std::vector<std::uint8_t> chunk(kChunkBytes);
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), stream);
        if (n > 0) {
            chunk.resize(n);
            read.total += n;
            read.chunks.push_back(std::move(chunk));
        }
        if (n < kChunkBytes) {
            read.readError = std::ferror(stream) != 0;
            break;
        }
    }
    return read;
}

}  // namespace

FaxWorker::FaxWorker() : FaxWorker(Options()) {}

FaxWorker::FaxWorker(Options options_) : options(std::move(options_)) {
    tasks = std::make_unique<TaskQueue>(kTaskLimit);
    // Before the user's first fax (or the fax printer's installation) the folder is not there,
    // and only root may make it: a session that runs then gets its faxes once it is.
    if (!trySetUpSpoolFolder())
        tasks->push([this](const std::atomic<bool>& stopping) { retrySpoolFolder(stopping); });
}

FaxWorker::~FaxWorker() {
    std::unique_ptr<FileWatcher> stopped;
    {
        std::lock_guard<std::mutex> lock(folderMutex);
        closing = true;
        stopped = std::move(watcher);
        if (retryChanges)
            retryChanges->interrupt();
    }
    stopped.reset();
    tasks.reset();
}

std::string FaxWorker::spoolFolder() const {
    std::lock_guard<std::mutex> lock(folderMutex);
    return folder;
}

std::string FaxWorker::name() const {
    return "fax_worker";
}

bool FaxWorker::isSupported(const std::string& messageType) const {
    return messageType == kRequestType || messageType == kKorvelType;
}

bool FaxWorker::setUpSpoolFolder() {
    if (userFolder.empty()) {
        const std::string programData = ext::known_folder(ExtKnownFolder::ProgramData);
        if (!programData.empty())
            userFolder =
                joinPath(joinPath(joinPath(programData, "Tavrin"), "FaxPrinter"), ext_username());
    }
    const std::string& own = userFolder;
    // The printing folder is root's and closed to every other account; the print backend makes
    // each user's folder in it for that user. A folder that is not this user's alone (another
    // account made it while the folder was open, or it is a link) is never watched: nobody may
    // hand this user's worker faxes to send, nor keep the user's own from it.
    std::string why = "the machine-wide data folder is not available";
    const KvlOwnDir found =
        own.empty() ? KvlOwnDir::Missing : kvl_platform_own_private_dir(own.c_str(), &why);
    std::error_code error;
    const std::string resolved =
        found == KvlOwnDir::Ready ? std::filesystem::canonical(own, error).string() : std::string();
    if (found == KvlOwnDir::Ready && error) {
        why = fmt::format("couldn't resolve '{}': {}", own, error.message());
        return reportFolderProblem(KvlOwnDir::Missing, why);
    }
    if (found != KvlOwnDir::Ready)
        return reportFolderProblem(found, why);
    const std::string spool = own + "/";
    {
        std::lock_guard<std::mutex> lock(folderMutex);
        if (closing)
            return true;
        folder = spool;
        resolvedFolder = resolved;
        // Watch first, then look at what is there, so that no job falls between the two; a job
        // seen by both is converted once (the second task finds its file gone).
        watcher = std::make_unique<FileWatcher>(
            spool + "*.pcl", options.watchPeriodMs,
            [this](const std::string& path, const FileStatus& status) {
                onFileChanged(path, status);
            });
    }
    KLOG_INFO("Expecting FaxPrinter files in {}", spool);
    queueLeftovers(spool);
    return true;
}

bool FaxWorker::reportFolderProblem(KvlOwnDir found, const std::string& why) {
    // Each new reason once; the same one again at every retry only at trace level.
    if (why == folderProblem) {
        KLOG_TRACE("the fax folder is not there yet: {}", why);
        return false;
    }
    folderProblem = why;
    if (found == KvlOwnDir::Refused)
        KLOG_ERROR("couldn't set up the fax folder: {}; faxes wait until it is this user's own",
                   why);
    else
        KLOG_INFO("couldn't set up the fax folder yet: {}; it is made at the user's first fax",
                  why);
    return false;
}

bool FaxWorker::trySetUpSpoolFolder() {
    try {
        return setUpSpoolFolder();
    } catch (const std::exception& e) {
        return reportFolderProblem(KvlOwnDir::Missing, e.what());
    }
}

std::unique_ptr<ext::FolderChanges> FaxWorker::watchTowardsSpoolFolder(std::string& nextName) {
    if (userFolder.empty())
        return nullptr;
    namespace fs = std::filesystem;
    const auto typeOf = [](const fs::path& path) {
        std::error_code error;
        return fs::symlink_status(path, error).type();
    };
    std::unique_ptr<ext::FolderChanges> changes;
    // The first part of the path that is missing (or no folder) is watched for in the folder
    // above it. A part made between the walk and the watch is not told by the watch: the walk
    // then goes on from there.
    for (;;) {
        fs::path missing(userFolder);
        if (typeOf(missing) != fs::file_type::not_found)
            return nullptr;
        fs::path above = missing.parent_path();
        std::error_code error;
        while (!fs::is_directory(above, error)) {
            if (above == above.parent_path())
                return nullptr;
            missing = above;
            above = above.parent_path();
        }
        const fs::file_type walked = typeOf(missing);
        changes = std::make_unique<ext::FolderChanges>(above.string());
        if (!changes->watched())
            return nullptr;
        if (typeOf(missing) == walked) {
            nextName = missing.filename().string();
            break;
        }
    }
    std::lock_guard<std::mutex> lock(folderMutex);
    if (closing)
        changes->interrupt();
    retryChanges = changes.get();
    return changes;
}

void FaxWorker::retrySpoolFolder(const std::atomic<bool>& stopping) {
    LogScopeGuard scope("fax");
    // Where the path to the folder is missing a part, the nearest folder that is there is
    // watched (before the folder is looked at, so that nothing falls between) and the folder is
    // looked at again when that part comes; otherwise it is looked at every period.
    while (!stopping) {
        std::string nextName;
        std::unique_ptr<ext::FolderChanges> changes = watchTowardsSpoolFolder(nextName);
        const bool ready = trySetUpSpoolFolder();
        bool interrupted = false;
        if (!ready && changes)
            interrupted = !changes->wait([&](const std::string& name) { return name == nextName; });
        else if (!ready)
            sleepUnlessStopped(options.watchPeriodMs, stopping);
        if (changes) {
            std::lock_guard<std::mutex> lock(folderMutex);
            retryChanges = nullptr;
        }
        if (ready || interrupted)
            break;
    }
}

void FaxWorker::queueLeftovers(const std::string& spool) {
    const std::int64_t staleBefore = wallClockNs() - kStaleTempSeconds * 1000000000;
    for (const std::string& path : listFiles(spool)) {
        if (!isRegularFile(path))
            continue;
        if (isTempName(path)) {
            const std::optional<ext::FileIdentity> identity = ext::file_identity(path);
            if (identity && identity->modifiedNs < staleBefore) {
                KLOG_INFO("removing stale fax spool file '{}'", path);
                removePath(path);
            }
            continue;
        }
        const std::string extension = fileExtension(fileName(path));
        if (extension == "pcl") {
            KLOG_INFO("fax job left from before: {}", path);
            pushConversion(path);
        } else if (extension == "tiff" && !pathExists(path.substr(0, path.size() - 5) + ".pcl")) {
            KLOG_INFO("converted fax left from before: {}", path);
            pushDelivery(path, false);
        }
    }
}

void FaxWorker::onFileChanged(const std::string& path, const FileStatus& status) {
    if (status != FileStatus::Appeared)
        return;
    if (isTempName(path) || fileExtension(fileName(path)) != "pcl")
        return;
    KLOG_INFO("New fax found: {}", path);
    pushConversion(path);
}

void FaxWorker::pushConversion(const std::string& pclPath) {
    tasks->push(
        [this, pclPath](const std::atomic<bool>& stopping) { convertAndSend(stopping, pclPath); });
}

void FaxWorker::pushDelivery(const std::string& tiffPath, bool heldOnly) {
    tasks->push([this, tiffPath, heldOnly](const std::atomic<bool>& stopping) {
        std::lock_guard<std::mutex> lock(taskMutex);
        if (stopping || !pathExists(tiffPath))
            return;
        LogScopeGuard scope("fax");
        deliverOrHold(stopping, tiffPath, heldOnly);
    });
}

void FaxWorker::convertAndSend(const std::atomic<bool>& stopping, const std::string& pclPath) {
    std::lock_guard<std::mutex> lock(taskMutex);
    if (stopping)
        return;
    LogScopeGuard scope("fax");
    if (!pathExists(pclPath)) {
        // Taken by an earlier task for the same job, or removed by someone else.
        KLOG_INFO("fax job '{}' is gone", pclPath);
        return;
    }
    if (!isRegularFile(pclPath)) {
        KLOG_ERROR("fax job '{}' is not a regular file, ignored", pclPath);
        return;
    }
    const std::string tiffPath = tiffPathOf(pclPath);
    for (;;) {
        const std::optional<ext::FileIdentity> before =
            settledIdentity(pclPath, options.settleMs, stopping);
        if (!before) {
            if (!stopping)
                KLOG_WARN("fax job '{}' is gone", pclPath);
            return;
        }
        KLOG_INFO("converting pcl file '{}'", pclPath);
        // A TIFF of an earlier, unfinished attempt (or anything else by that name) goes first:
        // the converter creates the file afresh and never writes through a link.
        if (pathExists(tiffPath))
            removePath(tiffPath);
        try {
            PclConverter().convert(pclPath, tiffPath);
        } catch (const std::exception& e) {
            KLOG_ERROR("couldn't convert pcl: {}", e.what());
            removePath(pclPath);
            removePath(tiffPath);
            return;
        }
        if (stopping)
            return;  // both files stay; the next start converts the job again
        if (ext::file_identity(pclPath) == before)
            break;
        KLOG_WARN("fax job '{}' changed while it was converted; converting it again", pclPath);
    }
    if (tiffHasNoPage(tiffPath)) {
        KLOG_WARN("fax job '{}' has no page; nothing is sent", pclPath);
        removePath(pclPath);
        removePath(tiffPath);
        return;
    }
    removePath(pclPath);
    deliverOrHold(stopping, tiffPath, false);
}

void FaxWorker::deliverOrHold(const std::atomic<bool>& stopping, const std::string& tiffPath,
                              bool heldOnly) {
    HeldFax fax;
    fax.id = rpc::newUuidText();
    fax.name = documentName(tiffPath);
    // The announcement a fax gets when it has to wait, made before the fax is recorded as held
    // with it, so that a "ready" in between finds the announcement known.
    rpc::Message announcement = faxEvent("printing_start", {{"id", fax.id}, {"name", fax.name}});
    bool hold = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        const bool connected = !palvaneConnections.empty();
        const auto found = held.find(tiffPath);
        if (found != held.end()) {
            // Waiting for Palvane, or taken by another delivery already.
            if (!connected || found->second.sending)
                return;
            found->second.sending = true;
            fax = found->second;
        } else if (heldOnly) {
            // Sent whole meanwhile (Palvane said "ready" twice): its file goes once it is taken.
            return;
        } else if (!connected) {
            fax.announcement = announcement.getId();
            held.emplace(tiffPath, fax);
            heldAnnouncements[fax.announcement] = tiffPath;
            hold = true;
        }
    }
    if (hold) {
        // The announcement waits for Palvane (and starts it); the fax itself stays on disk until
        // Palvane is ready for it.
        KLOG_INFO("Palvane is not connected; fax '{}' waits for it", fax.name);
        enqueue(std::move(announcement));
        return;
    }
    const bool sent = sendFax(stopping, tiffPath, fax);
    std::lock_guard<std::mutex> lock(stateMutex);
    const auto found = held.find(tiffPath);
    if (found == held.end())
        return;
    if (sent)
        held.erase(found);
    else
        found->second.sending = false;  // it waits for the next "ready"
}

bool FaxWorker::sendFax(const std::atomic<bool>& stopping, const std::string& tiffPath,
                        const HeldFax& fax) {
    KLOG_INFO("sending fax file '{}'", tiffPath);
    FILE* stream = openFaxFile(tiffPath);
    if (!stream)
        return false;
    KLOG_INFO("document '{}', ? pages", fax.name);
    reportIntegrationUsage(options.usageEvent, UsageEvent::FaxPrinterIntegrationUsed,
                           json::object());
    sendEvent("printing_start", {{"id", fax.id}, {"name", fax.name}});

    const FaxChunks read = readFaxChunks(stream, stopping);
    std::fclose(stream);
    if (stopping)
        return false;  // the TIFF stays for the next start
    if (read.readError) {
        // A shortened file must never pass for the whole fax; it stays for the next start.
        KLOG_ERROR("couldn't read fax file '{}' after {} bytes", tiffPath, read.total);
        return false;
    }
    KLOG_INFO("{} chunks of total size {}", read.chunks.size(), read.total);
    if (read.chunks.empty()) {
        removePath(tiffPath);
        return true;
    }
    return sendFaxChunks(stopping, tiffPath, fax, read.chunks, read.total);
}

bool FaxWorker::sendFaxChunks(const std::atomic<bool>& stopping, const std::string& tiffPath,
                              const HeldFax& fax,
                              const std::vector<std::vector<std::uint8_t>>& chunks,
                              std::uint64_t total) {
    const std::string size = std::to_string(total);
    sendEvent("newfile", {{"id", fax.id}, {"filesize", size}});
    const std::size_t count = chunks.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (stopping)
            return false;  // part of the fax is queued: the whole of it goes again next time
        std::string text = base64EncodeBytes(chunks[i]);
        KLOG_DEBUG("sending chunk #{}, {} bytes", i, text.size());
        // The TIFF goes once the service took the last chunk from the worker's queue.
        sendEvent("fileChunk",
                  {{"id", fax.id},
                   {"filesize", size},
                   {"chunkNum", i},
                   {"chunksTotal", count},
                   {"chunk", std::move(text)}},
                  i + 1 == count ? tiffPath : std::string());
    }
    return true;
}

rpc::Message FaxWorker::faxEvent(const std::string& type, json data) {
    rpc::Message event = makeEvent(type, std::move(data), AppKind::FAXPRINTER);
    event.setRequired(kPalvane);
    return event;
}

void FaxWorker::sendEvent(const std::string& type, json data, const std::string& doneFile) {
    rpc::Message event = faxEvent(type, std::move(data));
    if (!doneFile.empty()) {
        std::lock_guard<std::mutex> lock(stateMutex);
        removeWhenTaken[event.getId()] = doneFile;
    }
    enqueue(std::move(event));
}

rpc::Message FaxWorker::takeMessage() {
    rpc::Message message = Worker::takeMessage();
    if (message.empty())
        return message;
    std::string done;
    std::string deliverNow;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        const auto announced = heldAnnouncements.find(message.getId());
        if (announced != heldAnnouncements.end()) {
            const std::string path = announced->second;
            heldAnnouncements.erase(announced);
            const auto found = held.find(path);
            // A fax that Palvane is ready for goes with an announcement of its own: this one,
            // without its target, is dropped by the delivery.
            if (found == held.end() || found->second.superseded)
                return rpc::Message();
            if (palvaneConnections.empty()) {
                // From now on the service holds it for Palvane.
                found->second.announcementTaken = true;
                return message;
            }
            // Palvane connected after the fax was held: the service would hand it this
            // announcement at once, and the fax would be announced again when it goes. The fax
            // goes now, whole, under an announcement of its own. (The service delivers what the
            // loop takes next on this thread, and it learns of Palvane's connections on it too,
            // so the two agree on whether Palvane is there.)
            found->second.superseded = true;
            deliverNow = path;
        }
        if (deliverNow.empty()) {
            const auto found = removeWhenTaken.find(message.getId());
            if (found == removeWhenTaken.end())
                return message;
            done = found->second;
            removeWhenTaken.erase(found);
        }
    }
    if (!deliverNow.empty()) {
        LogScopeGuard scope("fax");
        KLOG_INFO("Palvane is connected: sending the waiting fax '{}'", documentName(deliverNow));
        pushDelivery(deliverNow, true);
        return rpc::Message();
    }
    removePath(done);
    return message;
}

std::string FaxWorker::documentName(const std::string& path) {
    const std::string stem = fileStem(path);
    const std::vector<std::string> parts = splitString(stem, '_');
    std::string name;
    for (std::size_t i = 2; i < parts.size(); ++i) {
        if (!name.empty())
            name += '_';
        name += parts[i];
    }
    return name.empty() ? stem : name;
}

void FaxWorker::onAppConnected(const AppIdentity& identity) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // A connection that authorizes again as another application no longer speaks for Palvane.
    if (identity.name == kPalvane)
        palvaneConnections.insert(identity.connectionId);
    else
        palvaneConnections.erase(identity.connectionId);
}

void FaxWorker::onAppDisconnected(const std::string& connectionId, const std::string&) {
    std::lock_guard<std::mutex> lock(stateMutex);
    palvaneConnections.erase(connectionId);
}

void FaxWorker::onPalvaneReady() {
    std::vector<std::string> waiting;
    std::vector<std::string> withdrawn;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (auto& [path, fax] : held) {
            if (fax.sending)
                continue;
            // The fax goes whole, announced in its place at the head of its events; the
            // announcement sent when it was held is taken back, from the service if it holds it
            // (it would hand it to Palvane now), or from this worker's queue.
            fax.superseded = true;
            if (fax.announcementTaken)
                withdrawn.push_back(fax.announcement);
            waiting.push_back(path);
        }
    }
    if (waiting.empty())
        return;
    KLOG_INFO("Palvane is ready: sending {} waiting faxes", waiting.size());
    // Before the service's next loop step hands Palvane what it held for it.
    if (options.withdrawHeld)
        for (const std::string& id : withdrawn)
            options.withdrawHeld(kPalvane, id);
    for (const std::string& path : waiting)
        pushDelivery(path, true);
}

bool FaxWorker::acceptRequestedFile(const std::string& path, std::string& resolved) const {
    std::string base;
    {
        std::lock_guard<std::mutex> lock(folderMutex);
        base = resolvedFolder;
    }
    if (base.empty() || path.empty())
        return false;
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    if (error)
        return false;
    resolved = real.string();
    return real.parent_path().string() == base &&
           fileExtension(real.filename().string()) == "pcl" && isRegularFile(resolved);
}

bool FaxWorker::onMessage(const rpc::Message& message, const AppIdentity& sender) {
    const std::string type = message.getString("message");
    if (type == kKorvelType) {
        if (sender.name == kPalvane && message.getCommand() == "ready") {
            LogScopeGuard scope("fax");
            {
                // Only an authorized connection speaks for Palvane; it counts as connected.
                std::lock_guard<std::mutex> lock(stateMutex);
                palvaneConnections.insert(sender.connectionId);
            }
            onPalvaneReady();
        }
        return false;
    }
    LogScopeGuard scope("fax");
    rpc::Result result;
    const std::string command = toLower(rpc::readString(message.getMsgData(), "command", result));
    if (command.empty()) {
        KLOG_ERROR("couldn't get 'command' field");
        enqueue(makeErrorResponseWithData(message, json::object(), reason::kMissingCommandField,
                                          AppKind::KORVEL_FAX));
        return false;
    }
    if (type != kRequestType || command != "send_file")
        return false;
    KLOG_INFO("received 'send_file' command from {}", message.getString("source"));
    const std::string requested = rpc::Message::getString(message.getMsgData(), "file");
    std::string resolved;
    if (!acceptRequestedFile(requested, resolved)) {
        KLOG_ERROR("'send_file' of '{}' refused: not a .pcl file in the fax folder", requested);
        return true;
    }
    pushConversion(spoolFolder() + fileName(resolved));
    return true;
}

}  // namespace kvl
