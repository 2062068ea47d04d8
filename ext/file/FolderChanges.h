#pragma once

// Waits for the entries of one folder to change, so that a watcher looks at the folder when
// something happened there instead of at every period: an entry created, deleted, renamed in or
// out, written and closed, or given other attributes. A write that its writer has not closed yet
// is not an event. Where the folder cannot be watched (it does not exist yet, the system's watches
// are used up), wait returns at once, so that the caller looks at its own period; the watch is
// tried again at every wait.

#include <functional>
#include <string>

namespace ext {

class FolderChanges {
  public:
    explicit FolderChanges(std::string folder);
    ~FolderChanges();
    FolderChanges(const FolderChanges&) = delete;
    FolderChanges& operator=(const FolderChanges&) = delete;

    // Waits until there is a reason to look at the folder: at once when it is not watched, or
    // has only now come to be watched again (what happened before is not known); otherwise when
    // an entry whose name passes relevant changed, or the watch ended (the folder was removed or
    // moved, events were lost). The folder is watched from the constructor on. False when
    // interrupted. The waiting thread's.
    bool wait(const std::function<bool(const std::string& name)>& relevant);

    // Ends a wait in progress and makes every later one return false at once. Any thread.
    void interrupt();

    // Whether the folder is watched now (else a wait returns at once). The waiting thread's.
    bool watched() const { return watch_ >= 0; }

  private:
    // Watches the folder when it is not watched; whether it was watched already.
    bool watching();

    const std::string folder_;
    int events_ = -1;  // the inotify descriptor
    int watch_ = -1;   // the folder's watch in it, -1 when not watched
    int stop_ = -1;    // eventfd written by interrupt
};

}  // namespace ext
