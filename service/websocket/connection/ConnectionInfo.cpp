#include "service/websocket/connection/ConnectionInfo.h"

#include <charconv>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "logging/Log.h"
#include "logging/Strings.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/rpc/JsonFields.h"
#include "utils/rpc/JsonText.h"

namespace kvl {

namespace {

// The "disconnected" member of a connection status's data as an object of lists.
nlohmann::json disconnectedOf(const nlohmann::json& data) {
    const auto found = data.is_object() ? data.find("disconnected") : data.end();
    return found != data.end() && found->is_object() ? *found : nlohmann::json::object();
}

}  // namespace

std::string OutgoingMessage::textFor(const std::string& connectionId) const {
    if (text.size() < 2)
        return text;
    std::string result;
    result.reserve(text.size() + connectionId.size() + 16);
    result.append(text, 0, text.size() - 1);
    if (text.size() > 2)
        result += ',';
    result += "\"source\":";
    result += rpc::dumpJson(nlohmann::json(connectionId));
    result += '}';
    return result;
}

OutgoingPtr makeOutgoing(const rpc::Message& message) {
    const nlohmann::json& value = message.value();
    auto made = std::make_shared<OutgoingMessage>();
    made->type = message.getString("message");
    made->id = message.getId();
    // Written straight from the message: a long payload or piece is not copied first.
    rpc::Result result;
    if (made->type == kChunkMessageType)
        message.dumpMembers({"chunk", "chunkNum", "chunksTotal", "id", "message"}, made->text,
                            result);
    else
        message.dumpMembers({"id", "message", "msgdata"}, made->text, result);
    if (result.code != 0)
        made->error = result.text;
    if (value.is_object()) {
        auto data = value.find("msgdata");
        if (made->type == "E_KORVEL" && data != value.end() && data->is_object()) {
            auto type = data->find("type");
            made->connectionStatus =
                type != data->end() && type->is_string() && *type == "connectionstatus";
            if (made->connectionStatus)
                made->statusData = *data;
        }
    }
    return made;
}

OutgoingPtr mergeConnectionStatus(const OutgoingMessage& older, const OutgoingPtr& newer) {
    nlohmann::json gone = disconnectedOf(older.statusData);
    if (gone.empty())
        return newer;
    const nlohmann::json newlyGone = disconnectedOf(newer->statusData);
    for (const auto& [name, entries] : newlyGone.items()) {
        nlohmann::json& list = gone[name];
        if (!list.is_array())
            list = list.is_null() ? nlohmann::json::array() : nlohmann::json::array({list});
        if (entries.is_array())
            list.insert(list.end(), entries.begin(), entries.end());
        else
            list.push_back(entries);
    }
    nlohmann::json data = newer->statusData;
    data["disconnected"] = std::move(gone);
    return makeOutgoing(rpc::Message(
        nlohmann::json{{"id", newer->id}, {"message", newer->type}, {"msgdata", std::move(data)}}));
}

ConnectionType connectionTypeOf(const std::string& id) {
    if (startsWith(id, "tcp:"))
        return ConnectionType::TCP;
    if (startsWith(id, "pipe:"))
        return ConnectionType::PIPE;
    if (startsWith(id, "wss:"))
        return ConnectionType::WSS;
    return ConnectionType::UNKNOWN;
}

std::string connectionPrefixOf(const std::string& id) {
    const std::size_t colon = id.find(':');
    return colon == std::string::npos ? std::string() : id.substr(0, colon);
}

std::int64_t connectionNumberOf(const std::string& id) {
    const std::size_t colon = id.rfind(':');
    if (colon == std::string::npos)
        return -1;
    const std::string rest = id.substr(colon + 1);
    if (rest.empty() || rest == "*")
        return -1;
    const char* first = rest.data();
    const char* last = rest.data() + rest.size();
    bool negative = false;
    if (*first == '+' || *first == '-') {
        negative = *first == '-';
        ++first;
    }
    std::uint64_t magnitude = 0;
    const auto parsed = std::from_chars(first, last, magnitude);
    if (parsed.ptr == first)
        return 0;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (parsed.ec == std::errc::result_out_of_range || magnitude > kMax)
        return negative ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

ConnectionInfo::ConnectionInfo(const std::string& id, const std::string& origin, std::size_t limit,
                               std::shared_ptr<QueueTotals> holderTotals)
    : id_(id),
      originType(originTypeOf(origin)),
      outgoingByteLimit(limit == 0 ? kOutgoingByteLimit : limit),
      totals(std::move(holderTotals)) {
    if (connectionTypeOf(id) != ConnectionType::WSS)
        throw std::runtime_error(
            fmt::format("Connection type '{}' is not supported, origin: {}", id, origin));
    identity.connectionId = id;
    identity.origin = origin;
}

ConnectionInfo::~ConnectionInfo() {
    countBytes(0, outgoingBytes);
}

void ConnectionInfo::countBytes(std::size_t added, std::size_t removed) {
    outgoingBytes += added;
    outgoingBytes -= removed;
    if (totals) {
        totals->bytes.fetch_add(added);
        totals->bytes.fetch_sub(removed);
    }
}

bool ConnectionInfo::isAuthorized() const {
    std::lock_guard<std::mutex> lock(mutex);
    return authorized;
}

bool ConnectionInfo::isApplicationType(ApplicationType type) const {
    std::lock_guard<std::mutex> lock(mutex);
    return applicationType == type;
}

bool ConnectionInfo::isWatchdog() const {
    std::lock_guard<std::mutex> lock(mutex);
    return allowed && hasOriginClass(originType, OriginClass::WATCHDOG);
}

bool ConnectionInfo::isAllowedWeb() const {
    std::lock_guard<std::mutex> lock(mutex);
    return allowed && hasOriginClass(originType, OriginClass::WEB);
}

bool ConnectionInfo::isAllowed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return allowed;
}

bool ConnectionInfo::hasApplicationRole(ApplicationRole role) const {
    std::lock_guard<std::mutex> lock(mutex);
    return authorized && applicationRoleIs(applicationType, role);
}

bool ConnectionInfo::isMessageTypeAllowed(const std::string& messageType) const {
    std::lock_guard<std::mutex> lock(mutex);
    return authorized && isMessageTypeAllowedFor(applicationType, messageType);
}

bool ConnectionInfo::isBlocked() const {
    std::lock_guard<std::mutex> lock(mutex);
    return blocked;
}

bool ConnectionInfo::isMain() const {
    std::lock_guard<std::mutex> lock(mutex);
    return main;
}

void ConnectionInfo::setAllowed() {
    std::lock_guard<std::mutex> lock(mutex);
    allowed = true;
}

void ConnectionInfo::setBlocked() {
    std::lock_guard<std::mutex> lock(mutex);
    blocked = true;
}

void ConnectionInfo::setApplication(ApplicationType type, const nlohmann::json& application) {
    nlohmann::json authData(rpc::getObjectValue(application, "auth_data"));
    if (!authData.is_object())
        authData = nlohmann::json::object();
    std::lock_guard<std::mutex> lock(mutex);
    applicationType = type;
    identity.name = toLower(rpc::getStringValue(application, "name"));
    identity.host = rpc::getStringValue(application, "host");
    identity.version = rpc::getStringValue(application, "version");
    identity.authData = std::move(authData);
}

void ConnectionInfo::setAuthorized() {
    std::lock_guard<std::mutex> lock(mutex);
    main = true;
    authorized = true;
}

void ConnectionInfo::setMain(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    main = value;
}

ApplicationType ConnectionInfo::getApplicationType() const {
    std::lock_guard<std::mutex> lock(mutex);
    return applicationType;
}

std::string ConnectionInfo::getOrigin() const {
    std::lock_guard<std::mutex> lock(mutex);
    return identity.origin;
}

AppIdentity ConnectionInfo::getAppIdentity() const {
    std::lock_guard<std::mutex> lock(mutex);
    return identity;
}

std::string ConnectionInfo::getAppName(nlohmann::json& authData) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (identity.name.empty()) {
        KLOG_DEBUG("couldn't get 'app.name' field for connection {}", id_);
        return std::string();
    }
    authData = identity.authData;
    if (authData.empty()) {
        KLOG_WARN("couldn't get 'app.auth_data' field for connection {}", id_);
        return std::string();
    }
    return identity.name;
}

