#pragma once

// The common base of the feature workers: an outgoing queue that any thread fills and the service's
// loop thread drains, and an atomic status. Connection notices do nothing unless a worker overrides
// them.

#include <atomic>
#include <cstdint>

#include "communication/io/LockedQueue.h"
#include "service/websocket/worker/WorkerInterface.h"

namespace kvl {

class Worker : public WorkerInterface {
  public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // Messages still queued are dropped.
    ~Worker() override = default;

    void onAppDisconnected(const std::string& connectionId,
                           const std::string& applicationName) override;
    void onAppConnected(const AppIdentity& identity) override;
    rpc::Message takeMessage() override;
    bool hasMessages() const override;
    void setWakeup(Wakeup* loop) override;

    // Moves the message into the outgoing queue; any thread.
    void enqueue(rpc::Message& message);
    void enqueue(rpc::Message&& message);

    // False (nothing logged) when the status is already `status`; else logs the change at debug
    // severity, stores it and gives true. One thread at a time changes a worker's status.
    bool setStatus(WorkerStatus status);
    WorkerStatus getStatus() const;

  private:
    LockedQueue outgoing;
    std::atomic<std::int32_t> status{0};
};

}  // namespace kvl
