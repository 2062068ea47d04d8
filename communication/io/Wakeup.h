#pragma once

// The wake-up of a thread that sleeps until there is work: producers signal it after they queued
// something, the consumer waits on it between rounds of work. A signal that comes while the
// consumer works is kept, so that its next wait returns at once and nothing queued waits for a
// later signal.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kvl {

class Wakeup {
  public:
    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Any thread.
    void signal() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = true;
        }
        ready_.notify_all();
    }

    // Waits until a signal is pending or the time has passed (a negative time: no limit), and
    // consumes the signal. True when woken by a signal.
    bool wait(std::int64_t milliseconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto signalled = [this] { return pending_; };
        bool woken = true;
        if (milliseconds < 0) {
            ready_.wait(lock, signalled);
        } else {
            woken = ready_.wait_for(lock, std::chrono::milliseconds(milliseconds), signalled);
        }
        pending_ = false;
        return woken;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool pending_ = false;
};

}  // namespace kvl
