#include "service/websocket/Dispatcher.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "config/Config.h"
#include "config/LiveConfig.h"
#include "logging/Log.h"
#include "platform/PlatformApi.h"
#include "service/websocket/HttpRequestExecutor.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/Singleton.h"
#include "utils/UsageReporter.h"

namespace kvl {

namespace {

constexpr std::int64_t kDefaultHttpThreads = 4;
constexpr std::int64_t kMaxHttpThreads = 100;

// The part of a target after its last ':' is empty or "*": every connection of that kind.
bool isBroadcastTarget(const std::string& target) {
    const std::size_t colon = target.rfind(':');
    const std::string rest = colon == std::string::npos ? target : target.substr(colon + 1);
    return rest.empty() || rest == "*";
}

}  // namespace

Dispatcher::Dispatcher(ConnectionsHolder& connections, WorkersHolder& workers,
                       PermissionsCallback permissionsCallback)
    : Dispatcher(connections, workers, std::move(permissionsCallback), Options()) {}

Dispatcher::Dispatcher(ConnectionsHolder& connections, WorkersHolder& workers,
                       PermissionsCallback permissionsCallback, Options options)
    : connections_(connections),
      workers_(workers),
      hotkeys([this](const rpc::Event& event) { pushOutgoing(event); }, options.settings),
      permissions(std::move(permissionsCallback)),
      settings_(options.settings ? options.settings : &cfg::liveConfig()),
      usage(std::move(options.usage)),
      dispatcherPort_(std::move(options.dispatcherPort)) {
    const std::int64_t read =
        cfg::getFrom<std::int64_t>(*settings_, "http_max_threads", kDefaultHttpThreads);
    const std::int64_t threads = std::clamp<std::int64_t>(read, 1, kMaxHttpThreads);
    cfg::LiveConfig* config = settings_;
    http = std::make_unique<HttpRequestExecutor>(
        static_cast<std::uint64_t>(threads),
        [config] { return config->get("http_verify_cert", true) != false; },
        [this](const nlohmann::json& request, const HttpRequestReply& reply) {
            sendCatching(makeResponse(rpc::Message(request), reply.msgdata()));
        });
    KLOG_INFO("created http thread pool with {} threads", read);
}

Dispatcher::~Dispatcher() {
    http.reset();
}

void Dispatcher::reportUsageError(const std::string& errorType, const nlohmann::json& data) const {
    if (usage.error)
        usage.error(errorType, data);
    else
        Singleton<UsageReporter>::instance().sendErrorMessage(errorType, data);
}

void Dispatcher::reportUsageEvent(UsageEvent event, const nlohmann::json& data) const {
    reportUsage(usage.event, event, data);
}

void Dispatcher::dispatchToWorkers(const rpc::Message& message, const AppIdentity& sender,
                                   bool& handled) {
    const std::string type = message.getString("message");
    handled = workers_.process(type, message, sender) || handled;
}

bool Dispatcher::collectWorkerMessages() {
    rpc::Message fromWorker;
    if (workers_.takeMessage(fromWorker))
        outgoing.pushMove(fromWorker);
    const bool result = outgoing.size() > 0;
    while (outgoing.size() > 0) {
        rpc::Message message = outgoing.pop();
        deliver(message);
    }
    return result;
}

void Dispatcher::deliver(rpc::Message& message) {
    const std::string target = message.getString("target");
    if (connectionTypeOf(target) != ConnectionType::WSS)
        return;
    if (!isBroadcastTarget(target)) {
        sendTo(target, message);
        return;
    }
    if (message.value().contains("required"))
        deliverToRequiredApp(message);
    else
        connections_.enqueueBroadcast(message);
}

void Dispatcher::deliverToRequiredApp(const rpc::Message& message) {
    const std::vector<std::string> required = message.getRequired();
    for (const std::string& name : required) {
        if (enqueueToApplication(name, message, true))
            return;
        KLOG_WARN("message requires app '{}', which is not connected", name);
    }
    for (const std::string& name : required) {
        if (!applications_.delayMessage(name, message)) {
            KLOG_WARN("couldn't find app '{}' info", name);
            continue;
        }
        std::string link;
        if (applications_.launch(name, link) && !link.empty())
            kvl_platform_open_url(link.c_str());
        return;
    }
}

void Dispatcher::sendTo(const std::string& connectionId, const rpc::Message& message) {
    const ConnectionsHolder::Record record = connections_.getConnection(connectionId);
    if (!record) {
        KLOG_WARN("couldn't find connection info for this connid: {}", connectionId);
        return;
    }
    record->enqueueMessage(message);
}

void Dispatcher::send(const rpc::Message& message) {
    sendTo(message.getString("target"), message);
}

void Dispatcher::sendError(const rpc::Message& request, const std::string& reason) {
    send(makeErrorResponseWithData(request, nlohmann::json::object(), reason));
}

void Dispatcher::sendCatching(const rpc::Message& message) {
    try {
        send(message);
    } catch (const std::exception& e) {
        KLOG_ERROR("Http request, send response error: {}", e.what());
    }
    if (Wakeup* loop = wakeup_.load())
        loop->signal();
}

void Dispatcher::setWakeup(Wakeup* loop) {
    wakeup_ = loop;
    outgoing.setWakeup(loop);
}

bool Dispatcher::enqueueToApplication(const std::string& name, const rpc::Message& message,
                                      bool mainOnly) {
    return connections_.enqueueToApplication(name, message, mainOnly);
}

bool Dispatcher::isApplicationConnected(const std::string& name) const {
    return !connections_.getTargetId(name).empty();
}

void Dispatcher::pushOutgoing(const rpc::Message& message) {
    outgoing.push(message);
}

void Dispatcher::onDisconnected(const std::string& connectionId) {
    const nlohmann::json entry = connections_.getConnectionEntry(connectionId);
    const std::string name = connections_.disconnect(connectionId);
    KLOG_TRACE("{} disconnected, app: {}", connectionId, name);
    workers_.forEachDisconnected(connectionId, name);
    if (!name.empty())
        onAppDisconnecting(connectionId, name, entry);
}

void Dispatcher::httpRequest(const rpc::Message& request) {
    http->httpRequest(request.value());
}

}  // namespace kvl
