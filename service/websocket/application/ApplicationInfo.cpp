#include "service/websocket/application/ApplicationInfo.h"

#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

void ApplicationInfo::update(const std::string& newName, const nlohmann::json& data) {
    name = toLower(newName);
    version = rpc::getStringValue(data, "version");
    host = rpc::getStringValue(data, "host");
    link = rpc::getStringValue(data, "link");
    port = jsonToInt(rpc::fieldOrNull(data, "port"));
    secure = jsonToBool(rpc::fieldOrNull(data, "secure"));
    const nlohmann::json& stamp = rpc::fieldOrNull(data, "lastConnect");
    if (stamp.is_number_integer()) {
        lastConnect = jsonMemberInt(data, "lastConnect");
    } else if (!stamp.is_null()) {
        KLOG_WARN("app '{}': ignoring malformed 'lastConnect' of type {}", name, stamp.type_name());
    }
}

nlohmann::json ApplicationInfo::storedForm() const {
    nlohmann::json stored = nlohmann::json::object();
    stored["version"] = version;
    stored["lastConnect"] = lastConnect;
    if (!host.empty()) {
        stored["host"] = host;
        stored["port"] = port;
        stored["secure"] = secure;
    }
    if (!link.empty())
        stored["link"] = link;
    return stored;
}

bool ApplicationInfo::markConnected(const nlohmann::json& identity, std::int64_t nowSeconds) {
    std::lock_guard<std::mutex> lock(mutex);
    if (connected)
        return false;
    launching = false;
    ready = false;
    update(rpc::getStringValue(identity, "name"), identity);
    lastConnect = nowSeconds;
    connected = true;
    return true;
}

void ApplicationInfo::markDisconnected(std::int64_t nowSeconds) {
    std::lock_guard<std::mutex> lock(mutex);
    ready = false;
    connected = false;
    launching = false;
    lastConnect = nowSeconds;
}

void ApplicationInfo::markReady() {
    std::lock_guard<std::mutex> lock(mutex);
    ready = true;
}

}  // namespace kvl
