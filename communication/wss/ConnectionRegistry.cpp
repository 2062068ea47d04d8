#include "communication/wss/ConnectionRegistry.h"

#include <utility>

namespace wss {

std::string ConnectionRegistry::nextId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return "wss:" + std::to_string(++lastNumber_);
}

bool ConnectionRegistry::add(const std::string& connectionId, const ConnectionHandle& handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle.expired()) {
        return false;
    }
    idsByConnection_[handle] = connectionId;
    connectionsById_[connectionId] = handle;
    queued_[connectionId] = std::make_shared<std::atomic<std::size_t>>(0);
    return true;
}

std::string ConnectionRegistry::idOf(const ConnectionHandle& handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = idsByConnection_.find(handle);
    return it == idsByConnection_.end() ? std::string() : it->second;
}

ConnectionHandle ConnectionRegistry::handleOf(const std::string& connectionId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connectionsById_.find(connectionId);
    return it == connectionsById_.end() ? ConnectionHandle() : it->second;
}

ConnectionHandle ConnectionRegistry::handleOf(const std::string& connectionId,
                                              OutputCounter& queued) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connectionsById_.find(connectionId);
    if (it == connectionsById_.end()) {
        queued.reset();
        return ConnectionHandle();
    }
    auto counter = queued_.find(connectionId);
    queued = counter == queued_.end() ? OutputCounter() : counter->second;
    return it->second;
}

void ConnectionRegistry::appendFragment(const std::string& connectionId, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    fragments_[connectionId].push_back(std::move(text));
}

std::string ConnectionRegistry::takeJoined(const std::string& connectionId, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fragments_.find(connectionId);
    if (it == fragments_.end() || it->second.empty()) {
        return text;
    }
    std::string joined;
    for (const std::string& part : it->second) {
        joined += part;
    }
    joined += text;
    it->second.clear();
    return joined;
}

std::string ConnectionRegistry::remove(const ConnectionHandle& handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = idsByConnection_.find(handle);
    if (it == idsByConnection_.end()) {
        return {};
    }
    std::string id = std::move(it->second);
    idsByConnection_.erase(it);
    connectionsById_.erase(id);
    fragments_.erase(id);
    queued_.erase(id);
    return id;
}

std::map<std::string, ConnectionHandle> ConnectionRegistry::takeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, ConnectionHandle> taken;
    taken.swap(connectionsById_);
    idsByConnection_.clear();
    fragments_.clear();
    queued_.clear();
    return taken;
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionsById_.size();
}

}  // namespace wss