std::string ConnectionInfo::idForApplication(const std::string& applicationName) const {
    std::lock_guard<std::mutex> lock(mutex);
    return toLower(identity.name) == toLower(applicationName) ? id_ : std::string();
}

void ConnectionInfo::append(const OutgoingPtr& message) {
    if (overflowed)
        return;
    if (message->connectionStatus) {
        for (OutgoingPtr& queued : outgoing) {
            if (queued->connectionStatus) {
                OutgoingPtr merged = mergeConnectionStatus(*queued, message);
                countBytes(merged->text.size(), queued->text.size());
                queued = std::move(merged);
                return;
            }
        }
    }
    if (outgoingBytes + message->text.size() > outgoingByteLimit) {
        KLOG_WARN(
            "outgoing queue of connection {} is full: {} bytes queued, '{}' of {} bytes more would "
            "pass its bound of {}; the connection is closed",
            id_, outgoingBytes, message->type, message->text.size(), outgoingByteLimit);
        overflowed = true;
        countBytes(0, outgoingBytes);
        outgoing.clear();
        if (totals)
            totals->overflowed = true;
        return;
    }
    countBytes(message->text.size(), 0);
    outgoing.push_back(message);
}

void ConnectionInfo::enqueueMessage(const rpc::Message& message) {
    enqueueMessage(makeOutgoing(message));
}

