// The authorization of applications on their connections and the application records kept in
// step with them (and with the setting "authorizedApps").

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "config/LiveConfig.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "service/websocket/Dispatcher.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

constexpr const char* kAuthorizedAppsSetting = "authorizedApps";

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ConnectionsHolder::Record recordOf(const ConnectionsHolder& connections,
                                   const std::string& source) {
    ConnectionsHolder::Record record = connections.getConnection(source);
    if (!record)
        throw std::runtime_error(fmt::format("couldn't find connection with id {}", source));
    return record;
}

// An object member, or an empty object with a warning (unless quiet) when it cannot be read.
nlohmann::json objectOrEmpty(const nlohmann::json& object, const char* name, const char* warning,
                             bool quiet) {
    rpc::Result result;
    rpc::JsonMap value = rpc::readObject(object, name, result);
    if (!result) {
        if (!quiet)
            KLOG_WARN(warning, result.text);
        return nlohmann::json::object();
    }
    return nlohmann::json(value);
}

std::string stringOrEmpty(const nlohmann::json& object, const char* name, const char* warning,
                          bool quiet) {
    rpc::Result result;
    std::string value = rpc::readString(object, name, result);
    if (!result && !quiet)
        KLOG_WARN(warning, result.text);
    return value;
}

// The usage event of a newly authorized application of the type; none for the others.
std::optional<UsageEvent> connectedEvent(ApplicationType type) {
    switch (type) {
        case ApplicationType::PALVANE:
            return UsageEvent::PbxConnected;
        case ApplicationType::Q_LARK:
            return UsageEvent::QLarkConnected;
        case ApplicationType::OTHER_APPLICATION:
        case ApplicationType::Q_LARK_OTHER_APPLICATION:
            return UsageEvent::CrmAppConnected;
        case ApplicationType::PORVA:
            return UsageEvent::PorvaConnected;
        case ApplicationType::CDRVIEW:
            return UsageEvent::CdrviewConnected;
        default:
            return std::nullopt;
    }
}

}  // namespace

ApplicationType applicationTypeOf(std::string& name) {
    if (name == "int_outlook")
        return ApplicationType::INT_OUTLOOK;
    ApplicationType type = ApplicationType::UNKNOWN;
    if (startsWith(name, "app_q_lark_"))
        type = ApplicationType::Q_LARK_OTHER_APPLICATION;
    else if (startsWith(name, "app_"))
        type = ApplicationType::OTHER_APPLICATION;
    else if (startsWith(name, "int_"))
        type = ApplicationType::INTEGRATION;
    if (type != ApplicationType::UNKNOWN)
        name.erase(0, 4);
    static const std::pair<const char*, ApplicationType> kNames[] = {
        {"palvane", ApplicationType::PALVANE},
        {"q-lark", ApplicationType::Q_LARK},
        {"zelvio", ApplicationType::ZELVIO},
        {"cdrview", ApplicationType::CDRVIEW},
        {"porva", ApplicationType::PORVA},
        {"native_palvane", ApplicationType::NATIVE_APP},
        {"native_q-lark", ApplicationType::NATIVE_APP},
    };
    for (const auto& [known, knownType] : kNames)
        if (name == known)
            return knownType;
    return type;
}

std::string makeAppLink(const std::string& name, const std::string& host, std::int32_t port,
                        bool secure) {
    if (host.empty())
        return std::string();
    const std::string scheme = secure ? "https" : "http";
    const bool defaultPort = port == 0 || (secure && port == 443) || (!secure && port == 80);
    const std::string portPart = defaultPort ? std::string() : ":" + std::to_string(port);
    return fmt::format("{}://{}{}/{}", scheme, host, portPart, name);
}

std::string Dispatcher::authRejectReason(const ConnectionInfo& record) const {
    if (record.isBlocked()) {
        KLOG_INFO("declining auth request as connection origin is blocked by user");
        return "blocked";
    }
    if (record.isAllowedWeb()) {
        KLOG_ERROR("declining auth request as connection error");
        return "unknown";
    }
    KLOG_INFO("declining auth request as connection origin is not allowed");
    return "notallowed";
}

// What an "authorize" request declares, read from its untrusted msgdata: the application, its
// type, the auth data as sent and the identity the connection's record keeps.
struct Dispatcher::AuthRequest {
    std::string app;
    ApplicationType type = ApplicationType::UNKNOWN;
    nlohmann::json auth;
    std::string host;
    nlohmann::json identity;
};

Dispatcher::AuthRequest Dispatcher::readAuthRequest(const rpc::Message& request) {
    const nlohmann::json msgdata = request.getMsgData();
    AuthRequest out;
    out.auth = objectOrEmpty(msgdata, "msgdata", "couldn't get auth data: {}", false);
    out.app = toLower(stringOrEmpty(out.auth, "app", "couldn't get 'app' field: {}", false));
    out.type = applicationTypeOf(out.app);
    KLOG_INFO("App name: {}, type: {}", out.app, applicationTypeName(out.type));

    // Integration programs send little more than their name.
    const bool quiet = out.type == ApplicationType::INTEGRATION;
    const std::string version =
        toLower(stringOrEmpty(out.auth, "version", "couldn't get 'version' field: {}", quiet));
    const nlohmann::json pbx =
        objectOrEmpty(out.auth, "pbx", "couldn't get 'pbx' field: {}", quiet);
    const nlohmann::json user =
        objectOrEmpty(out.auth, "user", "couldn't get 'user' field: {}", quiet);
    const std::string extension =
        stringOrEmpty(user, "extension", "couldn't get 'extension' field: {}", quiet);

    out.host = toLower(rpc::getStringValue(pbx, "hostname"));
    const std::int32_t port = jsonToInt(rpc::fieldOrNull(pbx, "port"));
    const bool secure = jsonToBool(rpc::fieldOrNull(pbx, "secure"));
    const std::string link = out.type == ApplicationType::Q_LARK
                                 ? request.getOrigin()
                                 : makeAppLink(out.app, out.host, port, secure);
    out.identity = {
        {"id", fmt::format("{}/ext{}", out.host, extension)},
        {"name", out.app},
        {"version", version},
        {"pbx", pbx},
        {"user", user},
        {"host", out.host},
        {"link", link},
        {"port", port},
        {"secure", secure},
        {"auth_data", out.auth},
    };
    return out;
}

