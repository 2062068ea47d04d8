#include "service/websocket/connection/ConnectionInfo.h"

#include <algorithm>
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
    const std::string member = sourceMemberFor(connectionId);
    std::string result;
    result.reserve(text.size() - 1 + member.size());
    result.append(text, 0, text.size() - 1);
    result += member;
    return result;
}

std::string OutgoingMessage::sourceMemberFor(const std::string& connectionId) const {
    if (text.size() < 2)
        return std::string();
    std::string member = text.size() > 2 ? "," : "";
    member += "\"source\":";
    rpc::appendJsonString(connectionId, member);
    member += '}';
    return member;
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
        if (held) {
            totals->held.fetch_add(added);
            totals->held.fetch_sub(removed);
        }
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

bool ConnectionInfo::goesInChunks(const OutgoingMessage& message) const {
    if (message.type == kChunkMessageType || message.text.size() < 2 ||
        (applicationType != ApplicationType::PALVANE &&
         applicationType != ApplicationType::CDRVIEW))
        return false;
    // The text as it is sent: with "source" in place of its closing brace.
    return message.text.size() - 1 + message.sourceMemberFor(id_).size() >= rpc::kChunkWindow;
}

std::size_t ConnectionInfo::boundedSizeOf(const OutgoingMessage& message) const {
    return goesInChunks(message) ? rpc::kChunkWindow : message.text.size();
}

void ConnectionInfo::append(const OutgoingPtr& message) {
    if (overflowed)
        return;
    if (message->connectionStatus) {
        // Not the front one while it goes out in chunks: its chunks are cut from it.
        for (std::size_t i = cutting ? 1 : 0; i < outgoing.size(); ++i) {
            Queued& queued = outgoing[i];
            if (queued.message->connectionStatus) {
                OutgoingPtr merged = mergeConnectionStatus(*queued.message, message);
                const std::size_t bounded = boundedSizeOf(*merged);
                countBytes(merged->text.size(), queued.message->text.size());
                boundedBytes = boundedBytes - queued.bounded + bounded;
                queued = Queued{std::move(merged), bounded};
                return;
            }
        }
    }
    const std::size_t bounded = boundedSizeOf(*message);
    if (boundedBytes + bounded > outgoingByteLimit) {
        KLOG_WARN(
            "outgoing queue of connection {} is full: {} bytes queued, '{}' of {} bytes more would "
            "pass its bound of {}; the connection is closed",
            id_, boundedBytes, message->type, bounded, outgoingByteLimit);
        overflowed = true;
        countBytes(0, outgoingBytes);
        boundedBytes = 0;
        outgoing.clear();
        cutting.reset();
        if (totals)
            totals->overflowed = true;
        return;
    }
    countBytes(message->text.size(), 0);
    boundedBytes += bounded;
    outgoing.push_back(Queued{message, bounded});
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

bool ConnectionInfo::hasPendingMessages() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !outgoing.empty() && !held;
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
    if (outgoing.empty() || held)
        return OutgoingPtr();
    if (!cutting && goesInChunks(*outgoing.front().message)) {
        const OutgoingMessage& message = *outgoing.front().message;
        KLOG_INFO("message will be split into chunks");
        Cutting started;
        started.tail = message.sourceMemberFor(id_);
        const std::string_view text(message.text);
        started.ends = rpc::chunkEnds(text.substr(0, text.size() - 1), started.tail);
        started.uncounted = message.text.size();
        cutting = std::move(started);
        KLOG_INFO("total of {} chunks will be sent", cutting->ends.size());
    }
    if (cutting)
        return cutNextChunk();
    Queued taken = std::move(outgoing.front());
    outgoing.pop_front();
    countBytes(0, taken.message->text.size());
    boundedBytes -= taken.bounded;
    return taken.message;
}

OutgoingPtr ConnectionInfo::cutNextChunk() {
    const Queued& front = outgoing.front();
    const std::string_view text(front.message->text);
    const std::size_t total = cutting->ends.size();
    const std::size_t number = cutting->next + 1;
    const std::size_t start = cutting->next == 0 ? 0 : cutting->ends[cutting->next - 1];
    const std::size_t end = cutting->ends[cutting->next];
    auto chunk = std::make_shared<OutgoingMessage>();
    chunk->type = kChunkMessageType;
    chunk->id = front.message->id;
    chunk->text = rpc::chunkText(text.substr(0, text.size() - 1), cutting->tail, start, end, number,
                                 total, chunk->id);
    if (number < total) {
        const std::size_t cut = std::min(end - start, cutting->uncounted);
        cutting->uncounted -= cut;
        countBytes(0, cut);
        ++cutting->next;
        return chunk;
    }
    countBytes(0, cutting->uncounted);
    boundedBytes -= front.bounded;
    outgoing.pop_front();
    cutting.reset();
    return chunk;
}

bool ConnectionInfo::setHeld(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    if (held == value)
        return false;
    if (totals) {
        if (value)
            totals->held.fetch_add(outgoingBytes);
        else
            totals->held.fetch_sub(outgoingBytes);
    }
    held = value;
    return true;
}

bool ConnectionInfo::isHeld() const {
    std::lock_guard<std::mutex> lock(mutex);
    return held;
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
