#include "service/dispatcher/DispatcherConnections.h"

#include <utility>

#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/rpc/JsonFields.h"
#include "utils/rpc/Message.h"

namespace dis {

OriginKind originKind(const std::string& origin) {
    if (origin == kWatchdogOrigin) {
        return WATCHDOG;
    }
    if (origin == kBackendOrigin) {
        return BACKEND;
    }
    return WEB;
}

bool claimsSyncProgram(const nlohmann::json& message) {
    // A member that cannot be read gives an empty text, which names nothing here.
    rpc::Result ignored;
    if (rpc::readString(message, "message", ignored) != "M_KORVEL")
        return false;
    const nlohmann::json msgdata = rpc::asObject(rpc::fieldOrNull(message, "msgdata"));
    if (kvl::toLower(rpc::readString(msgdata, "command", ignored)) != "authorize")
        return false;
    const nlohmann::json auth = nlohmann::json(rpc::readObject(msgdata, "msgdata", ignored));
    std::string app = kvl::toLower(rpc::readString(auth, "app", ignored));
    if (kvl::startsWith(app, "int_") || kvl::startsWith(app, "app_"))
        app.erase(0, 4);
    return app == "outlook_sync";
}

namespace {

// The answer the per-session instance gives an application it refuses, from the dispatcher.
std::string refusalOf(rpc::Message& claim) {
    rpc::Message refusal(nlohmann::json{
        {"id", claim.ensureId()},
        {"message", "R_KORVEL"},
        {"msgdata", {{"status", "rejected"}, {"reason", "notallowedapp"}, {"type", "authorize"}}}});
    return refusal.dump();
}

bool isLive(const DispatcherConnections::Connection& record) {
    return record.opened && !record.closed;
}

std::vector<std::string> drainInbox(DispatcherConnections::Connection& record) {
    std::vector<std::string> texts(std::make_move_iterator(record.inbox.begin()),
                                   std::make_move_iterator(record.inbox.end()));
    record.inbox.clear();
    record.inboxBytes = 0;
    return texts;
}

}  // namespace

DispatcherConnections::DispatcherConnections() : DispatcherConnections(Limits()) {}

DispatcherConnections::DispatcherConnections(const Limits& limits) : limits_(limits) {
    for (int kind = BACKEND; kind < NOT_FOUND; ++kind) {
        table_[kind];
    }
}

bool DispatcherConnections::add(const std::string& connectionId, const std::string& origin,
                                std::int64_t sessionId, bool syncProgram, const PeerProcess& peer) {
    OriginKind kind = originKind(origin);
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind == BACKEND) {
        for (auto& [id, record] : table_[BACKEND]) {
            if (record.sessionId == sessionId) {
                if (!record.closed) {
                    displaced_.push_back(id);
                }
                record.closed = true;
            }
        }
    }
    Records& records = table_[kind];
    if (records.count(connectionId) == 0) {
        Connection record;
        record.origin = origin;
        record.sessionId = sessionId;
        record.peer = peer;
        record.syncProgram = syncProgram;
        record.added = kvl::steadyNowNs();
        records.emplace(connectionId, std::move(record));
    }
    return true;
}

DispatcherConnections::Connection* DispatcherConnections::findLocked(
    const std::string& connectionId, OriginKind& kind) {
    for (auto& [recordKind, records] : table_) {
        auto found = records.find(connectionId);
        if (found != records.end()) {
            kind = static_cast<OriginKind>(recordKind);
            return &found->second;
        }
    }
    kind = NOT_FOUND;
    return nullptr;
}

OriginKind DispatcherConnections::mark(const std::string& connectionId, bool Connection::*flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    OriginKind kind = NOT_FOUND;
    if (Connection* record = findLocked(connectionId, kind)) {
        record->*flag = true;
    }
    return kind;
}

OriginKind DispatcherConnections::setOpened(const std::string& connectionId) {
    return mark(connectionId, &Connection::opened);
}

OriginKind DispatcherConnections::setClosed(const std::string& connectionId) {
    return mark(connectionId, &Connection::closed);
}

void DispatcherConnections::queueLocked(const std::string& connectionId, Connection& record,
                                        std::string text) {
    if (record.inbox.size() >= limits_.maxInboxTexts ||
        record.inboxBytes + text.size() > limits_.maxInboxBytes) {
        KLOG_WARN("inbox of {} is full ({} texts, {} bytes), text dropped", connectionId,
                  record.inbox.size(), record.inboxBytes);
        return;
    }
    record.inboxBytes += text.size();
    record.inbox.push_back(std::move(text));
}

OriginKind DispatcherConnections::pushIncoming(const std::string& connectionId,
                                               const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    OriginKind kind = NOT_FOUND;
    Connection* record = findLocked(connectionId, kind);
    if (record == nullptr) {
        return kind;
    }
    if (kind != WEB) {
        queueLocked(connectionId, *record, text);
        return kind;
    }
    rpc::Result result;
    rpc::Message message(text, result);
    if (!result.ok()) {
        KLOG_ERROR("couldn't parse incoming web message: {}", result.text);
        return kind;
    }
    if (!record->syncProgram && claimsSyncProgram(message.value())) {
        KLOG_ERROR(
            "{} authorize, origin: {}, error: application claim refused, the peer is not the "
            "Outlook synchronisation program of the session's user",
            connectionId, record->origin);
        refusals_[connectionId].push_back(refusalOf(message));
        return kind;
    }
    message.setString("origin", record->origin);
    message.setSource(connectionId);
    queueLocked(connectionId, *record, message.dump());
    return kind;
}

