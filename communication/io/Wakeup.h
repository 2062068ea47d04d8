#pragma once

// The wake-up of a thread that sleeps until there is work: producers signal it after they queued
// something, the consumer waits on it between rounds of work. A signal that comes while the
// consumer works is kept, so that its next wait returns at once and nothing queued waits for a
// later signal.
//
// The consumer watches for a signal for a spell before it sleeps when its waits have been short
// (Watch.h); a producer calls into the kernel only for a sleeping consumer. One consumer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "communication/io/Watch.h"

namespace kvl {

class Wakeup {
  public:
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Any thread.
    void signal() {
        pending_.store(true);
        if (sleeping_.load()) {
            // The consumer checks pending_ under the lock before it sleeps: taking the lock here
            // orders this notification after that check.
            std::lock_guard<std::mutex> lock(mutex_);
            ready_.notify_all();
        }
    }

    // Waits until a signal is pending or the time has passed (a negative time: no limit), and
    // consumes the signal. True when woken by a signal.
    bool wait(std::int64_t milliseconds) {
        if (taken(milliseconds))
            return true;
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_.store(true);
        auto signalled = [this] { return pending_.load(); };
        if (milliseconds < 0)
            ready_.wait(lock, signalled);
        else
            ready_.wait_for(lock, std::chrono::milliseconds(milliseconds), signalled);
        sleeping_.store(false);
        if (milliseconds != 0)
            watcher_.woke();
        return pending_.exchange(false);
    }

  private:
    // Takes a signal that is pending or comes during the watch; a wait of no time looks once.
    bool taken(std::int64_t milliseconds) {
        if (milliseconds == 0)
            return pending_.exchange(false);
        return watcher_.awhile([this] { return pending_.load(std::memory_order_relaxed); }) &&
               pending_.exchange(false);
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::atomic<bool> pending_{false};
    std::atomic<bool> sleeping_{false};
    watch::Watcher watcher_;  // the consumer's
};

}  // namespace kvl
