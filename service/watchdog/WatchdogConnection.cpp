#include "service/watchdog/WatchdogConnection.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "communication/wss/ClientImpl.h"
#include "ext/Clock.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/rpc/Message.h"

namespace kvl {

namespace {

constexpr const char* kWatchdogOrigin = "wss://watchdog";
constexpr std::int64_t kWaitStepMs = 10;

}  // namespace

WatchdogConnection::WatchdogConnection(std::string credentialsFolder)
    : credentialsFolder_(credentialsFolder.empty() ? wss::defaultCredentialsFolder()
                                                   : std::move(credentialsFolder)) {}

WatchdogConnection::~WatchdogConnection() {
    if (!isFinal())
        setStatus(ABORTED);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_)
            client_->close();
    }
    if (thread_.joinable())
        thread_.join();
    client_.reset();
}

const char* WatchdogConnection::statusText(std::int32_t status) {
    switch (status) {
        case INITIALIZED:
            return "INITIALIZED";
        case CONNECTED:
            return "CONNECTED";
        case SENT_HELLO:
            return "SENT_HELLO";
        case RECEIVED_HELLO:
            return "RECEIVED_HELLO";
        case ABORTED:
            return "ABORTED";
        default:
            return "UNKNOWN";
    }
}

void WatchdogConnection::setStatus(Status status) {
    KLOG_DEBUG("({}) changed {} -> {}", "setStatus", statusText(status_.load()),
               statusText(status));
    status_.exchange(status);
}

bool WatchdogConnection::isFinal() const {
    const std::int32_t status = status_.load();
    return status == RECEIVED_HELLO || status == ABORTED;
}

void WatchdogConnection::start(int port, int attempts, int delayMs) {
    thread_ = std::thread(&WatchdogConnection::startThread, this, port, attempts, delayMs);
}

void WatchdogConnection::startThread(int port, int attempts, int delayMs) {
    LogScopeGuard scope("wss_client");
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (isFinal())
            break;
        wss::ClientImpl* client = nullptr;
        {
            std::unique_ptr<wss::ClientImpl> previous;
            std::lock_guard<std::mutex> lock(mutex_);
            previous = std::move(client_);
            client_ = std::make_unique<wss::ClientImpl>(
                [this] { onConnected(); }, [this](const std::string& text) { onMessage(text); },
                credentialsFolder_);
            client = client_.get();
        }
        KLOG_DEBUG("({}) attempt: {}", "startThread", attempt);
        const std::string uri = "wss://127.0.0.1:" + std::to_string(port);
        // Only this thread replaces the client, so it stays valid while start runs; the owner may
        // close it meanwhile, which makes start return.
        if (!isFinal())
            client->start(uri, {{"origin", kWatchdogOrigin}});
        KLOG_DEBUG("({}) END, attempt: {}", "startThread", attempt);
        TimePoint closed = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            client_->close();
            stampNow(closed);
        }
        while (!hasElapsedMs(closed, delayMs) && !isFinal())
            sleepMs(kWaitStepMs);
    }
    if (status_.load() != RECEIVED_HELLO)
        setStatus(ABORTED);
}

void WatchdogConnection::onConnected() {
    KLOG_DEBUG("({})", "onConnected");
    setStatus(CONNECTED);
    const nlohmann::json request = {{"id", rpc::newUuidText()},
                                    {"message", "M_WATCHDOG"},
                                    {"msgdata", {{"command", "getversion"}}}};
    // On the connection thread, inside start: the client is the current one.
    client_->send(request.dump());
    setStatus(SENT_HELLO);
}

void WatchdogConnection::onMessage(const std::string& text) {
    KLOG_DEBUG("({}) message: {}", "onMessage", text);
    try {
        const nlohmann::json reply = nlohmann::json::parse(text);
        if (kvl::toUpper(reply.at("message").get<std::string>()) == "R_KORVEL")
            setStatus(RECEIVED_HELLO);
    } catch (const std::exception& e) {
        KLOG_ERROR("({}) exception: {}", "onMessage", e.what());
    }
}

}  // namespace kvl
