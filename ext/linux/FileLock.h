#pragma once

// An advisory lock between processes on a lock file (flock). The kernel releases it when the last
// descriptor of the open file closes, so a holder that dies, even by SIGKILL, frees it at once. The
// descriptor is close-on-exec: child processes never inherit a lock. Locks are per open file, so
// two FileLock objects of one process on one path exclude each other as two processes do.

#include <string>

namespace ext {

class FileLock {
  public:
    enum Kind { Exclusive, Shared };

    // Results of tryLock and lock.
    static constexpr int kLocked = 0;  // this object holds the lock now
    static constexpr int kTaken = 1;   // another holder has a conflicting lock (tryLock only)

    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Opens path (creating it with mode 0644 when missing; symbolic links are not followed) and
    // locks it without waiting. Returns kLocked, kTaken, -1 for an empty path or an object that
    // holds a lock already, or -10 when a system call failed (logged at debug level).
    int tryLock(const std::string& path, Kind kind = Exclusive);

    // The same, but waits until the lock is granted; never returns kTaken.
    int lock(const std::string& path, Kind kind = Exclusive);

    // Gives the lock back and closes the file; nothing happens when none is held.
    void unlock() noexcept;

    bool isLocked() const { return fd >= 0; }

    // Hands the locked descriptor over to the caller, who closes it to release the lock.
    int release() noexcept;

  private:
    int acquire(const std::string& path, Kind kind, bool wait);

    int fd = -1;
};

}  // namespace ext
