// The authorization of applications on their connections and the application records kept in
// step with them (and with the setting "authorizedApps").

#include <chrono>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "config/LiveConfig.h"
#include "logging/Log.h"
#include "service/websocket/Dispatcher.h"
#include "service/websocket/MessageVocabulary.h"
#include "utils/Strings.h"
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

void Dispatcher::authorize(const rpc::Message& request) {
    const std::string source = request.getString("source");
    const ConnectionsHolder::Record record = recordOf(connections_, source);
    const nlohmann::json msgdata = request.getMsgData();

    const nlohmann::json auth =
        objectOrEmpty(msgdata, "msgdata", "couldn't get auth data: {}", false);
    std::string app = toLower(stringOrEmpty(auth, "app", "couldn't get 'app' field: {}", false));
    const ApplicationType type = applicationTypeOf(app);
    KLOG_INFO("App name: {}, type: {}", app, applicationTypeName(type));

    // Integration programs send little more than their name.
    const bool quiet = type == ApplicationType::INTEGRATION;
    const std::string version =
        toLower(stringOrEmpty(auth, "version", "couldn't get 'version' field: {}", quiet));
    const nlohmann::json pbx = objectOrEmpty(auth, "pbx", "couldn't get 'pbx' field: {}", quiet);
    const nlohmann::json user = objectOrEmpty(auth, "user", "couldn't get 'user' field: {}", quiet);
    const std::string extension =
        stringOrEmpty(user, "extension", "couldn't get 'extension' field: {}", quiet);

    const std::string host = toLower(rpc::getStringValue(pbx, "hostname"));
    const std::int32_t port = jsonToInt(rpc::fieldOrNull(pbx, "port"));
    const bool secure = jsonToBool(rpc::fieldOrNull(pbx, "secure"));
    const std::string link = type == ApplicationType::Q_LARK ? request.getOrigin()
                                                             : makeAppLink(app, host, port, secure);

    const nlohmann::json identity = {
        {"id", fmt::format("{}/ext{}", host, extension)},
        {"name", app},
        {"version", version},
        {"pbx", pbx},
        {"user", user},
        {"host", host},
        {"link", link},
        {"port", port},
        {"secure", secure},
        {"auth_data", auth},
    };
    // A refused "authorize" leaves what it declared on a connection that has none yet (the
    // headset allowance of a connection awaiting the user reads it). An authorized connection keeps
    // its application until another one is granted: its rights come from that type, and a
    // refusal must not hand it the rights of the type it was refused.
    const bool wasAuthorized = record->isAuthorized();
    if (!wasAuthorized)
        record->setApplication(type, identity);

    auto reply = [&](nlohmann::json data) {
        send(makeResponse(request, std::move(data), "authorize"));
    };
    auto rejected = [&](const std::string& reason) {
        reply({{"status", "rejected"}, {"reason", reason}});
    };

    if (!record->isAllowedWeb()) {
        rejected(authRejectReason(*record));
        return;
    }
    const OriginType originType = record->getOriginType();
    if (!isApplicationAllowedForOrigin(originType, type)) {
        reportUsageError("notAllowedApp", {{"message", usageSummary(request)},
                                           {"appName", app},
                                           {"applicationType", static_cast<int>(type)},
                                           {"originType", static_cast<int>(originType)}});
        rejected("notallowedapp");
        return;
    }
    switch (type) {
        case ApplicationType::PALVANE:
            reportUsageEvent(UsageEvent::PbxConnected, auth);
            break;
        case ApplicationType::Q_LARK:
            reportUsageEvent(UsageEvent::QLarkConnected, auth);
            break;
        case ApplicationType::OTHER_APPLICATION:
        case ApplicationType::Q_LARK_OTHER_APPLICATION:
            reportUsageEvent(UsageEvent::CrmAppConnected, auth);
            break;
        case ApplicationType::PORVA:
            reportUsageEvent(UsageEvent::PorvaConnected, auth);
            break;
        case ApplicationType::CDRVIEW:
            reportUsageEvent(UsageEvent::CdrviewConnected, auth);
            break;
        case ApplicationType::ZELVIO:
        case ApplicationType::INTEGRATION:
        case ApplicationType::NATIVE_APP:
            break;
        case ApplicationType::INT_OUTLOOK:
            reportUsageError("unsupportedApplicationType", usageSummary(request));
            rejected("unsupported");
            return;
        case ApplicationType::UNKNOWN:
        default:
            reportUsageError("unknownApplicationType", usageSummary(request));
            rejected("unknowntype");
            return;
    }

    if (wasAuthorized)
        record->setApplication(type, identity);
    connections_.resetMain(app, host);
    record->setAuthorized();
    workers_.forEachConnected(record->getAppIdentity());
    onAppConnecting(identity);
    notifyConnectionStatus(source, nullptr);
    reply({{"status", "authorized"}});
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
