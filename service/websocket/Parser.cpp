#include "service/websocket/Parser.h"

#include <utility>

#include "logging/Log.h"
#include "logging/Strings.h"
#include "service/dispatcher/BackendLink.h"
#include "service/websocket/AccessTables.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

const Parser::PrefixSet kRelayPrefixes = {"M_APP_", "R_APP_", "E_APP_"};
const Parser::PrefixSet kAnswerPrefixes = {"R_", "E_"};

int number(ApplicationType type) {
    return static_cast<int>(type);
}

int number(OriginType type) {
    return static_cast<int>(type);
}

// msgdata.msgdata is an object whose one member is "activityDetection".
bool setsActivityDetectionOnly(const rpc::Message& message) {
    const nlohmann::json msgdata = message.getMsgData();
    const nlohmann::json& settings = rpc::fieldOrNull(msgdata, "msgdata");
    return settings.is_object() && settings.size() == 1 && settings.contains("activityDetection");
}

}  // namespace

Parser::Parser(Dispatcher& target) : dispatcher(target) {
    auto bind = [this](void (Dispatcher::*handler)(const rpc::Message&)) {
        return [this, handler](const rpc::Message& message) { (dispatcher.*handler)(message); };
    };
    pipeTable = {
        {"M_CMDARGS", bind(&Dispatcher::commandLineArgs)},
        {"M_KORVEL_MAC_BRIDGE", bind(&Dispatcher::showPermissions)},
    };
    commandTable = {
        {"authorize", bind(&Dispatcher::authorize)},
        {"candidates", bind(&Dispatcher::candidates)},
        {"getversion", bind(&Dispatcher::getVersion)},
        {"getconnectioncount", bind(&Dispatcher::getConnectionCount)},
        {"getconnectionstatus", bind(&Dispatcher::getConnectionStatus)},
        {"gethotkey", bind(&Dispatcher::getHotkey)},
        {"ready", bind(&Dispatcher::ready)},
        {"sendbroadcast", bind(&Dispatcher::sendBroadcast)},
        {"setconfig", bind(&Dispatcher::setConfig)},
        {"execute", bind(&Dispatcher::execute)},
        {"sethotkey", bind(&Dispatcher::setHotkey)},
        {"httprequest", bind(&Dispatcher::httpRequest)},
    };
}

bool Parser::startsWithAny(const std::string& text, const PrefixSet& prefixes) {
    if (prefixes.empty())
        return false;
    const std::size_t length = prefixes.begin()->size();
    return prefixes.count(text.substr(0, length)) > 0;
}

void Parser::route(rpc::Message message) {
    rpc::Result result;
    std::string source = rpc::readString(message.value(), "source", result);
    if (!result) {
        KLOG_ERROR("{}", result.text);
        source.clear();
    }
    rpc::Result typeResult;
    const std::string type = rpc::readString(message.value(), "message", typeResult);
    if (!typeResult) {
        KLOG_ERROR("{}", typeResult.text);
        dispatcher.reportUsageError("noMessageType", usageSummary(message));
        return;
    }
    message.setTimestamp();

    if (source.size() >= 5 && startsWith(source, "pipe:"))
        routePipe(message, type);
    else
        routeWeb(message, source, type);
}

void Parser::routePipe(const rpc::Message& message, const std::string& type) {
    const auto handler = pipeTable.find(type);
    if (handler == pipeTable.end()) {
        KLOG_ERROR("Unknown PIPE message type: '{}'", type);
        dispatcher.reportUsageError("wrongPipeMessageType", usageSummary(message));
        return;
    }
    handler->second(message);
}

void Parser::routeWeb(const rpc::Message& message, const std::string& source,
                      const std::string& type) {
    const ConnectionsHolder::Record connection = dispatcher.connections().getConnection(source);
    if (!connection) {
        KLOG_ERROR("couldn't find connection info for this source, connId: {}", source);
        return;
    }
    if (!startsWith(source, "wss:")) {
        KLOG_ERROR("wrong connId '{}' unprocessed message '{}'", source, type);
        dispatcher.reportUsageError("wrongConnId",
                                    {{"message", usageSummary(message)},
                                     {"appName", connection->getAppIdentity().name},
                                     {"appType", number(connection->getApplicationType())},
                                     {"originType", number(connection->getOriginType())}});
        return;
    }

    if (type == "M_DISPATCHER") {
        const std::string origin = message.getOrigin();
        if (origin == dis::kDispatcherOrigin || origin == "dispatcher") {
            const std::string command = message.getCommand();
            if (command == dis::kDisconnectedNotice) {
                dispatcher.onDisconnected(source);
            } else if (command == dis::kFullNotice || command == dis::kDrainedNotice) {
                // The peer has not taken what it was sent: what is queued for it waits here.
                const bool full = command == dis::kFullNotice;
                if (connection->setHeld(full))
                    KLOG_INFO("{} {}", source,
                              full ? "is full: its queue is held" : "drained: its queue goes on");
            }
            return;
        }
    }
    if (connection->isWatchdog() && type == "M_WATCHDOG") {
        dispatcher.send(makeResponse(message, nlohmann::json{{"status", "ok"}}));
        return;
    }

    bool handled = false;
    bool replied = false;
    if (type == "M_KORVEL")
        handled = handleCommand(message, *connection, replied);
    const bool blocked = connection->isBlocked();
    if (forwardWeb(message, *connection, type, blocked, handled) || handled || replied)
        return;
    if (blocked) {
        KLOG_WARN("Origin '{}' is blocked", connection->getOrigin());
        dispatcher.sendError(message, reason::kOriginBlocked);
        return;
    }
    reject(message, "unprocessedMessage", reason::kUnprocessed, *connection);
}

