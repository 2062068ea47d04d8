#include "service/websocket/worker/Worker.h"

#include <utility>

#include "logging/Log.h"

namespace kvl {

std::string workerStatusName(WorkerStatus status) {
    switch (status) {
        case WorkerStatus::NOTRUNNING:
            return "notrunning";
        case WorkerStatus::RUNNING:
            return "running";
        case WorkerStatus::TERMINATE:
            return "terminate";
        case WorkerStatus::RINGING:
            return "ringing";
        case WorkerStatus::TALKING:
            return "talking";
        case WorkerStatus::NOTINSTALLED:
            return "notinstalled";
        case WorkerStatus::STREAMING:
            return "streaming";
    }
    return "unknown";
}

void Worker::onAppDisconnected(const std::string&, const std::string&) {}

void Worker::onAppConnected(const AppIdentity&) {}

rpc::Message Worker::takeMessage() {
    return outgoing.pop();
}

bool Worker::hasMessages() const {
    return outgoing.size() > 0;
}

void Worker::setWakeup(Wakeup* loop) {
    outgoing.setWakeup(loop);
}

void Worker::enqueue(rpc::Message& message) {
    outgoing.pushMove(message);
}

void Worker::enqueue(rpc::Message&& message) {
    outgoing.pushMove(message);
}

bool Worker::setStatus(WorkerStatus newStatus) {
    const auto current = static_cast<WorkerStatus>(status.load());
    if (current == newStatus)
        return false;
    KLOG_DEBUG("status changed from '{}' to '{}'", workerStatusName(current),
               workerStatusName(newStatus));
    status.store(static_cast<std::int32_t>(newStatus));
    return true;
}

WorkerStatus Worker::getStatus() const {
    return static_cast<WorkerStatus>(status.load());
}

}  // namespace kvl
