#pragma once

// Tells its owner when files of one folder appear, change or disappear, by listing the folder on a
// thread of its own ("file_watcher") and comparing with the previous listing. A file counts as
// changed when its identity changes (write time in nanoseconds, size, inode), so a rewrite within
// the same second, or a replacement by rename, is seen too. The folder is listed when the system
// tells of a change of a matching entry (FolderChanges), at most once a period; where the folder
// cannot be watched, once every period.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ext/file/FileContent.h"
#include "ext/file/FolderChanges.h"
#include "utils/IntervalStart.h"

namespace kvl {

enum FileStatus : std::int32_t {
    Appeared = 0,     // a matching file is listed that was not recorded
    Changed = 1,      // a recorded file is listed with another identity
    Disappeared = 2,  // a recorded path no longer exists
};

class FileWatcher {
  public:
    using Callback = std::function<void(const std::string& path, const FileStatus& status)>;

    // path names one file ("/dir/settings.json") or a folder and a pattern ("/dir/*.pcl"; with a
    // '*' a name matches when its extension equals the pattern's, byte for byte). The files present
    // now are recorded, not reported; the first poll comes one period later at the earliest. The
    // callback gets
    // the full path; it runs on the watcher's thread, one call at a time. A callback that throws
    // ends that poll (logged); the next poll starts afresh.
    FileWatcher(const std::string& path, std::int32_t periodMs, Callback callback);
    // Waits for a poll in progress; the callback is not called after it returns.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    bool matches(const std::string& path) const;

  private:
    void poll();

    std::string folder;
    std::string pattern;
    bool hasWildcard = false;
    std::atomic<bool> running{true};
    Callback callback;
    std::map<std::string, ext::FileIdentity> files;  // only the constructor and poll touch it
    std::unique_ptr<ext::FolderChanges> changes;     // watched before the first listing
    std::unique_ptr<IntervalStart> interval;
};

}  // namespace kvl