void DispatcherConnections::routeBackendLocked(const std::string& backendId, Connection& backend,
                                               TextLists& output) {
    Records& web = table_[WEB];
    for (std::string& text : drainInbox(backend)) {
        rpc::Result result;
        rpc::Message message(text, result);
        if (!result.ok()) {
            KLOG_ERROR("couldn't parse message from korvel: {}", result.text);
            continue;
        }
        std::string source = message.getString("source");
        auto target = web.find(source);
        if (target == web.end() || !isLive(target->second) ||
            target->second.sessionId != backend.sessionId) {
            KLOG_WARN("couldn't find web connection for source: {}", source);
            if (target == web.end()) {
                // Tells the session's backends at the next step that this id is gone.
                Connection placeholder;
                placeholder.origin = "unknown";
                placeholder.sessionId = backend.sessionId;
                placeholder.closed = true;
                placeholder.added = kvl::steadyNowNs();
                web.emplace(source, std::move(placeholder));
            }
            continue;
        }
        if (message.value().is_object()) {
            message.value().erase("source");
        }
        output[source].push_back(message.dump());
    }
    for (auto& [webId, record] : web) {
        if (isLive(record) && record.sessionId == backend.sessionId && !record.inbox.empty()) {
            std::vector<std::string>& list = output[backendId];
            for (std::string& text : drainInbox(record)) {
                list.push_back(std::move(text));
            }
        }
    }
}

DispatcherConnections::TextLists DispatcherConnections::routeMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    TextLists output;
    for (auto& [backendId, backend] : table_[BACKEND]) {
        if (isLive(backend)) {
            routeBackendLocked(backendId, backend, output);
        }
    }
    // A refusal waits for its connection to open and goes with it when it closes.
    Records& web = table_[WEB];
    for (auto refused = refusals_.begin(); refused != refusals_.end();) {
        auto record = web.find(refused->first);
        if (record == web.end() || record->second.closed) {
            refused = refusals_.erase(refused);
        } else if (record->second.opened) {
            std::vector<std::string>& list = output[refused->first];
            for (std::string& text : refused->second) {
                list.push_back(std::move(text));
            }
            refused = refusals_.erase(refused);
        } else {
            ++refused;
        }
    }
    return output;
}

std::vector<std::string> DispatcherConnections::takeDisplacedBackends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(displaced_, {});
}

std::vector<std::string> DispatcherConnections::takeOrphanedWebConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> orphans;
    Records& backends = table_[BACKEND];
    for (auto backend = backends.begin(); backend != backends.end();) {
        if (!backend->second.closed) {
            ++backend;
            continue;
        }
        for (const auto& [webId, record] : table_[WEB]) {
            if (isLive(record) && record.sessionId == backend->second.sessionId) {
                orphans.push_back(webId);
            }
        }
        backend = backends.erase(backend);
    }
    return orphans;
}

DispatcherConnections::IdLists DispatcherConnections::takeClosedWebConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    IdLists closed;
    Records& web = table_[WEB];
    for (auto record = web.begin(); record != web.end();) {
        if (!record->second.closed) {
            ++record;
            continue;
        }
        for (const auto& [backendId, backend] : table_[BACKEND]) {
            if (isLive(backend) && backend.sessionId == record->second.sessionId) {
                closed[backendId].push_back(record->first);
            }
        }
        record = web.erase(record);
    }
    return closed;
}

DispatcherConnections::TextLists DispatcherConnections::takeWatchdogMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    TextLists output;
    Records& watchdogs = table_[WATCHDOG];
    for (auto record = watchdogs.begin(); record != watchdogs.end();) {
        if (record->second.closed) {
            record = watchdogs.erase(record);
            continue;
        }
        if (record->second.opened && !record->second.inbox.empty()) {
            output[record->first] = drainInbox(record->second);
        }
        ++record;
    }
    return output;
}

std::vector<std::string> DispatcherConnections::takeExpiredConnections(kvl::TimePoint now) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> expired;
    const kvl::TimePoint lifetimeNs = limits_.unopenedLifetimeMs * 1000000;
    for (auto& [kind, records] : table_) {
        for (auto record = records.begin(); record != records.end();) {
            const Connection& connection = record->second;
            if (!connection.opened && !connection.closed && now - connection.added >= lifetimeNs) {
                KLOG_INFO("{} never opened, record removed", record->first);
                expired.push_back(record->first);
                record = records.erase(record);
            } else {
                ++record;
            }
        }
    }
    return expired;
}

bool DispatcherConnections::find(const std::string& connectionId, Connection& connection,
                                 OriginKind& kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Connection* record = const_cast<DispatcherConnections*>(this)->findLocked(connectionId, kind);
    if (record == nullptr) {
        return false;
    }
    connection = *record;
    return true;
}

DispatcherConnections::WebCount DispatcherConnections::countWebConnections(
    const std::string& origin, const PeerProcess& peer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    WebCount count;
    auto web = table_.find(WEB);
    if (web == table_.end()) {
        return count;
    }
    for (const auto& [id, connection] : web->second) {
        if (connection.closed) {
            continue;
        }
        ++count.all;
        count.ofOrigin += connection.origin == origin ? 1 : 0;
        count.ofProcess +=
            peer.pid > 0 && connection.peer.pid == peer.pid && connection.peer.uid == peer.uid ? 1
                                                                                               : 0;
    }
    return count;
}

std::size_t DispatcherConnections::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const auto& [kind, records] : table_) {
        count += records.size();
    }
    return count;
}

}  // namespace dis
