#pragma once

// The record of one peer that reaches the per-session service through the dispatcher: the type of
// its origin and whether that origin is allowed or blocked, the application it authorized as, its
// identity, whether it is the main connection of its application, and the queue of messages that
// wait to be written to it.
//
// Every operation takes the record's mutex for its whole run. Records live in shared pointers; a
// caller may keep using a record after the holder dropped it. The record never calls back into its
// holder, so the lock order holder-then-record cannot be reversed.
//
// A long message to an application that joins "C_KORVEL" chunks (Palvane, the call-record viewer)
// goes out in chunks, cut one at a time as the queue is taken from: it waits whole, and each chunk
// is made only when it is sent.
//
// The outgoing queue is bounded in bytes: a peer whose messages are not taken cannot grow memory
// without limit. A message that would take the queue past its bound is never dropped on its own:
// the record overflows instead (logged), its queue is emptied and takes nothing more, and the
// service closes the connection, so that its application knows and connects again rather than
// missing messages unseen. A message that goes out in chunks counts against the bound as the one
// chunk that is cut from it at a time: its chunks are cut only as the queue is taken from, and how
// long it is in all is bounded by whoever made it. What every record of a holder queues is counted
// together, whole, so that the service can slow what feeds the queues while they are long.
//
// A record may be held: its peer has not taken what was sent to it before. It keeps queuing up to
// its bound (a held record that goes on getting messages overflows in the end), gives nothing to
// take, and cuts no chunk, until it is let go; what held records queue is counted apart, as it
// waits for their peers, not for the service.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/websocket/AccessTables.h"
#include "service/websocket/worker/AppIdentity.h"
#include "utils/rpc/Message.h"

namespace kvl {

enum class ConnectionType : std::int32_t { UNKNOWN = 0, TCP = 1, PIPE = 2, WSS = 3 };

// By the case-sensitive prefix "tcp:", "pipe:" or "wss:"; UNKNOWN for anything else.
ConnectionType connectionTypeOf(const std::string& id);
// The text before the first colon; empty when there is none.
std::string connectionPrefixOf(const std::string& id);
// The number after the last colon (optional sign and leading digits; 0 without digits); -1 when
// there is no colon, nothing after it, or "*" after it.
std::int64_t connectionNumberOf(const std::string& id);

// Bytes of serialised text a connection's outgoing queue holds at most unless its holder says
// otherwise.
inline constexpr std::size_t kOutgoingByteLimit = std::size_t(64) << 20;

// What the records of one holder queue together: the bytes, of them those of held records, and
// whether one of them overflowed since the holder last looked.
struct QueueTotals {
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::size_t> held{0};
    std::atomic<bool> overflowed{false};
};

// A message waiting in connection queues, in its outgoing form ("id", "message" and either the
// chunk fields of a "C_KORVEL" piece or "msgdata"), serialised once when it is queued. It is
// immutable: a broadcast shares one among every queue it goes to.
struct OutgoingMessage {
    std::string type;               // "message"
    std::string id;                 // "id" when it is a text, else empty
    std::string text;               // the outgoing form serialised; empty when that failed
    std::string error;              // why it could not be serialised
    bool connectionStatus = false;  // an "E_KORVEL" event of type "connectionstatus"
    nlohmann::json statusData;      // its "msgdata", kept for merging

    // The text with "source" set to the connection id, exactly as the outgoing form with that
    // field serialises (the keys of the form all sort before "source").
    std::string textFor(const std::string& connectionId) const;
    // What textFor writes in place of the text's closing brace: the "source" member and the
    // brace. Empty for a text too short to be an object.
    std::string sourceMemberFor(const std::string& connectionId) const;
};
using OutgoingPtr = std::shared_ptr<const OutgoingMessage>;

// The outgoing form of the message, serialised.
OutgoingPtr makeOutgoing(const rpc::Message& message);

// A "connectionstatus" event that stands for an older one not sent yet and the newer one: the
// newer one's id and "connected" list, and the "disconnected" members of both (the older one's
// connections first), so that no application misses a connection that went.
OutgoingPtr mergeConnectionStatus(const OutgoingMessage& older, const OutgoingPtr& newer);

class ConnectionInfo {
  public:
    // Throws std::runtime_error "Connection type '<id>' is not supported, origin: <origin>" for
    // an id that is not a "wss:" id. A limit of 0 means kOutgoingByteLimit. The queued bytes and
    // an overflow are also counted in totals, when given.
    ConnectionInfo(const std::string& id, const std::string& origin,
                   std::size_t outgoingByteLimit = kOutgoingByteLimit,
                   std::shared_ptr<QueueTotals> totals = nullptr);
    ~ConnectionInfo();
    ConnectionInfo(const ConnectionInfo&) = delete;
    ConnectionInfo& operator=(const ConnectionInfo&) = delete;

