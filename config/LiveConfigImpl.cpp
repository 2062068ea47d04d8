#include "config/LiveConfigImpl.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "ext/Exception.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "utils/rpc/JsonText.h"

namespace cfg {

LiveConfigImpl::LiveConfigImpl(std::string path_)
    : path(std::move(path_)), backupPath(path + ".backup") {
    {
        std::lock_guard<std::mutex> files(fileMutex);
        loadLocked();
    }
    watcher = std::make_unique<kvl::FileWatcher>(
        path, static_cast<std::int32_t>(kTickMs),
        [this](const std::string& file, const kvl::FileStatus& status) {
            onFileChanged(file, status);
        });
    loopThread = std::thread([this] { loop(); });
}

LiveConfigImpl::~LiveConfigImpl() {
    KLOG_DEBUG("closing config '{}'", path);
    stopping = true;
    nudge();
    watcher.reset();
    if (loopThread.joinable())
        loopThread.join();
}

json LiveConfigImpl::get(const std::string& key, const json& defaultValue) {
    try {
        std::lock_guard<std::mutex> lock(rootMutex);
        const auto found = root.find(key);
        if (found != root.end() && !found->is_null())
            return *found;
    } catch (const std::exception& e) {
        KLOG_DEBUG("couldn't get value for key '{}': {}", key, e.what());
    }
    try {
        std::lock_guard<std::mutex> lock(rootMutex);
        root[key] = defaultValue;
        pendingDefaults[key] = defaultValue;
        ++changeCount;
    } catch (const std::exception& e) {
        KLOG_DEBUG("couldn't set value for key '{}', exception: {}", key, e.what());
    }
    nudge();
    return defaultValue;
}

void LiveConfigImpl::set(const std::string& key, const json& value) {
    try {
        std::lock_guard<std::mutex> lock(rootMutex);
        root[key] = value;
        pendingSets[key] = value;
        pendingDefaults.erase(key);
        ++changeCount;
    } catch (const std::exception& e) {
        KLOG_DEBUG("couldn't set value for key '{}', exception: {}", key, e.what());
    }
    nudge();
}

void LiveConfigImpl::setChangeCallback(std::uint64_t context, std::function<void()> callback) {
    std::unique_lock<std::mutex> lock(callbacksMutex);
    const auto found = changeCallbacks.find(context);
    if (found != changeCallbacks.end()) {
        if (callback)
            throw ext::Exception("duplicate change function for context {:#x}", context);
        changeCallbacks.erase(found);
        // The owner may go once this returns: let a call in progress end first, unless the
        // callback removes itself.
        if (std::this_thread::get_id() != loopThreadId)
            callbackDone.wait(lock, [&] { return runningContext != context; });
        return;
    }
    if (callback)
        changeCallbacks.emplace(context,
                                std::make_shared<const std::function<void()>>(std::move(callback)));
}

void LiveConfigImpl::flush() {
    {
        // A save running on another thread counts its changes as saved before it writes them:
        // waiting for the file lock lets it finish, so that the file holds them when we return.
        std::lock_guard<std::mutex> files(fileMutex);
        std::lock_guard<std::mutex> lock(rootMutex);
        if (savedCount >= changeCount)
            return;
    }
    if (save()) {
        callbacksDue = true;
        nudge();
    }
}

namespace {

// Text to settings: an empty object for anything that is not a JSON object (logged).
json parseSettings(const std::string& text) {
    if (text.empty())
        return json::object();
    json value;
    const rpc::Result result = rpc::parseJson(text, value);
    if (result.code != 0) {
        KLOG_DEBUG("couldn't parse config json: {}", result.text);
        return json::object();
    }
    if (!value.is_object()) {
        KLOG_DEBUG("invalid json, file not loaded");
        return json::object();
    }
    return value;
}

}  // namespace

std::optional<json> readSettingsFile(const std::string& path) {
    const std::optional<std::string> text = ext::read_file(path);
    if (!text)
        return std::nullopt;
    return parseSettings(*text);
}

json LiveConfigImpl::readSettings(const std::string& file) {
    auto settings = readSettingsFile(file);
    if (!settings) {
        kvl::sleepMs(10);
        settings = readSettingsFile(file);
    }
    if (!settings) {
        KLOG_DEBUG("couldn't read file '{}'", file);
        return json::object();
    }
    return std::move(*settings);
}

bool LiveConfigImpl::loadLocked() {
    KLOG_DEBUG("loading '{}'", path);
    // The identity before the read: a write that lands during the read shows as a change later.
    fileIdentity = ext::file_identity(path);
    json loaded = readSettings(path);
    repairDue = false;
    if (loaded.empty()) {
        loaded = readSettings(backupPath);
        if (loaded.empty())
            return false;
        KLOG_WARN("settings file '{}' is missing, empty or damaged; using its backup", path);
        repairDue = true;
        unusableSince.restart();
    }
    std::lock_guard<std::mutex> lock(rootMutex);
    // What the program changed and did not save yet survives the load.
    for (const auto& [key, value] : pendingSets.items())
        loaded[key] = value;
    for (const auto& [key, value] : pendingDefaults.items()) {
        const auto found = loaded.find(key);
        if (found == loaded.end() || found->is_null())
            loaded[key] = value;
    }
    if (loaded == root) {
        KLOG_DEBUG("contents didn't change");
        return false;
    }
    KLOG_DEBUG("replacing old json root element");
    root = std::move(loaded);
    return true;
}

bool LiveConfigImpl::loadIfChangedLocked() {
    if (ext::file_identity(path) == fileIdentity)
        return false;
    return loadLocked();
}

bool LiveConfigImpl::save(bool force) {
    std::lock_guard<std::mutex> files(fileMutex);
    // An outside edit that the loop has not taken in yet is loaded first, not overwritten.
    const bool changed = loadIfChangedLocked();
    if (!force && repairDue && !unusableSince.hasElapsedMs(kMinSaveGapMs))
        return changed;
    KLOG_DEBUG("saving '{}'", path);
    lastSave.restart();
    std::string text;
    {
        std::lock_guard<std::mutex> lock(rootMutex);
        savedCount = changeCount;
        pendingSets = json::object();
        pendingDefaults = json::object();
        if (!root.is_object()) {
            KLOG_DEBUG("couldn't store config: root node is not an object");
            return changed;
        }
        text = root.dump(2, ' ', false, json::error_handler_t::replace);
    }
    const auto written = writeFile(path, text);
    writeFile(backupPath, text);
    // What was written, not what is there now: an outside edit may have landed meanwhile.
    fileIdentity = written ? written : ext::file_identity(path);
    if (written)
        repairDue = false;
    return changed;
}

std::optional<ext::FileIdentity> LiveConfigImpl::writeFile(const std::string& file,
                                                           const std::string& text) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            return ext::write_file_atomic(file, text);
        } catch (const std::exception& e) {
            KLOG_DEBUG("couldn't write config to file '{}': {}", file, e.what());
        }
        if (attempt == 0)
            kvl::sleepMs(10);
    }
    return std::nullopt;
}

