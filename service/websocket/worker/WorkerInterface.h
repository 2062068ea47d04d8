#pragma once

// What every feature handler of the per-session service is to the service: a name for the logs,
// the message types it takes, notices of applications that authorize on a connection and of
// connections that end, the handling of one message, and a queue of the messages it wants sent.
//
// The registry (WorkersHolder) calls these operations on the service's loop thread, one worker
// after the other, with its own mutex held: an implementation answers quickly and never calls back
// into the registry.

#include <cstdint>
#include <string>

#include "service/websocket/worker/AppIdentity.h"
#include "utils/rpc/Message.h"

namespace kvl {

class Wakeup;

// The state a worker reports of its feature; the numbers are stable.
enum class WorkerStatus : std::int32_t {
    NOTRUNNING = 0,
    RUNNING = 1,
    TERMINATE = 2,
    RINGING = 3,
    TALKING = 4,
    NOTINSTALLED = 5,
    STREAMING = 6,
};

// "notrunning", "running", "terminate", "ringing", "talking", "notinstalled", "streaming";
// "unknown" for any other value.
std::string workerStatusName(WorkerStatus status);

class WorkerInterface {
  public:
    virtual ~WorkerInterface() = default;

    // The worker's name in log lines.
    virtual std::string name() const = 0;
    // Whether the worker handles messages of the type ("M_HEADSET", ...).
    virtual bool isSupported(const std::string& messageType) const = 0;
    // A web connection ended; applicationName is the application that had authorized on it, or
    // empty.
    virtual void onAppDisconnected(const std::string& connectionId,
                                   const std::string& applicationName) = 0;
    // An application has authorized on a connection.
    virtual void onAppConnected(const AppIdentity& identity) = 0;
    // Handles one message of a supported type; true when handled.
    virtual bool onMessage(const rpc::Message& message, const AppIdentity& sender) = 0;
    // Removes and gives the oldest queued outgoing message; an empty message when there is none.
    virtual rpc::Message takeMessage() = 0;
    virtual bool hasMessages() const = 0;
    // The loop thread's wakeup, which the worker signals each time it queues an outgoing message
    // from now on; the registry hands it over when the worker is added.
    virtual void setWakeup(Wakeup* loop) { (void)loop; }
};

}  // namespace kvl
