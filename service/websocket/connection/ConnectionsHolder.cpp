#include "service/websocket/connection/ConnectionsHolder.h"

#include <utility>

#include "utils/LogRedaction.h"

namespace kvl {

ConnectionsHolder::ConnectionsHolder(std::size_t limit) : outgoingByteLimit(limit) {}

ConnectionsHolder::Record ConnectionsHolder::createConnection(const std::string& id,
                                                              const std::string& origin) {
    auto record = std::make_shared<ConnectionInfo>(id, origin, outgoingByteLimit, totals);
    std::lock_guard<std::mutex> lock(mutex);
    records[id] = record;
    return record;
}

ConnectionsHolder::Record ConnectionsHolder::getConnection(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = records.find(id);
    return it == records.end() ? Record() : it->second;
}

std::size_t ConnectionsHolder::count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return records.size();
}

void ConnectionsHolder::forEach(
    const std::function<void(const std::string&, const Record&)>& function) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [id, record] : records)
        function(id, record);
}

void ConnectionsHolder::forEachWhile(
    const std::function<bool(const std::string&, const Record&)>& function) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [id, record] : records) {
        if (!function(id, record))
            break;
    }
}

std::string ConnectionsHolder::disconnect(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = records.find(id);
    if (it == records.end())
        return std::string();
    const Record removed = std::move(it->second);
    records.erase(it);
    if (!removed->isMain())
        return std::string();
    const AppIdentity identity = removed->getAppIdentity();
    for (const auto& entry : records) {
        const Record& record = entry.second;
        if (!record->isAuthorized())
            continue;
        const AppIdentity other = record->getAppIdentity();
        if (other.name == identity.name && other.host == identity.host) {
            record->setMain(true);
            return std::string();
        }
    }
    return identity.name;
}

void ConnectionsHolder::resetMain(const std::string& name, const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : records) {
        const Record& record = entry.second;
        if (!record->isMain())
            continue;
        const AppIdentity identity = record->getAppIdentity();
        if (identity.name == name && identity.host == host)
            record->setMain(false);
    }
}

std::string ConnectionsHolder::getTargetId(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : records) {
        std::string id = entry.second->idForApplication(name);
        if (!id.empty())
            return id;
    }
    return std::string();
}

bool ConnectionsHolder::enqueueToApplication(const std::string& name, const rpc::Message& message,
                                             bool mainOnly) {
    std::lock_guard<std::mutex> lock(mutex);
    bool found = false;
    OutgoingPtr shared;
    for (const auto& entry : records) {
        const Record& record = entry.second;
        if (!record->isAuthorized() || record->getAppIdentity().name != name ||
            (mainOnly && !record->isMain()))
            continue;
        if (!shared)
            shared = makeOutgoing(message);
        record->enqueueMessage(shared);
        found = true;
    }
    return found;
}

void ConnectionsHolder::enqueueMessageToAll(const std::string& senderId,
                                            const rpc::Message& message) {
    // Serialised once; every queue shares the one text.
    const OutgoingPtr shared = makeOutgoing(message);
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : records) {
        const Record& record = entry.second;
        if (!record->isApplicationType(ApplicationType::NATIVE_APP) && record->isAllowed() &&
            !record->isBlocked())
            record->enqueueUnlessSender(shared, senderId);
    }
}

void ConnectionsHolder::enqueueBroadcast(const rpc::Message& message) {
    const OutgoingPtr shared = makeOutgoing(message);
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : records)
        entry.second->enqueueIfBroadcastTarget(shared);
}

std::vector<std::string> ConnectionsHolder::getConnectionIds() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const auto& entry : records)
        ids.push_back(entry.first);
    return ids;
}

std::vector<std::string> ConnectionsHolder::getPendingConnections() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> ids;
    for (const auto& entry : records) {
        if (entry.second->hasPendingMessages())
            ids.push_back(entry.first);
    }
    return ids;
}

std::vector<std::string> ConnectionsHolder::takeOverflowed() {
    std::vector<std::string> ids;
    if (!totals->overflowed.exchange(false))
        return ids;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : records) {
        if (entry.second->takeOverflow())
            ids.push_back(entry.first);
    }
    return ids;
}

std::size_t ConnectionsHolder::queuedBytes() const {
    return totals->bytes.load();
}

std::size_t ConnectionsHolder::heldBytes() const {
    return totals->held.load();
}

void ConnectionsHolder::addToConnectedList(nlohmann::json& list, const ConnectionInfo& record) {
    // A refused "authorize" leaves its identity on the record; only authorized ones are listed.
    if (!record.isAuthorized())
        return;
    nlohmann::json authData;
    const std::string name = record.getAppName(authData);
    if (name.empty())
        return;
    nlohmann::json& entries = list[name];
    if (!entries.is_array())
        entries = nlohmann::json::array();
    // Every admitted application sees this list: what the application sent is shared, but not its
    // passwords, tokens or other secrets.
    entries.push_back(redactSecrets(authData));
}

nlohmann::json ConnectionsHolder::getConnectedList() const {
    std::lock_guard<std::mutex> lock(mutex);
    nlohmann::json list = nlohmann::json::object();
    for (const auto& entry : records)
        addToConnectedList(list, *entry.second);
    return list;
}

nlohmann::json ConnectionsHolder::getConnectionEntry(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex);
    nlohmann::json list = nlohmann::json::object();
    const auto it = records.find(id);
    if (it != records.end())
        addToConnectedList(list, *it->second);
    return list;
}

}  // namespace kvl
