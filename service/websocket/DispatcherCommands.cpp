// The status, configuration and discovery commands of "M_KORVEL", and the permissions message of
// the pipe.

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "config/LiveConfig.h"
#include "ext/net/TcpOwner.h"
#include "ext/proc/ProcessList.h"
#include "ext/registry/Registry.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "service/websocket/Dispatcher.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

constexpr const char* kVersion = KORVEL_SHORT_VERSION_TEXT;
constexpr const char* kOutlookIntegrationKey = "Software\\Tavrin\\OutlookIntegration";
constexpr int kFirstCandidatePort = 8888;
constexpr int kLastCandidatePort = 9087;

}  // namespace

nlohmann::json usageSummary(const rpc::Message& message) {
    nlohmann::json summary = nlohmann::json::object();
    for (const char* field : {"id", "message", "source"}) {
        const std::string text = message.getString(field);
        if (!text.empty())
            summary[field] = text;
    }
    const std::string command = message.getCommand();
    if (!command.empty())
        summary["command"] = command;
    return summary;
}

bool isApplicationSetting(const std::string& key) {
    // The user's preferences that the web clients offer; everything else (origin lists, stored
    // applications, certificate checks, test switches, the log level, which would put what every
    // application sends into the log) belongs to the user or the installation.
    return key == "activityDetection";
}

std::vector<std::string> candidatePorts(int dispatcherPort) {
    KLOG_DEBUG("getting list of candidate pids");
    std::vector<int64_t> pids;
    std::set<int64_t> uids;
    try {
        const std::string imageName = ext::own_image_name();
        for (const ProcessEntry& process : ext::processes_named(imageName)) {
            pids.push_back(process.pid);
            uids.insert(process.uid);
        }
    } catch (const std::exception& e) {
        KLOG_DEBUG("couldn't list the processes: {}", e.what());
    }

    KLOG_DEBUG("matching ports with existing pids");
    std::vector<std::string> ports;
    auto add = [&ports](int port) {
        const std::string text = std::to_string(port);
        if (port >= kFirstCandidatePort && port <= kLastCandidatePort &&
            std::find(ports.begin(), ports.end(), text) == ports.end())
            ports.push_back(text);
    };
    for (const ext::TcpRow& row : ext::listening_sockets(pids)) {
        if (ext::is_ipv4(row.localAddress))
            add(row.localPort);
    }
    if (dispatcherPort > 0) {
        // The link's far end is the dispatcher's listening socket on 127.0.0.1.
        ext::IpAddress loopback{};
        ext::IpAddress anywhere{};
        ext::parse_ip_address("127.0.0.1", loopback);
        ext::parse_ip_address("0.0.0.0", anywhere);
        const ext::TcpOwner owner = ext::tcp_owner(loopback, dispatcherPort, anywhere, 0);
        if (owner.pid == 0 && uids.count(owner.uid) != 0)
            add(dispatcherPort);
    }
    KLOG_DEBUG("candidate ports: {}", nlohmann::json(ports).dump());
    return ports;
}

void Dispatcher::getVersion(const rpc::Message& request) {
    nlohmann::json data = {{"korvel", kVersion},
                           {"headset", kVersion},
                           {"screensharing", kVersion},
                           {"faxprinter", kVersion}};
    if (ext::reg_get_dword_or(ext::RegRoot::LocalMachine, kOutlookIntegrationKey, "Enable", 1) != 0)
        data["outlook"] = kVersion;
    send(makeResponse(request, std::move(data), "version"));
}

void Dispatcher::getConnectionCount(const rpc::Message& request) {
    send(makeResponse(request, {{"connections", connections_.count()}}, "connectioncount"));
}

void Dispatcher::getConnectionStatus(const rpc::Message& request) {
    // The list carries every application's authorization data: only for origins the user
    // admitted, never for a blocked one or one still waiting for the user's answer.
    const auto requester = connections_.getConnection(request.getString("source"));
    if (!requester || !requester->isAllowed() || requester->isBlocked()) {
        KLOG_WARN("connection status refused to '{}': origin not admitted",
                  request.getString("source"));
        sendError(request, reason::kAccessDenied);
        return;
    }
    send(makeResponse(request, {{"connected", connections_.getConnectedList()}},
                      "connectionstatus"));
}

void Dispatcher::candidates(const rpc::Message& request) {
    const int linked = dispatcherPort_ ? dispatcherPort_() : -1;
    send(makeResponse(request, {{"candidates", candidatePorts(linked)}}, "candidates"));
}

void Dispatcher::setConfig(const rpc::Message& request) {
    rpc::Result result;
    const rpc::JsonMap values = rpc::readObject(request.getMsgData(), "msgdata", result);
    if (!result) {
        KLOG_ERROR("couldn't get 'msgdata' field: {}", result.text);
        sendError(request, reason::kMissingMsgdata);
        return;
    }
    for (const auto& [key, value] : values) {
        if (!isApplicationSetting(key)) {
            KLOG_WARN("setting '{}' cannot be changed by applications, ignored", key);
            continue;
        }
        settings_->set(key, value);
    }
}

void Dispatcher::sendBroadcast(const rpc::Message& request) {
    rpc::Result result;
    const rpc::JsonMap sub = rpc::readObject(request.getMsgData(), "broadcast", result);
    if (!result) {
        KLOG_ERROR("couldn't get submessage: {}", result.text);
        return;
    }
    const std::string source = request.getString("source");
    nlohmann::json value(sub);
    value["target"] = source.substr(0, source.find(':')) + ":*";
    rpc::Message broadcast(std::move(value));
    outgoing.pushMove(broadcast);
}

void Dispatcher::showPermissions(const rpc::Message& message) {
    const nlohmann::json msgdata = message.getMsgData();
    if (toLower(rpc::getStringValue(msgdata, "command")) != "show_apple_access")
        return;
    const bool accessibility = rpc::Message::getBool(msgdata, "accessibility");
    const bool contacts = rpc::Message::getBool(msgdata, "contacts");
    if (permissions)
        permissions(accessibility, contacts);
}

}  // namespace kvl
