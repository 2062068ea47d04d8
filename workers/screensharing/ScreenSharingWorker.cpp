#include "workers/screensharing/ScreenSharingWorker.h"

#include <utility>

#include "config/LiveConfig.h"
#include "ext/Clock.h"
#include "gui/Gui.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "logging/Strings.h"
#include "platform/Platform.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/UsageReporter.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

using json = nlohmann::json;

constexpr const char* kSettingKey = "screen_sharing";
constexpr std::int64_t kStopQuestionStepMs = 10;

}  // namespace

ScreenSharingWorker::ScreenSharingWorker(gui::Gui* gui, UsageEventSink usage)
    : gui_(gui), usage_(std::move(usage)) {
    runner_ = std::make_unique<ScreenSharingIntegrationRunner>(
        [this](const rpc::Message& message) { onIntegrationMessage(message); }, gui);
    tasks_ = std::make_unique<TaskQueue>(10);
    LogScopeGuard scope("screen_sharing");
    KLOG_INFO("streamer connected");
}

ScreenSharingWorker::~ScreenSharingWorker() {
    tasks_.reset();
    runner_.reset();
}

bool ScreenSharingWorker::isSupported(const std::string& messageType) const {
    return messageType == "M_SCREEN_SHARING";
}

void ScreenSharingWorker::updateStatus(WorkerStatus status) {
    if (!setStatus(status))
        return;
    enqueue(makeEvent("status", {{"status", workerStatusName(status)}}, AppKind::SCREEN_SHARING));
}

void ScreenSharingWorker::forward(const rpc::Message& message) {
    ss::ScreenSharingIntegrationImpl& target = runner_->integration();
    if (target.enabled)
        target.incoming.push(message);
}

json ScreenSharingWorker::currentConfig() const {
    json config = json::object();
    const json stored = cfg::liveConfig().get(kSettingKey, json::object());
    if (stored.is_object()) {
        const auto control = stored.find("control");
        if (control != stored.end() && control->is_boolean())
            config["control"] = *control;
        const auto display = stored.find("display");
        if (display != stored.end() && display->is_number())
            config["display"] = jsonToInt(*display);
    }
    json displays = json::array();
    try {
        displays = platform::displays();
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't get display config: {}", e.what());
        displays = json::array();
    }
    config["displays"] = displays;
    return config;
}

bool ScreenSharingWorker::onMessage(const rpc::Message& message, const AppIdentity& sender) {
    if (!isSupported(message.getString("message")))
        return false;
    LogScopeGuard scope("screen_sharing");
    const std::string command = message.getCommand();
    if (command.empty()) {
        KLOG_ERROR("couldn't get 'command' field");
        enqueue(makeErrorResponseWithData(message, json::object(), reason::kMissingCommandField,
                                          AppKind::SCREEN_SHARING));
        return false;
    }
    if (command == "getstatus") {
        enqueue(makeResponse(message, {{"status", workerStatusName(getStatus())}}, "status",
                             AppKind::SCREEN_SHARING));
    } else if (command == "getconfig") {
        enqueue(makeResponse(message, currentConfig(), "config", AppKind::SCREEN_SHARING));
    } else if (command == "start") {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!sender.origin.empty())
                streamingOrigin_ = sender.origin;
            if (!sender.connectionId.empty())
                streamingConnection_ = sender.connectionId;
        }
        forward(message);
        reportIntegrationUsage(usage_, UsageEvent::ScreenSharingConnected, json::object());
    } else if (command == "stop" || command == "setparameters") {
        forward(message);
    } else if (command == "exit") {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            streamingOrigin_.clear();
            streamingConnection_.clear();
        }
        forward(message);
    } else {
        return false;
    }
    return true;
}

void ScreenSharingWorker::onAppDisconnected(const std::string& connectionId,
                                            const std::string& applicationName) {
    (void)applicationName;
    if (getStatus() != WorkerStatus::STREAMING)
        return;
    LogScopeGuard scope("screen_sharing");
    std::lock_guard<std::mutex> lock(mutex_);
    if (connectionId != streamingConnection_)
        return;
    KLOG_INFO("active palvane tab has been closed");
    closing_ = true;
    try {
        tasks_->push([this](const std::atomic<bool>& stopping) {
            askToStopLater(stopping, kStopQuestionDelaySeconds);
        });
    } catch (const std::system_error& e) {
        KLOG_ERROR("couldn't start the stop question: {}", e.what());
    }
}

void ScreenSharingWorker::onAppConnected(const AppIdentity& identity) {
    LogScopeGuard scope("screen_sharing");
    std::lock_guard<std::mutex> lock(mutex_);
    if (getStatus() != WorkerStatus::STREAMING || identity.origin != streamingOrigin_ ||
        streamingConnection_.empty())
        return;
    KLOG_INFO("palvane is connected again; hiding 'app disconnected' dialog");
    closing_ = false;
    if (gui_ != nullptr)
        gui_->closeStopScreenSharingWindow();
    streamingConnection_ = identity.connectionId;
}

void ScreenSharingWorker::askToStopLater(const std::atomic<bool>& stopping, int seconds) {
    const TimePoint start = steadyNowNs();
    while (!stopping && closing_ && !hasElapsedMs(start, std::int64_t{seconds} * 1000))
        sleepMs(kStopQuestionStepMs);
    if (!stopping && closing_ && getStatus() == WorkerStatus::STREAMING && gui_ != nullptr)
        gui_->showStopScreenSharingWindow();
}

void ScreenSharingWorker::onIntegrationMessage(const rpc::Message& message) {
    LogScopeGuard scope("screen_sharing");
    const json& value = message.value();
    rpc::Result targetResult;
    std::string target = rpc::readString(value, "target", targetResult);
    if (!targetResult.ok())
        target = "wss:*";
    const std::string type = message.getString("type");
    if (type != "parameters") {
        const std::string status = message.getString("status");
        if (status == "connected")
            updateStatus(WorkerStatus::STREAMING);
        else if (status == "disconnected")
            updateStatus(WorkerStatus::RUNNING);
        else if (!status.empty())
            KLOG_WARN("unknown screen sharing status '{}'", status);
    } else {
        cfg::LiveConfig& config = cfg::liveConfig();
        json stored = config.get(kSettingKey, json::object());
        if (!stored.is_object())
            stored = json::object();
        rpc::Result controlResult;
        const bool control = message.getBoolChecked("control", controlResult);
        if (controlResult.ok())
            stored["control"] = control;
        rpc::Result displayResult;
        const std::int32_t display = rpc::readInt(value, "display", displayResult);
        if (displayResult.ok())
            stored["display"] = display;
        config.set(kSettingKey, stored);
        if (value.is_object() && value.contains("user")) {
            KLOG_DEBUG("screen sharing parameters changed by the user");
            const rpc::Message request(json{{"source", target}, {"id", "id"}});
            enqueue(makeResponse(request, currentConfig(), "config", AppKind::SCREEN_SHARING));
        }
    }
    rpc::Message event(json{{"target", target},
                            {"message", "E_SCREEN_SHARING"},
                            {"msgdata", value},
                            {"id", rpc::newUuidText()}});
    enqueue(event);
}

}  // namespace kvl
