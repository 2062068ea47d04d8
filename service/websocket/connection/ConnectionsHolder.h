#pragma once

// All connection records of the per-session service by connection id, with the routing
// operations that put a message into the right outgoing queues. Walks visit the records in the
// byte-wise order of their ids.
//
// Every operation takes the holder's mutex for its whole run; walks call record operations, so a
// record's mutex is always taken after the holder's, never before it. Functions passed to forEach
// and forEachWhile run with the holder's mutex held and must not call the holder.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/websocket/connection/ConnectionInfo.h"
#include "utils/rpc/Message.h"

namespace kvl {

class ConnectionsHolder {
  public:
    using Record = std::shared_ptr<ConnectionInfo>;

    // Records made by createConnection hold at most outgoingByteLimit bytes of queued texts.
    explicit ConnectionsHolder(std::size_t outgoingByteLimit = kOutgoingByteLimit);
    ConnectionsHolder(const ConnectionsHolder&) = delete;
    ConnectionsHolder& operator=(const ConnectionsHolder&) = delete;

    // Makes a record (the constructor throws for an id that is not "wss:"; nothing is stored
    // then), stores it under id, replacing one stored there, and gives it.
    Record createConnection(const std::string& id, const std::string& origin);
    // The record, or an empty pointer.
    Record getConnection(const std::string& id) const;
    std::size_t count() const;
    void forEach(const std::function<void(const std::string&, const Record&)>& function) const;
    // As forEach, stopping after the first call that gives false.
    void forEachWhile(const std::function<bool(const std::string&, const Record&)>& function) const;

    // Removes the record. When it was main, the first remaining authorized record with the same
    // application name and host becomes main. Gives the application name when the last main
    // connection of that application (and host) is gone, else the empty text.
    std::string disconnect(const std::string& id);
    // main = false on every main record with exactly this application name and host.
    void resetMain(const std::string& name, const std::string& host);
    // The id of the first record whose application name equals the name ignoring case; else "".
    std::string getTargetId(const std::string& name) const;
    // A copy to every authorized record with exactly this application name (only main ones when
    // mainOnly); true when at least one received it. A name declared in a refused "authorize"
    // receives nothing.
    bool enqueueToApplication(const std::string& name, const rpc::Message& message, bool mainOnly);
    // A copy to every record except the sender's and native applications', and only to
    // connections the user admitted: what goes to all (the applications' authorization data)
    // never reaches an origin that is blocked or still waiting for the user's answer.
    void enqueueMessageToAll(const std::string& senderId, const rpc::Message& message);
    // A copy to every broadcast target (ConnectionInfo::enqueueIfBroadcastTarget).
    void enqueueBroadcast(const rpc::Message& message);
    std::vector<std::string> getConnectionIds() const;
    // The ids whose outgoing queue is not empty and that are not held.
    std::vector<std::string> getPendingConnections() const;
    // The ids whose outgoing queue overflowed since the last call: their connections are to be
    // closed.
    std::vector<std::string> takeOverflowed();
    // The bytes queued by every record made here, also by records the holder no longer keeps.
    std::size_t queuedBytes() const;
    // Of them, those queued by records that are held (ConnectionInfo::setHeld).
    std::size_t heldBytes() const;
    // {application name: [authData of each of its authorized connections, in id order]}.
    nlohmann::json getConnectedList() const;
    // The same for one record; an empty object for an unknown id, an unauthorized record or one
    // without name or authorization data.
    nlohmann::json getConnectionEntry(const std::string& id) const;

  private:
    static void addToConnectedList(nlohmann::json& list, const ConnectionInfo& record);

    mutable std::mutex mutex;
    std::map<std::string, Record> records;
    const std::size_t outgoingByteLimit;
    const std::shared_ptr<QueueTotals> totals = std::make_shared<QueueTotals>();
};

}  // namespace kvl