void ConnectionInfo::enqueueMessage(const OutgoingPtr& message) {
    std::lock_guard<std::mutex> lock(mutex);
    append(message);
}

void ConnectionInfo::enqueueUnlessSender(const rpc::Message& message, const std::string& senderId) {
    if (senderId == id_)
        return;
    enqueueMessage(makeOutgoing(message));
}

void ConnectionInfo::enqueueUnlessSender(const OutgoingPtr& message, const std::string& senderId) {
    if (senderId == id_)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    append(message);
}

bool ConnectionInfo::isBroadcastTarget(const std::string& messageType) const {
    if (!allowed)
        return false;
    switch (applicationType) {
        case ApplicationType::PALVANE:
        case ApplicationType::Q_LARK:
        case ApplicationType::ZELVIO:
            return true;
        case ApplicationType::PORVA:
            return messageType == "E_SCREEN_SHARING";
        default:
            return false;
    }
}

void ConnectionInfo::enqueueIfBroadcastTarget(const rpc::Message& message) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!isBroadcastTarget(message.getString("message")))
            return;
    }
    enqueueIfBroadcastTarget(makeOutgoing(message));
}

void ConnectionInfo::enqueueIfBroadcastTarget(const OutgoingPtr& message) {
    std::lock_guard<std::mutex> lock(mutex);
    if (isBroadcastTarget(message->type))
        append(message);
}

void ConnectionInfo::requeueFront(std::vector<rpc::Message> messages) {
    std::vector<OutgoingPtr> pieces;
    pieces.reserve(messages.size());
    for (const rpc::Message& message : messages)
        pieces.push_back(makeOutgoing(message));
    std::lock_guard<std::mutex> lock(mutex);
    if (overflowed)
        return;
    for (const OutgoingPtr& piece : pieces)
        countBytes(piece->text.size(), 0);
    outgoing.insert(outgoing.begin(), pieces.begin(), pieces.end());
}

bool ConnectionInfo::hasPendingMessages() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !outgoing.empty();
}

std::size_t ConnectionInfo::pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return outgoing.size();
}

rpc::Message ConnectionInfo::takeMessage() {
    const OutgoingPtr taken = takeOutgoing();
    if (!taken || taken->text.empty())
        return rpc::Message();
    return rpc::Message(nlohmann::json::parse(taken->text));
}

OutgoingPtr ConnectionInfo::takeOutgoing() {
    std::lock_guard<std::mutex> lock(mutex);
    if (outgoing.empty())
        return OutgoingPtr();
    OutgoingPtr taken = std::move(outgoing.front());
    outgoing.pop_front();
    countBytes(0, taken->text.size());
    return taken;
}

std::size_t ConnectionInfo::pendingBytes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return outgoingBytes;
}

bool ConnectionInfo::hasOverflowed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return overflowed;
}

bool ConnectionInfo::takeOverflow() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!overflowed || overflowReported)
        return false;
    overflowReported = true;
    return true;
}

}  // namespace kvl
