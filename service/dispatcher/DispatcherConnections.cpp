#include "service/dispatcher/DispatcherConnections.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/rpc/JsonFields.h"
#include "utils/rpc/JsonText.h"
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

// The close codes the table gives its peers: a text too long for the connection (1009) and any
// other bound the peer went past (1008, policy violation).
constexpr int kCloseTooBig = 1009;
constexpr int kClosePolicy = 1008;

// Whether the text holds the name of the Outlook synchronisation program in any letter case.
bool mayNameSyncProgram(std::string_view text) {
    static constexpr std::string_view kName = "outlook_sync";
    return std::search(text.begin(), text.end(), kName.begin(), kName.end(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           }) != text.end();
}

// What the table needs to know of a web text, read as the JSON parser reads it but without
// building its value: whether it holds an object with members, whether the object has "origin"
// or "source" of its own, and whether any of its strings could name the Outlook synchronisation
// program (a claim is read only from strings that hold its name, in any letter case once their
// escapes are decoded; the parser hands them over decoded).
class WebTextShape {
  public:
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(nlohmann::json::number_integer_t) { return true; }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
    bool number_float(nlohmann::json::number_float_t, const nlohmann::json::string_t&) {
        return true;
    }
    bool string(nlohmann::json::string_t& value) {
        mayClaim_ = mayClaim_ || mayNameSyncProgram(value);
        return true;
    }
    bool binary(nlohmann::json::binary_t&) { return true; }
    bool start_object(std::size_t) {
        if (depth_ == 0) {
            object_ = true;
        }
        return enter();
    }
    bool key(nlohmann::json::string_t& name) {
        if (depth_ == 1) {
            members_ = true;
            ownMembers_ = ownMembers_ || name == "origin" || name == "source";
        }
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) { return enter(); }
    bool end_array() {
        --depth_;
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

    // The text holds an object with members, none of them "origin" or "source", and no string
    // that could claim the synchronisation program: the text may go on as it came.
    bool plain() const { return object_ && members_ && !ownMembers_ && !mayClaim_; }

  private:
    bool enter() { return ++depth_ <= rpc::kMaxJsonDepth; }

    std::size_t depth_ = 0;
    bool object_ = false;
    bool members_ = false;
    bool ownMembers_ = false;
    bool mayClaim_ = false;
};

// A plain web text (WebTextShape) as it goes to the backend: the text up to its closing brace,
// then the relayed members (relayedMembers); the backend reads it as the object with "origin" and
// "source" set. Parsing stops at a NUL, so the text is taken up to one too. Empty when the text is
// not plain: it is read whole then.
std::string plainWithOriginAndSource(const std::string& text, const std::string& members) {
    std::string_view body(text);
    body = body.substr(0, body.find('\0'));
    WebTextShape shape;
    bool read = false;
    try {
        read = nlohmann::json::sax_parse(body.begin(), body.end(), &shape,
                                         nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception&) {
        read = false;
    }
    const std::size_t last = body.find_last_not_of(" \t\r\n");
    if (!read || !shape.plain() || last == std::string_view::npos || body[last] != '}') {
        return std::string();
    }
    std::string relayed;
    relayed.reserve(last + members.size());
    relayed.append(body.substr(0, last));
    relayed += members;
    return relayed;
}

// The instance writes a text for a web connection as its outgoing form with the connection's id
// appended as the last member: {..., "source":"wss:N"}. Such a text is passed on without that
// member and without being parsed again: source gets the id and cut where the member begins.
// Any other text (a request of the backend among them) is read whole.
bool takeTrailingSource(const std::string& text, std::string& source, std::size_t& cut) {
    static constexpr std::string_view kMember = "\"source\":\"";
    if (text.size() < kMember.size() + 3 || text.compare(text.size() - 2, 2, "\"}") != 0 ||
        text.find("\"origin\":") != std::string::npos) {
        return false;
    }
    const std::size_t member = text.rfind(kMember);
    if (member == std::string::npos || member == 0 ||
        (text[member - 1] != ',' && text[member - 1] != '{')) {
        return false;
    }
    const std::size_t first = member + kMember.size();
    const std::size_t end = text.size() - 2;
    for (std::size_t i = first; i < end; ++i) {
        const char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '*' && c != '-' &&
            c != '_' && c != '.') {
            return false;
        }
    }
    source.assign(text, first, end - first);
    cut = text[member - 1] == ',' ? member - 1 : member;
    return true;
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
        if (kind == WEB) {
            record.relayedMembers = relayedMembers(origin, connectionId);
        }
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

void DispatcherConnections::closeLocked(const std::string& connectionId, Connection& record,
                                        int code, const std::string& reason) {
    if (record.closing) {
        return;
    }
    record.closing = true;
    record.inbox.clear();
    record.inboxBytes = 0;
    record.unread.clear();
    flow_.close.push_back({connectionId, code, reason});
    // Read again, so that the closing handshake completes.
    if (record.readingPaused) {
        record.readingPaused = false;
        flow_.resume.push_back(connectionId);
    }
}

void DispatcherConnections::queueLocked(const std::string& connectionId, Connection& record,
                                        OriginKind kind, std::string text) {
    if (record.inbox.size() >= limits_.maxInboxTexts ||
        record.inboxBytes + text.size() > limits_.maxInboxBytes) {
        if (kind == WEB) {
            KLOG_WARN("inbox of {} is full ({} texts, {} bytes): the connection is closed",
                      connectionId, record.inbox.size(), record.inboxBytes);
            closeLocked(connectionId, record, kClosePolicy, "inbox full");
        } else {
            KLOG_WARN("inbox of {} is full ({} texts, {} bytes), text dropped", connectionId,
                      record.inbox.size(), record.inboxBytes);
        }
        return;
    }
    record.inboxBytes += text.size();
    record.inbox.push_back(std::move(text));
}

bool DispatcherConnections::withinAllowanceLocked(const std::string& connectionId,
                                                  Connection& record, std::size_t length) {
    if (length > limits_.unadmittedTextBytes) {
        KLOG_WARN(
            "{} origin: {}, not admitted, sent a text of {} bytes, over the bound of {}: the "
            "connection is closed",
            connectionId, record.origin, length, limits_.unadmittedTextBytes);
        closeLocked(connectionId, record, kCloseTooBig, "text too long before admission");
        return false;
    }
    const kvl::TimePoint now = kvl::steadyNowNs();
    const AllowanceKey key{record.sessionId, record.origin};
    Allowance& allowance = admittedOrigins_.count(key) != 0 ? record.allowance : allowances_[key];
    if (allowance.at == 0) {
        allowance = Allowance{static_cast<double>(limits_.unadmittedBurstBytes),
                              static_cast<double>(limits_.unadmittedBurstTexts), now};
    }
    refill(allowance, now);
    if (allowance.bytes < static_cast<double>(length) || allowance.texts < 1) {
        KLOG_WARN(
            "{} origin: {}, not admitted, its origin sends more than {} texts or {} bytes a "
            "second: the connection is closed",
            connectionId, record.origin, limits_.unadmittedTextsPerSecond,
            limits_.unadmittedBytesPerSecond);
        closeLocked(connectionId, record, kClosePolicy, "too much before admission");
        return false;
    }
    allowance.bytes -= static_cast<double>(length);
    allowance.texts -= 1;
    return true;
}

void DispatcherConnections::refill(Allowance& allowance, kvl::TimePoint now) const {
    const double seconds =
        static_cast<double>(std::max<kvl::TimePoint>(0, now - allowance.at)) / 1e9;
    allowance.at = std::max(allowance.at, now);
    allowance.bytes =
        std::min(static_cast<double>(limits_.unadmittedBurstBytes),
                 allowance.bytes + seconds * static_cast<double>(limits_.unadmittedBytesPerSecond));
    allowance.texts =
        std::min(static_cast<double>(limits_.unadmittedBurstTexts),
                 allowance.texts + seconds * static_cast<double>(limits_.unadmittedTextsPerSecond));
}

bool DispatcherConnections::mayPassLocked(const std::string& connectionId, Connection& record,
                                          std::size_t length) {
    // A connection being closed took more than it may; it goes without more of its texts.
    return !record.closing &&
           (record.admitted || withinAllowanceLocked(connectionId, record, length));
}

DispatcherConnections::ReadText DispatcherConnections::readWebText(
    const std::string& connectionId, const std::string& origin, const std::string& relayedMembers,
    bool syncProgram, const std::string& text) {
    // Most texts go on as they came with the connection's members appended; any other is read
    // whole below.
    std::string plain = plainWithOriginAndSource(text, relayedMembers);
    if (!plain.empty()) {
        return {ReadText::QUEUE, std::move(plain)};
    }
    rpc::Result result;
    rpc::Message message(text, result);
    if (!result.ok()) {
        KLOG_ERROR("couldn't parse incoming web message: {}", result.text);
        return {};
    }
    if (!syncProgram && claimsSyncProgram(message.value())) {
        KLOG_ERROR(
            "{} authorize, origin: {}, error: application claim refused, the peer is not the "
            "Outlook synchronisation program of the session's user",
            connectionId, origin);
        return {ReadText::REFUSE, refusalOf(message)};
    }
    // The members the table gives the text go last, as they do for a plain text.
    message.value().erase("origin");
    message.value().erase("source");
    std::string relayed = message.dump();
    relayed.pop_back();
    relayed += relayed.size() == 1 ? relayedMembers.substr(1) : relayedMembers;
    return {ReadText::QUEUE, std::move(relayed)};
}

void DispatcherConnections::takeReadLocked(const std::string& connectionId, Connection& record,
                                           ReadText read) {
    if (read.what == ReadText::QUEUE) {
        queueLocked(connectionId, record, WEB, std::move(read.text));
    } else if (read.what == ReadText::REFUSE) {
        refusals_[connectionId].push_back(std::move(read.text));
    }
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
        queueLocked(connectionId, *record, kind, text);
        return kind;
    }
    if (mayPassLocked(connectionId, *record, text.size())) {
        takeReadLocked(connectionId, *record,
                       readWebText(connectionId, record->origin, record->relayedMembers,
                                   record->syncProgram, text));
    }
    return kind;
}

bool DispatcherConnections::deferIncoming(const std::string& connectionId,
                                          const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    OriginKind kind = NOT_FOUND;
    Connection* record = findLocked(connectionId, kind);
    if (record == nullptr || kind != WEB ||
        (record->admitted && record->unread.empty() && record->reading == 0)) {
        return false;
    }
    if (mayPassLocked(connectionId, *record, text.size())) {
        record->unread.push_back(text);
        if (!record->readingPaused) {
            record->readingPaused = true;
            flow_.pause.push_back(connectionId);
        }
    }
    return true;
}

bool DispatcherConnections::readDeferredIncoming() {
    struct Taken {
        std::string id;
        std::string origin;
        std::string relayedMembers;
        bool syncProgram = false;
        std::vector<std::string> texts;
        std::vector<ReadText> read;
    };
    std::vector<Taken> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, record] : table_[WEB]) {
            if (record.unread.empty()) {
                continue;
            }
            Taken t{id, record.origin, record.relayedMembers, record.syncProgram, {}, {}};
            t.texts.assign(std::make_move_iterator(record.unread.begin()),
                           std::make_move_iterator(record.unread.end()));
            record.unread.clear();
            record.reading += t.texts.size();
            taken.push_back(std::move(t));
        }
    }
    if (taken.empty()) {
        return false;
    }
    for (Taken& t : taken) {
        for (const std::string& text : t.texts) {
            t.read.push_back(readWebText(t.id, t.origin, t.relayedMembers, t.syncProgram, text));
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Records& web = table_[WEB];
    for (Taken& t : taken) {
        auto found = web.find(t.id);
        if (found == web.end()) {
            continue;
        }
        Connection& record = found->second;
        record.reading -= std::min(record.reading, t.texts.size());
        // A connection closed meanwhile goes without them.
        for (ReadText& read : t.read) {
            if (!record.closing) {
                takeReadLocked(t.id, record, std::move(read));
            }
        }
    }
    return true;
}

void DispatcherConnections::takeRequestLocked(const std::string& backendId,
                                              const Connection& backend,
                                              const rpc::Message& request) {
    const std::string webId = request.getString("source");
    auto found = table_[WEB].find(webId);
    if (found == table_[WEB].end() || found->second.sessionId != backend.sessionId) {
        KLOG_WARN("{} request for an unknown web connection: {}", backendId, webId);
        return;
    }
    Connection& web = found->second;
    rpc::Result ignored;
    const nlohmann::json msgdata = rpc::asObject(rpc::fieldOrNull(request.value(), "msgdata"));
    const std::string command = rpc::readString(msgdata, "command", ignored);
    if (command == kAdmittedCommand) {
        if (!web.admitted) {
            web.admitted = true;
            flow_.admitted.push_back(webId);
            admittedOrigins_.emplace(web.sessionId, web.origin);
        }
    } else if (command == kDisconnectCommand) {
        std::string reason = rpc::readString(msgdata, "reason", ignored);
        KLOG_WARN("{} is closed at the request of its backend {}: {}", webId, backendId, reason);
        closeLocked(webId, web, kClosePolicy, reason.empty() ? "closed by the instance" : reason);
    } else {
        KLOG_WARN("{} unknown request '{}' for {}", backendId, command, webId);
    }
}

void DispatcherConnections::routeBackendLocked(const std::string& backendId, Connection& backend,
                                               TextLists& output, const BacklogOf& backlogOf,
                                               kvl::TimePoint now) {
    routeBackendTextsLocked(backendId, backend, output);
    const std::size_t backlog =
        routeWebTextsLocked(backendId, backend, output, backlogOf ? backlogOf(backendId) : 0);
    pauseOrResumeSessionLocked(backend, backlog);
    followWebBacklogsLocked(backendId, backend, output, backlogOf, now);
}

// The backend's texts go to the web connections they name.
void DispatcherConnections::routeBackendTextsLocked(const std::string& backendId,
                                                    Connection& backend, TextLists& output) {
    Records& web = table_[WEB];
    for (std::string& text : drainInbox(backend)) {
        std::string source;
        std::size_t cut = 0;
        rpc::Message message;
        const bool asWritten = takeTrailingSource(text, source, cut);
        if (!asWritten) {
            rpc::Result result;
            message = rpc::Message(text, result);
            if (!result.ok()) {
                KLOG_ERROR("couldn't parse message from korvel: {}", result.text);
                continue;
            }
            if (isBackendRequest(message.value())) {
                takeRequestLocked(backendId, backend, message);
                continue;
            }
            source = message.getString("source");
        }
        auto target = web.find(source);
        if (target != web.end() && target->second.closing) {
            continue;  // its close is under way, and it would not be written
        }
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
        if (asWritten) {
            text.erase(cut, text.size() - 1 - cut);
            output[source].push_back(std::move(text));
            continue;
        }
        if (message.value().is_object()) {
            message.value().erase("source");
        }
        output[source].push_back(message.dump());
    }
}

// The session's web connections' texts go to the backend: first those of the admitted ones, while
// the link stays within its bound (a text that would take it past closes its sender), then those
// of connections not admitted yet, while the link holds less than their mark (the rest wait).
// Returns the link's backlog after them.
std::size_t DispatcherConnections::routeWebTextsLocked(const std::string& backendId,
                                                       const Connection& backend, TextLists& output,
                                                       std::size_t backlog) {
    for (const bool admitted : {true, false}) {
        for (auto& [webId, record] : table_[WEB]) {
            if (record.admitted != admitted || !isLive(record) ||
                record.sessionId != backend.sessionId) {
                continue;
            }
            while (!record.inbox.empty()) {
                std::string& text = record.inbox.front();
                if (!admitted && backlog >= limits_.unadmittedLinkMark) {
                    break;
                }
                if (backlog + text.size() > limits_.backendBound) {
                    KLOG_WARN(
                        "{} origin: {}, a text of {} bytes would take the link to its backend {} "
                        "past its bound of {} ({} bytes held): the connection is closed",
                        webId, record.origin, text.size(), backendId, limits_.backendBound,
                        backlog);
                    closeLocked(webId, record, kClosePolicy, "the link to the instance is full");
                    break;
                }
                backlog += text.size();
                record.inboxBytes -= text.size();
                output[backendId].push_back(std::move(text));
                record.inbox.pop_front();
            }
        }
    }
    return backlog;
}

// The session's web connections are read while the link takes their texts: the admitted ones
// stop at the link's high-water mark and go on below its low-water mark, whatever waits of
// connections not admitted; one not admitted stops while texts of it wait for the link; any
// stops while texts of it wait to be read (deferIncoming).
void DispatcherConnections::pauseOrResumeSessionLocked(Connection& backend, std::size_t backlog) {
    if (!backend.sessionPaused && backlog >= limits_.backendHighWater) {
        backend.sessionPaused = true;
    } else if (backend.sessionPaused && backlog < limits_.backendLowWater) {
        backend.sessionPaused = false;
    }
    for (auto& [webId, record] : table_[WEB]) {
        if (record.sessionId != backend.sessionId || !isLive(record) || record.closing) {
            continue;
        }
        const bool unread = !record.unread.empty() || record.reading > 0;
        const bool paused =
            unread || (record.admitted ? backend.sessionPaused : !record.inbox.empty());
        if (record.readingPaused != paused) {
            record.readingPaused = paused;
            (paused ? flow_.pause : flow_.resume).push_back(webId);
        }
    }
}

// The backend sends to each web connection of its session while the connection takes what it
// sends: once one holds the web high-water mark unsent, counting the texts routed to it now, the
// backend is told that it is full and keeps what it has for it; once it holds less than the
// low-water mark, that it drained. A full one that took nothing of its output for the stall time
// is closed. The backend's link, which the session's other connections share, is not read only
// while one of them holds the pause mark (what was on its way when the backend was told), until
// it holds less than the high-water mark.
void DispatcherConnections::followWebBacklogsLocked(const std::string& backendId,
                                                    Connection& backend, TextLists& output,
                                                    const BacklogOf& backlogOf,
                                                    kvl::TimePoint now) {
    std::vector<std::string> notices;
    bool holdsLink = false;
    for (auto& [webId, record] : table_[WEB]) {
        if (record.sessionId != backend.sessionId || !isLive(record) || record.closing) {
            continue;
        }
        const auto routed = output.find(webId);
        if (!record.outputFull && routed == output.end()) {
            continue;  // only what is written to it raises its backlog
        }
        std::size_t held = backlogOf ? backlogOf(webId) : 0;
        if (routed != output.end()) {
            for (const std::string& text : routed->second) {
                held += text.size();
            }
        }
        if (!record.outputFull) {
            if (held < limits_.webHighWater) {
                continue;
            }
            record.outputFull = true;
            record.drainedAt = now;
            KLOG_DEBUG("{} holds {} bytes unsent: its backend {} keeps what it has for it", webId,
                       held, backendId);
            notices.push_back(dispatcherNotice(kFullNotice, webId));
        } else if (held < limits_.webLowWater) {
            record.outputFull = false;
            record.holdsLink = false;
            KLOG_DEBUG("{} holds {} bytes unsent: its backend {} sends to it again", webId, held,
                       backendId);
            notices.push_back(dispatcherNotice(kDrainedNotice, webId));
            continue;
        } else if (held < record.heldOutput) {
            record.drainedAt = now;
        } else if (now - record.drainedAt >= limits_.webStallMs * 1000000) {
            KLOG_WARN(
                "{} origin: {}, peer does not read: {} bytes unsent, none taken for {} ms while "
                "its backend {} keeps what it has for it, close 1008",
                webId, record.origin, held, limits_.webStallMs, backendId);
            record.outputFull = false;
            record.holdsLink = false;
            closeLocked(webId, record, kClosePolicy, "output queue full");
            if (routed != output.end()) {
                output.erase(routed);
            }
            continue;
        }
        record.heldOutput = held;
        if (!record.holdsLink && held >= limits_.webPauseMark) {
            KLOG_WARN(
                "{} holds {} bytes unsent although its backend {} was told: the link from "
                "the backend is not read until it holds less than {}",
                webId, held, backendId, limits_.webHighWater);
        }
        record.holdsLink = held >= (record.holdsLink ? limits_.webHighWater : limits_.webPauseMark);
        holdsLink = holdsLink || record.holdsLink;
    }
    if (!notices.empty()) {
        std::vector<std::string>& toBackend = output[backendId];
        toBackend.insert(toBackend.end(), std::make_move_iterator(notices.begin()),
                         std::make_move_iterator(notices.end()));
    }
    if (backend.readingPaused != holdsLink) {
        backend.readingPaused = holdsLink;
        (holdsLink ? flow_.pause : flow_.resume).push_back(backendId);
    }
}

DispatcherConnections::TextLists DispatcherConnections::routeMessages(const BacklogOf& backlogOf,
                                                                      kvl::TimePoint now) {
    std::lock_guard<std::mutex> lock(mutex_);
    TextLists output;
    for (auto& [backendId, backend] : table_[BACKEND]) {
        if (isLive(backend)) {
            routeBackendLocked(backendId, backend, output, backlogOf, now);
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

DispatcherConnections::FlowChanges DispatcherConnections::takeFlowChanges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(flow_, FlowChanges());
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
        const std::int64_t session = backend->second.sessionId;
        for (const auto& [webId, record] : table_[WEB]) {
            if (isLive(record) && record.sessionId == session) {
                orphans.push_back(webId);
            }
        }
        // The next backend of the session admits anew.
        for (auto origin = admittedOrigins_.lower_bound({session, std::string()});
             origin != admittedOrigins_.end() && origin->first == session;) {
            origin = admittedOrigins_.erase(origin);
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
    for (auto allowance = allowances_.begin(); allowance != allowances_.end();) {
        refill(allowance->second, now);
        const bool full =
            allowance->second.bytes >= static_cast<double>(limits_.unadmittedBurstBytes) &&
            allowance->second.texts >= static_cast<double>(limits_.unadmittedBurstTexts);
        allowance = full ? allowances_.erase(allowance) : std::next(allowance);
    }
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
    std::int64_t sessionId, const std::string& origin, const PeerProcess& peer) const {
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
        if (connection.sessionId != sessionId) {
            continue;
        }
        ++count.ofSession;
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