    const std::string& id() const noexcept { return id_; }
    OriginType getOriginType() const noexcept { return originType; }

    bool isAuthorized() const;
    bool isApplicationType(ApplicationType type) const;
    // Allowed, and of the origin class WATCHDOG / WEB.
    bool isWatchdog() const;
    bool isAllowedWeb() const;
    bool isAllowed() const;
    // Authorized, and the application type has the role.
    bool hasApplicationRole(ApplicationRole role) const;
    // Authorized, and the type is one its application may send to the workers.
    bool isMessageTypeAllowed(const std::string& messageType) const;
    bool isBlocked() const;
    bool isMain() const;

    // allowed, blocked and authorized only ever go from false to true.
    void setAllowed();
    void setBlocked();
    // Type, and from the application object: "name" (lower-cased), "host", "version" and the
    // "auth_data" object (empty texts and an empty object where missing or of another kind).
    void setApplication(ApplicationType type, const nlohmann::json& application);
    // main = authorized = true.
    void setAuthorized();
    void setMain(bool main);

    ApplicationType getApplicationType() const;
    std::string getOrigin() const;
    AppIdentity getAppIdentity() const;
    // The application name with its authorization data copied into authData; the empty text
    // (logged) when the name or the data is empty.
    std::string getAppName(nlohmann::json& authData) const;
    // id when the application name equals the argument ignoring case; else the empty text.
    std::string idForApplication(const std::string& applicationName) const;

    // A queued "connectionstatus" event that is not sent yet is replaced, in its place, by a newer
    // one merged with it (mergeConnectionStatus): the application needs the latest list, not each
    // step, and every connection that went.
    void enqueueMessage(const rpc::Message& message);
    void enqueueMessage(const OutgoingPtr& message);
    // Unless senderId equals this record's id.
    void enqueueUnlessSender(const rpc::Message& message, const std::string& senderId);
    void enqueueUnlessSender(const OutgoingPtr& message, const std::string& senderId);
    // When allowed and PALVANE, Q_LARK or ZELVIO, or PORVA for "E_SCREEN_SHARING" only.
    void enqueueIfBroadcastTarget(const rpc::Message& message);
    void enqueueIfBroadcastTarget(const OutgoingPtr& message);
    // A message waits and the record is not held.
    bool hasPendingMessages() const;
    std::size_t pendingCount() const;
    // The oldest message in its outgoing form: "id", "message" and either the chunk fields
    // ("chunkNum", "chunksTotal", "chunk") of a "C_KORVEL" piece or "msgdata", each when present.
    // An empty message when the queue is empty or the record held.
    rpc::Message takeMessage();
    // The oldest message as queued (shared with other queues), or the next chunk of it when it
    // goes out in chunks (logged when its first chunk is cut); empty when the queue is empty or
    // the record held.
    OutgoingPtr takeOutgoing();
    // Held or let go; true when that changed it.
    bool setHeld(bool held);
    bool isHeld() const;
    // Bytes of serialised text queued (of a message going out in chunks, what is not cut yet).
    std::size_t pendingBytes() const;
    // The queue passed its bound: it takes nothing more and the connection is to be closed.
    bool hasOverflowed() const;
    // True once after the queue overflowed: the caller closes the connection.
    bool takeOverflow();

  private:
    // A queued message and the bytes the bound counts for it.
    struct Queued {
        OutgoingPtr message;
        std::size_t bounded = 0;
    };
    // The message at the front of the queue while it goes out in chunks.
    struct Cutting {
        std::string tail;               // its sourceMemberFor this connection
        std::vector<std::size_t> ends;  // of the chunks, in its text with the tail
        std::size_t next = 0;           // the chunk to cut next
        std::size_t uncounted = 0;      // bytes of its text still counted as queued
    };

    bool isBroadcastTarget(const std::string& messageType) const;
    // The message is long and its application joins chunks.
    bool goesInChunks(const OutgoingMessage& message) const;
    std::size_t boundedSizeOf(const OutgoingMessage& message) const;
    void append(const OutgoingPtr& message);
    OutgoingPtr cutNextChunk();
    void countBytes(std::size_t added, std::size_t removed);

    mutable std::mutex mutex;
    const std::string id_;
    const OriginType originType;
    bool allowed = false;
    bool blocked = false;
    bool main = false;
    bool authorized = false;
    ApplicationType applicationType = ApplicationType::UNKNOWN;
    std::deque<Queued> outgoing;
    std::optional<Cutting> cutting;
    std::size_t outgoingBytes = 0;
    std::size_t boundedBytes = 0;
    AppIdentity identity;
    const std::size_t outgoingByteLimit;
    const std::shared_ptr<QueueTotals> totals;
    bool overflowed = false;
    bool overflowReported = false;
    bool held = false;
};

}  // namespace kvl
