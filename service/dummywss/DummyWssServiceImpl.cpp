#include "service/dummywss/DummyWssServiceImpl.h"

#include <exception>

#include "ext/net/TcpOwner.h"
#include "logging/Log.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/LogRedaction.h"
#include "utils/Utils.h"
#include "utils/rpc/Message.h"

namespace kvl {

namespace {

constexpr const char* kLogScope = "dummywss";
constexpr const char* kWatchdogOrigin = "wss://watchdog";
constexpr std::int64_t kLoopStepMs = 10;

}  // namespace

DummyWssServiceImpl::DummyWssServiceImpl(const DummyWssOptions& options) : options_(options) {
    stampNow(lastStartAttempt_);
    LogScopeGuard scope(kLogScope);
    KLOG_INFO("processing built-in certificate data");
    server_ = std::make_unique<wss::Server>(
        options_.firstPort,
        [this](const std::string& id, const std::string& origin, int port) {
            return onValidate(id, origin, port);
        },
        [this](const std::string& id) { onOpen(id); },
        [this](const std::string& id) { onClose(id); },
        [this](const std::string& id, const std::string& text) { onMessage(id, text); },
        options_.tls);
    KLOG_INFO("starting loop thread");
    thread_ = std::thread(&DummyWssServiceImpl::loopThread, this);
    KLOG_INFO("finished starting server");
}

DummyWssServiceImpl::~DummyWssServiceImpl() {
    LogScopeGuard scope(kLogScope);
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    server_.reset();
}

void DummyWssServiceImpl::run(int /*argc*/, char** /*argv*/) {
    sleepUnlessStopped(options_.lifetimeMs, stop_);
    stop_ = true;
}

void DummyWssServiceImpl::loopThread() {
    LogScopeGuard scope(kLogScope);
    try {
        while (!stop_) {
            if (hasElapsedMs(lastStartAttempt_, options_.openRetryMs) && !server_->isListening()) {
                stampNow(lastStartAttempt_);
                createContext();
            }
            sleepMs(kLoopStepMs);
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("loop thread terminated with exception: {}", e.what());
    }
}

void DummyWssServiceImpl::createContext() {
    KLOG_INFO("creating context");
    const std::map<std::int32_t, std::int32_t> owners = ext::port_pid_map();
    for (int port = options_.firstPort; port <= options_.lastPort; ++port) {
        server_->setPort(port);
        if (wss::isPortFree(port, owners) && server_->open() && server_->isListening()) {
            port_ = port;
            KLOG_INFO("context created on port {}", port);
            return;
        }
        KLOG_ERROR("couldn't create context on port {}", port);
    }
    KLOG_ERROR("couldn't start Websocket server");
}

bool DummyWssServiceImpl::onValidate(const std::string& /*connectionId*/, const std::string& origin,
                                     int /*remotePort*/) {
    if (origin == kWatchdogOrigin)
        return true;
    KLOG_ERROR("not a watchdog connected, origin: {}", origin);
    return false;
}

void DummyWssServiceImpl::onOpen(const std::string& connectionId) {
    KLOG_TRACE("socket {} connected", connectionId);
}

void DummyWssServiceImpl::onClose(const std::string& connectionId) {
    KLOG_TRACE("socket {} disconnected", connectionId);
}

void DummyWssServiceImpl::onMessage(const std::string& connectionId, const std::string& text) {
    LogScopeGuard scope(kLogScope);
    KLOG_INFO("recv [{}] ({}): {}", connectionId, text.size(), redactedLogText(text));
    rpc::Result result;
    const rpc::Message request(text, result);
    if (result.code != 0) {
        KLOG_ERROR("couldn't parse incoming message: {}", result.text);
        return;
    }
    if (request.getString("message") != "M_WATCHDOG") {
        KLOG_ERROR("message should be of M_WATCHDOG type");
        return;
    }
    const std::string reply =
        makeResponse(request, nlohmann::json{{"status", "ok"}}, "dummy", AppKind::KORVEL).dump();
    KLOG_INFO("send [{}] ({}): {}", connectionId, reply.size(), truncateMiddle(reply));
    server_->write(connectionId, reply);
}

std::unique_ptr<DummyWssService> DummyWssService::create(const DummyWssOptions& options) {
    return std::make_unique<DummyWssServiceImpl>(options);
}

}  // namespace kvl
