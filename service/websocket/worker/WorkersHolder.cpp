#include "service/websocket/worker/WorkersHolder.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "logging/Log.h"

namespace kvl {

namespace {

std::uintptr_t addressOf(const WorkerInterface* worker) {
    return reinterpret_cast<std::uintptr_t>(worker);
}

}  // namespace

WorkerEntry::WorkerEntry(std::shared_ptr<WorkerInterface> worker) : worker_(std::move(worker)) {
    if (!worker_)
        throw std::runtime_error(fmt::format("worker pointer is NULL: {:#x}", addressOf(nullptr)));
}

void WorkerEntry::onAppConnected(const AppIdentity& identity) const {
    try {
        worker_->onAppConnected(identity);
    } catch (const std::exception& e) {
        KLOG_ERROR("worker '{}' throwed exception while processing auth: {}", worker_->name(),
                   e.what());
    }
}

void WorkerEntry::onAppDisconnected(const std::string& connectionId,
                                    const std::string& applicationName) const {
    try {
        worker_->onAppDisconnected(connectionId, applicationName);
    } catch (const std::exception& e) {
        KLOG_ERROR("worker {:#x} '{}' throwed exception: {}", addressOf(worker_.get()),
                   worker_->name(), e.what());
    }
}

bool WorkerEntry::process(const std::string& messageType, const rpc::Message& message,
                          const AppIdentity& sender) const {
    try {
        if (!worker_->isSupported(messageType))
            return false;
        return worker_->onMessage(message, sender);
    } catch (const std::exception& e) {
        KLOG_ERROR("worker {:#x} '{}' throwed exception: {}", addressOf(worker_.get()),
                   worker_->name(), e.what());
        return false;
    }
}

void WorkersHolder::add(std::shared_ptr<WorkerInterface> worker) {
    WorkerEntry entry(std::move(worker));
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(std::move(entry));
    WorkerInterface& added = entries.back().worker();
    added.setWakeup(wakeup);
    KLOG_TRACE("added worker {:#x} with name '{}'", addressOf(&added), added.name());
}

void WorkersHolder::setWakeup(Wakeup* loop) {
    std::lock_guard<std::mutex> lock(mutex);
    wakeup = loop;
}

std::size_t WorkersHolder::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
}

void WorkersHolder::clear() {
    std::vector<WorkerEntry> released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        released.swap(entries);
    }
    while (!released.empty())
        released.pop_back();
}

void WorkersHolder::forEachConnected(const AppIdentity& identity) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const WorkerEntry& entry : entries)
        entry.onAppConnected(identity);
}

void WorkersHolder::forEachDisconnected(const std::string& connectionId,
                                        const std::string& applicationName) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const WorkerEntry& entry : entries)
        entry.onAppDisconnected(connectionId, applicationName);
}

bool WorkersHolder::process(const std::string& messageType, const rpc::Message& message,
                            const AppIdentity& sender) const {
    std::lock_guard<std::mutex> lock(mutex);
    bool handled = false;
    for (const WorkerEntry& entry : entries)
        handled = entry.process(messageType, message, sender) || handled;
    return handled;
}

bool WorkersHolder::takeMessage(rpc::Message& message) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const WorkerEntry& entry : entries) {
        WorkerInterface& worker = entry.worker();
        try {
            if (!worker.hasMessages())
                continue;
            message = worker.takeMessage();
            return true;
        } catch (const std::exception& e) {
            KLOG_ERROR("worker {:#x} '{}' throwed exception: {}", addressOf(&worker), worker.name(),
                       e.what());
        }
    }
    return false;
}

}  // namespace kvl