std::string Dispatcher::authRefusal(const rpc::Message& request, const ConnectionInfo& record,
                                    const std::string& app, ApplicationType type) const {
    if (!record.isAllowedWeb())
        return authRejectReason(record);
    const OriginType originType = record.getOriginType();
    if (!isApplicationAllowedForOrigin(originType, type)) {
        reportUsageError("notAllowedApp", {{"message", usageSummary(request)},
                                           {"appName", app},
                                           {"applicationType", static_cast<int>(type)},
                                           {"originType", static_cast<int>(originType)}});
        return "notallowedapp";
    }
    if (type == ApplicationType::INT_OUTLOOK) {
        reportUsageError("unsupportedApplicationType", usageSummary(request));
        return "unsupported";
    }
    if (type == ApplicationType::UNKNOWN) {
        reportUsageError("unknownApplicationType", usageSummary(request));
        return "unknowntype";
    }
    return {};
}

void Dispatcher::authorize(const rpc::Message& request) {
    const std::string source = request.getString("source");
    const ConnectionsHolder::Record record = recordOf(connections_, source);
    const AuthRequest declared = readAuthRequest(request);

    // A refused "authorize" leaves what it declared on a connection that has none yet (the
    // headset allowance of a connection awaiting the user reads it). An authorized connection keeps
    // its application until another one is granted: its rights come from that type, and a
    // refusal must not hand it the rights of the type it was refused.
    const bool wasAuthorized = record->isAuthorized();
    if (!wasAuthorized)
        record->setApplication(declared.type, declared.identity);
    const std::string refusal = authRefusal(request, *record, declared.app, declared.type);
    if (!refusal.empty()) {
        send(makeResponse(request, {{"status", "rejected"}, {"reason", refusal}}, "authorize"));
        return;
    }

    if (const std::optional<UsageEvent> event = connectedEvent(declared.type))
        reportUsageEvent(*event, declared.auth);
    if (wasAuthorized)
        record->setApplication(declared.type, declared.identity);
    connections_.resetMain(declared.app, declared.host);
    record->setAuthorized();
    workers_.forEachConnected(record->getAppIdentity());
    onAppConnecting(declared.identity);
    notifyConnectionStatus(source, nullptr);
    send(makeResponse(request, {{"status", "authorized"}}, "authorize"));
}

void Dispatcher::ready(const rpc::Message& request) {
    const ConnectionsHolder::Record record = recordOf(connections_, request.getString("source"));
    if (!record->isMain())
        return;
    const std::string name = toLower(record->getAppIdentity().name);
    const ApplicationInfos::Record application = applications_.getApplication(name);
    if (!application) {
        KLOG_ERROR("couldn't find app '{}' info", name);
        return;
    }
    application->markReady();
    KLOG_INFO("app '{}' is ready", name);
}

void Dispatcher::onAppConnecting(const nlohmann::json& identity) {
    const std::string name = toLower(rpc::getStringValue(identity, "name"));
    if (name.empty())
        return;
    KLOG_INFO("connecting app '{}'", name);
    applications_.getOrCreate(name)->markConnected(identity, nowSeconds());
    saveAuthSettings();
}

void Dispatcher::onAppDisconnecting(const std::string& connectionId, const std::string& name,
                                    const nlohmann::json& entry) {
    KLOG_INFO("disconnecting app '{}'", name);
    const ApplicationInfos::Record application = applications_.getApplication(toLower(name));
    if (!application) {
        KLOG_ERROR("no app info found");
        return;
    }
    application->markDisconnected(nowSeconds());
    saveAuthSettings();
    notifyConnectionStatus(connectionId, entry);
}

void Dispatcher::notifyConnectionStatus(const std::string& connectionId,
                                        const nlohmann::json& disconnected) {
    nlohmann::json data = {{"connected", connections_.getConnectedList()}};
    if (!disconnected.is_null() && !(disconnected.is_object() && disconnected.empty()))
        data["disconnected"] = disconnected;
    const rpc::Message event = makeEvent("connectionstatus", std::move(data));
    connections_.enqueueMessageToAll(connectionId, event);
}

void Dispatcher::saveAuthSettings() {
    KLOG_DEBUG("saving auth settings");
    settings_->set(kAuthorizedAppsSetting, applications_.getSettings());
}

void Dispatcher::loadAuthSettings() {
    KLOG_INFO("loading auth settings");
    const nlohmann::json value = settings_->get(kAuthorizedAppsSetting, nlohmann::json::object());
    if (value.is_null() || ((value.is_object() || value.is_array()) && value.empty())) {
        KLOG_INFO("no authorized apps stored");
        return;
    }
    KLOG_INFO("parsing authorized apps data");
    applications_.load(value);
}

}  // namespace kvl