void LiveConfigImpl::onFileChanged(const std::string&, const kvl::FileStatus&) {
    if (stopping)
        return;
    KLOG_TRACE("file changed {} ", path);
    lastChangeNotice.restart();
    ++noticeCount;
    nudge();
}

void LiveConfigImpl::nudge() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        workDue = true;
    }
    wake.notify_one();
}

// The tick's decisions (runLoopTick) change only with the events that nudge the loop and with
// time: a change becomes due for saving once the least gap since the last save has passed, the
// file is rewritten a rewrite period after it, and a repair of an unusable main file waits for
// notices to go quiet. So the loop sleeps until the earliest of these, and ticks at its old pace
// only while a repair is due.
void LiveConfigImpl::waitForWork() {
    std::int64_t waitMs;
    {
        std::lock_guard<std::mutex> lock(rootMutex);
        waitMs = kRewriteMs - lastSave.elapsedMs();
        if (savedCount < changeCount)
            waitMs = std::min(waitMs, kMinSaveGapMs - lastSave.elapsedMs());
    }
    {
        std::lock_guard<std::mutex> files(fileMutex);
        if (repairDue)
            waitMs = std::min(waitMs, kTickMs);
    }
    if (callbacksDue || noticeCount != handledNotices)
        waitMs = 0;
    std::unique_lock<std::mutex> lock(wakeMutex);
    wake.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(waitMs, 0)),
                  [this] { return workDue || stopping; });
    workDue = false;
}

void LiveConfigImpl::runLoopTick() {
    bool changed = callbacksDue.exchange(false);
    const std::uint64_t notices = noticeCount;
    if (notices != handledNotices) {
        handledNotices = notices;
        std::lock_guard<std::mutex> files(fileMutex);
        if (ext::file_identity(path) != fileIdentity) {
            bool pending;
            {
                std::lock_guard<std::mutex> lock(rootMutex);
                pending = savedCount < changeCount;
            }
            if (pending)
                KLOG_DEBUG("external config changes merged with pending changes");
            changed = loadLocked() || changed;
        }
    }
    bool needSave;
    {
        std::lock_guard<std::mutex> lock(rootMutex);
        needSave = (lastSave.hasElapsedMs(kMinSaveGapMs) && savedCount < changeCount) ||
                   lastSave.hasElapsedMs(kRewriteMs);
    }
    if (!needSave) {
        // A main file left unusable (not one caught in the middle of an outside write) is
        // written again from the settings.
        std::lock_guard<std::mutex> files(fileMutex);
        needSave = repairDue && lastChangeNotice.hasElapsedMs(kMinSaveGapMs);
    }
    if (needSave)
        changed = save() || changed;
    if (changed)
        callChangeCallbacks();
}

void LiveConfigImpl::callChangeCallbacks() {
    std::optional<std::uint64_t> previous;
    for (;;) {
        std::shared_ptr<const std::function<void()>> callback;
        std::uint64_t context = 0;
        {
            std::lock_guard<std::mutex> lock(callbacksMutex);
            auto next = previous ? changeCallbacks.upper_bound(*previous) : changeCallbacks.begin();
            if (next == changeCallbacks.end())
                return;
            context = next->first;
            callback = next->second;
            runningContext = context;
        }
        try {
            (*callback)();
        } catch (const std::exception& e) {
            KLOG_ERROR("change callback of context {:#x} failed: {}", context, e.what());
        } catch (...) {
            KLOG_ERROR("change callback of context {:#x} failed", context);
        }
        {
            std::lock_guard<std::mutex> lock(callbacksMutex);
            runningContext.reset();
        }
        callbackDone.notify_all();
        previous = context;
    }
}

void LiveConfigImpl::loop() {
    kvl::LogScopeGuard scope("liveconfig");
    {
        std::lock_guard<std::mutex> lock(callbacksMutex);
        loopThreadId = std::this_thread::get_id();
    }
    while (!stopping) {
        waitForWork();
        if (stopping)
            break;
        try {
            runLoopTick();
        } catch (const std::exception& e) {
            KLOG_ERROR("loop thread throwed exception: {}", e.what());
        }
    }
    try {
        save(true);
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't save config '{}' at close: {}", path, e.what());
    }
}

}  // namespace cfg
