#pragma once

// The registry of the per-session service's workers, in the order they were added, and the walks
// the message dispatcher makes over them. Each walk holds the registry's mutex for its whole run,
// so every worker call happens one after the other; workers never call back into the registry.
//
// No exception of a worker leaves the registry: exceptions derived from std::exception are logged
// (with the worker's name) and a message whose handling threw counts as not handled by that
// worker.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/websocket/worker/WorkerInterface.h"

namespace kvl {

// One registered worker, with the calls that contain its exceptions.
class WorkerEntry {
  public:
    // Throws std::runtime_error "worker pointer is NULL: 0x0" for an empty pointer.
    explicit WorkerEntry(std::shared_ptr<WorkerInterface> worker);

    void onAppConnected(const AppIdentity& identity) const;
    void onAppDisconnected(const std::string& connectionId,
                           const std::string& applicationName) const;
    // False without calling onMessage when the worker does not take the type; else onMessage's
    // result, false when it threw.
    bool process(const std::string& messageType, const rpc::Message& message,
                 const AppIdentity& sender) const;

    WorkerInterface& worker() const { return *worker_; }

  private:
    std::shared_ptr<WorkerInterface> worker_;
};

class WorkersHolder {
  public:
    WorkersHolder() = default;
    WorkersHolder(const WorkersHolder&) = delete;
    WorkersHolder& operator=(const WorkersHolder&) = delete;

    // Appends the worker and hands it the wakeup; throws (registry unchanged) for an empty pointer.
    void add(std::shared_ptr<WorkerInterface> worker);
    // The wakeup of the thread that takes the workers' messages, handed to every worker added
    // after this call; it must outlive the workers.
    void setWakeup(Wakeup* loop);
    std::size_t size() const;
    // Releases every worker, last added first (their destructors run here, outside the mutex).
    void clear();

    // Every worker's onAppConnected, in order.
    void forEachConnected(const AppIdentity& identity) const;
    // Every worker's onAppDisconnected, in order.
    void forEachDisconnected(const std::string& connectionId,
                             const std::string& applicationName) const;
    // Offers the message to every worker in order (also after one handled it); true when any
    // handled it.
    bool process(const std::string& messageType, const rpc::Message& message,
                 const AppIdentity& sender) const;
    // Takes one message from the first worker (in order) that has any; false when none has. An
    // exception of a worker is logged and that worker skipped.
    bool takeMessage(rpc::Message& message) const;

  private:
    mutable std::mutex mutex;
    std::vector<WorkerEntry> entries;
    Wakeup* wakeup = nullptr;
};

}  // namespace kvl
