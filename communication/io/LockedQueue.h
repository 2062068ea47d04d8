#pragma once

// A first-in-first-out queue that any number of threads push to and its owner pops from: the
// inbox and outbox of workers, integrations and the local transports.

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "communication/io/Wakeup.h"
#include "utils/rpc/Message.h"

namespace kvl {

// What pop gives for an empty queue: a default value, and for JSON an empty object ({}), which
// consumers treat as nothing to do.
template <typename T>
T emptyQueueValue() {
    return T();
}

template <>
inline nlohmann::json emptyQueueValue<nlohmann::json>() {
    return nlohmann::json::object();
}

template <typename T>
class BasicLockedQueue {
  public:
    BasicLockedQueue() = default;
    BasicLockedQueue(const BasicLockedQueue&) = delete;
    BasicLockedQueue& operator=(const BasicLockedQueue&) = delete;

    // Appends a copy; the caller's value stays as it is.
    void push(const T& message) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(message);
        }
        signalConsumer();
    }

    // Appends the value by moving it in; the caller is left with the moved-from value (null for
    // JSON values).
    void pushMove(T& message) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(std::move(message));
        }
        signalConsumer();
    }

    // Every push from now on signals the wakeup (none: nullptr); it must outlive the pushes.
    void setWakeup(Wakeup* consumer) { wakeup.store(consumer); }

    // Removes and gives the oldest value, or emptyQueueValue<T>() when there is none.
    T pop() {
        std::lock_guard<std::mutex> lock(mutex);
        if (messages.empty())
            return emptyQueueValue<T>();
        T front = std::move(messages.front());
        messages.pop_front();
        return front;
    }

    // A snapshot: with several consumers the queue may be empty by the time pop runs.
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }

  private:
    void signalConsumer() {
        if (Wakeup* consumer = wakeup.load())
            consumer->signal();
    }

    std::deque<T> messages;
    mutable std::mutex mutex;
    std::atomic<Wakeup*> wakeup{nullptr};
};

// The queue of messages between threads; pop of an empty one gives an empty object message.
using LockedQueue = BasicLockedQueue<rpc::Message>;

}  // namespace kvl
