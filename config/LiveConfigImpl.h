#pragma once

// The settings file behind cfg::LiveConfig. The "liveconfig" thread saves changes at most about
// once a second (and rewrites the files every five minutes even without changes, which also
// recreates a deleted file), and loads the file when another program changed it. Whether the file
// changed is decided by its identity (nanosecond write time, size, inode) against the one the
// object last read or wrote, never by timing, so neither an outside edit right after a save nor one
// in the same second is missed. Changes made in the program and not yet saved are kept over such a
// load: values set by the program win, defaults stored by get yield to the file's values.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/FileWatcher.h"
#include "config/LiveConfig.h"
#include "ext/Clock.h"
#include "ext/file/FileContent.h"

namespace cfg {

class LiveConfigImpl : public LiveConfig {
  public:
    // Loads the file (or its backup) and starts the watcher and the "liveconfig" thread; a thread
    // that cannot start throws std::system_error.
    explicit LiveConfigImpl(std::string path);
    // Stops the threads and saves both files once more.
    ~LiveConfigImpl() override;
    LiveConfigImpl(const LiveConfigImpl&) = delete;
    LiveConfigImpl& operator=(const LiveConfigImpl&) = delete;

    json get(const std::string& key, const json& defaultValue) override;
    void set(const std::string& key, const json& value) override;
    void setChangeCallback(std::uint64_t context, std::function<void()> callback) override;
    void flush() override;

    static constexpr std::int64_t kTickMs = 250;
    static constexpr std::int64_t kMinSaveGapMs = 1000;
    static constexpr std::int64_t kRewriteMs = 300000;

  private:
    // The settings of one file; an empty object when it is missing or unusable.
    json readSettings(const std::string& file);
    // Loads the file under fileMutex, keeping pending changes; true when root changed.
    bool loadLocked();
    // Loads when the file is not the version last read or written; true when root changed.
    bool loadIfChangedLocked();
    // Saves both files; true when an outside change was loaded first and root changed. Unless
    // forced, a save right after the main file was found unusable waits for a later tick: the
    // file may be in the middle of an outside write, which the save would undo.
    bool save(bool force = false);
    // The identity of the file written; std::nullopt after two failures.
    std::optional<ext::FileIdentity> writeFile(const std::string& file, const std::string& text);
    void onFileChanged(const std::string& file, const kvl::FileStatus& status);
    void loop();
    // Sleeps until the loop has something to decide (see the .cpp), or the stop.
    void waitForWork();
    // Wakes the loop to decide again: a change, a notice of the watcher, the stop.
    void nudge();
    void runLoopTick();
    void callChangeCallbacks();

    const std::string path;
    const std::string backupPath;
    std::atomic<bool> stopping{false};
    std::mutex wakeMutex;  // guards workDue
    std::condition_variable wake;
    bool workDue = false;

    std::mutex callbacksMutex;  // guards changeCallbacks and runningContext
    std::condition_variable callbackDone;
    std::mutex rootMutex;  // guards root, pendingSets, pendingDefaults and both counters
    std::mutex fileMutex;  // serialises loads and saves, guards fileIdentity and repairDue

    kvl::LockedStopwatch lastSave;
    kvl::LockedStopwatch lastChangeNotice;
    std::atomic<std::uint64_t> noticeCount{1};  // the first tick checks the file once
    std::uint64_t handledNotices = 0;           // loop thread only
    std::atomic<bool> callbacksDue{false};

    std::int64_t changeCount = 0;
    std::int64_t savedCount = 0;
    json root = json::object();
    json pendingSets = json::object();      // set since the last save: win over the file
    json pendingDefaults = json::object();  // stored by get since the last save: yield to it

    std::optional<ext::FileIdentity> fileIdentity;  // the main file as last read or written
    bool repairDue = false;              // the main file was unusable and the backup was loaded
    kvl::LockedStopwatch unusableSince;  // restarted when a load finds the main file unusable

    std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> changeCallbacks;
    std::optional<std::uint64_t> runningContext;
    std::thread::id loopThreadId;

    std::thread loopThread;
    std::unique_ptr<kvl::FileWatcher> watcher;
};

}  // namespace cfg