bool Parser::forwardWeb(const rpc::Message& message, ConnectionInfo& connection,
                        const std::string& type, bool blocked, bool& handled) {
    // A blocked origin reaches neither the workers nor other applications.
    if (blocked)
        return false;
    const ApplicationType applicationType = connection.getApplicationType();
    if (!connection.isAuthorized()) {
        const bool porvaSharing =
            type == "M_SCREEN_SHARING" && connection.getOriginType() == OriginType::PORVA;
        const bool headsetBeforeApproval = type == "M_HEADSET" && !connection.isAllowedWeb() &&
                                           (applicationType == ApplicationType::ZELVIO ||
                                            applicationType == ApplicationType::PALVANE);
        if (porvaSharing || headsetBeforeApproval)
            dispatcher.dispatchToWorkers(message, connection.getAppIdentity(), handled);
        return false;
    }
    if (connection.hasApplicationRole(ApplicationRole::MAIN) &&
        startsWithAny(type, kRelayPrefixes)) {
        relayToApplication(message);
        return true;
    }
    if (connection.hasApplicationRole(ApplicationRole::OTHER) &&
        startsWithAny(type, kAnswerPrefixes)) {
        const char* mainApplication =
            applicationType == ApplicationType::Q_LARK_OTHER_APPLICATION ? "q-lark" : "palvane";
        dispatcher.enqueueToApplication(mainApplication, message, true);
        return true;
    }
    if (type == "M_RTP_PROXY") {
        dispatcher.sendError(message, reason::kUnsupported);
        return true;
    }
    if (connection.isMessageTypeAllowed(type)) {
        dispatcher.dispatchToWorkers(message, connection.getAppIdentity(), handled);
        return false;
    }
    if (type != "M_KORVEL") {
        reject(message, "workersNotAllowed", reason::kAccessDenied, connection);
        return true;
    }
    return false;
}

bool Parser::handleCommand(const rpc::Message& message, ConnectionInfo& connection, bool& replied) {
    rpc::Result result;
    const std::string command = toLower(rpc::readString(message.getMsgData(), "command", result));
    if (!result) {
        KLOG_ERROR("couldn't get 'command' field: {}", result.text);
        dispatcher.sendError(message, reason::kMissingCommandField);
        replied = true;
        return false;
    }
    if (!isQueryCommand(command)) {
        const ApplicationType applicationType = connection.getApplicationType();
        const bool allowed =
            connection.isAuthorized() && isCommandAllowed(applicationType, command);
        if (!allowed) {
            // Palvane may switch activity detection and set its hotkey before it has authorized,
            // but only from an origin the user allowed or one of the maker's: a page of any other
            // origin that declares itself Palvane must not take keys from every program of the
            // desktop. Never from an origin the user blocked.
            const bool trustedOrigin =
                connection.isAllowed() || isMakerOrigin(connection.getOriginType());
            const bool palvaneException =
                applicationType == ApplicationType::PALVANE && trustedOrigin &&
                !connection.isBlocked() &&
                (command == "sethotkey" ||
                 (command == "setconfig" && setsActivityDetectionOnly(message)));
            if (!palvaneException) {
                reject(message, "commandIsNotAllowed", reason::kAccessDenied, connection);
                replied = true;
                return false;
            }
            const auto handler = commandTable.find(command);
            if (handler != commandTable.end())
                handler->second(message);
            return true;
        }
    }
    const auto handler = commandTable.find(command);
    if (handler == commandTable.end())
        return false;
    handler->second(message);
    return true;
}

bool Parser::relayToApplication(const rpc::Message& message) {
    const std::string target = toLower(message.getString("message").substr(6));
    const bool found = dispatcher.enqueueToApplication(target, message, false);
    if (found)
        KLOG_INFO("found target addin '{}' message has been enqueued", target);
    else
        KLOG_INFO("target addin '{}' not found", target);
    return found;
}

void Parser::reject(const rpc::Message& message, const std::string& usageName,
                    const std::string& reason, ConnectionInfo& connection) {
    const std::string applicationName = connection.getAppIdentity().name;
    const std::string command = message.getCommand();
    const std::string source = message.getString("source");
    KLOG_ERROR("Application: {}, {}, conn: {}, origin: {}, message type: {}, command: {}",
               applicationName, usageName, source, message.getOrigin(),
               message.getString("message"), command);
    dispatcher.sendError(message, reason);
    dispatcher.reportUsageError(usageName, {{"message", usageSummary(message)},
                                            {"appName", applicationName},
                                            {"appType", number(connection.getApplicationType())},
                                            {"originType", number(connection.getOriginType())},
                                            {"allowed", connection.isAllowedWeb()},
                                            {"blocked", connection.isBlocked()}});
}

}  // namespace kvl
