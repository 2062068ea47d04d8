#include "workers/headset/HeadsetIntegrationWorker.h"

#include <utility>

#include "gui/Gui.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "service/websocket/worker/MessageVocabulary.h"

namespace kvl {

namespace {

const char* micText(bool muted) {
    return muted ? "mute" : "unmute";
}

}  // namespace

HeadsetIntegrationWorker::HeadsetIntegrationWorker(gui::Gui* facade,
                                                   hi::HeadsetIntegrationEnvironment environment)
    : gui(facade) {
    runner = std::make_unique<HeadsetIntegrationRunner>(
        [this](const rpc::Message& data) { onIntegrationMessage(data); }, facade,
        std::move(environment));
    updateStatus(WorkerStatus::TERMINATE, false);
}

HeadsetIntegrationWorker::~HeadsetIntegrationWorker() {
    runner.reset();
}

bool HeadsetIntegrationWorker::isSupported(const std::string& messageType) const {
    return messageType == "M_HEADSET";
}

void HeadsetIntegrationWorker::updateStatus(WorkerStatus status, bool mic) {
    std::lock_guard<std::mutex> guard(statusMutex);
    if (status == getStatus() && mic == micMuted)
        return;
    setStatus(status);
    micMuted = mic;
    rpc::Message event = makeEvent(
        "status", {{"status", workerStatusName(status)}, {"mic", micText(mic)}}, AppKind::HEADSET);
    sendToMain(event);
}

void HeadsetIntegrationWorker::sendToMain(rpc::Message& message) {
    const std::string main = connections.mainConnection();
    if (!main.empty())
        message.setTarget(main);
    enqueue(message);
}

void HeadsetIntegrationWorker::replyStatus(const rpc::Message& request) {
    enqueue(makeResponse(request,
                         {{"status", workerStatusName(getStatus())}, {"mic", micText(micMuted)}},
                         "status", AppKind::HEADSET));
}

void HeadsetIntegrationWorker::forward(rpc::Message& payload) {
    hi::HeadsetIntegrationImpl& target = runner->integration();
    if (target.enabled)
        target.incoming.pushMove(payload);
}

bool HeadsetIntegrationWorker::onMessage(const rpc::Message& message, const AppIdentity& sender) {
    LogScopeGuard scope("headset");
    nlohmann::json payload = message.getMsgData();
    const std::string command = rpc::Message::getCommand(payload);
    if (command.empty()) {
        KLOG_ERROR("couldn't get 'command' field");
        enqueue(makeErrorResponseWithData(message, nlohmann::json::object(),
                                          reason::kMissingCommandField, AppKind::HEADSET));
        return true;
    }
    if (command == "getstatus") {
        if (getStatus() != WorkerStatus::TALKING)
            connections.setMain(sender);
        replyStatus(message);
        return true;
    }
    const std::string mic = rpc::Message::getString(payload, "mic");
    if (!mic.empty() && mic != "mute" && mic != "unmute") {
        enqueue(makeErrorResponseWithData(
            message, {{"status", workerStatusName(getStatus())}, {"mic", micText(micMuted)}},
            "invalid_mic_field", AppKind::HEADSET));
        return true;
    }
    bool newMic = micMuted;
    if (mic.empty())
        payload["mic"] = micText(micMuted);
    else
        newMic = mic == "mute";
    // A web payload never passes for one of the integration's own commands.
    payload.erase("source");

    WorkerStatus status = getStatus();
    if (command == "talking") {
        connections.setMain(sender);
        status = WorkerStatus::TALKING;
    }
    if (!connections.isMain(sender.connectionId))
        return true;
    if (command == "ringing")
        status = WorkerStatus::RINGING;
    else if (command == "terminate")
        status = WorkerStatus::TERMINATE;
    updateStatus(status, newMic);
    rpc::Message forwarded(std::move(payload));
    forward(forwarded);
    return true;
}

void HeadsetIntegrationWorker::onAppDisconnected(const std::string& connectionId,
                                                 const std::string& applicationName) {
    (void)applicationName;
    LogScopeGuard scope("headset");
    if (connections.isMain(connectionId) && getStatus() != WorkerStatus::TERMINATE) {
        const bool mic = micMuted;
        rpc::Message terminate(nlohmann::json{{"command", "terminate"}, {"mic", micText(mic)}});
        forward(terminate);
        updateStatus(WorkerStatus::TERMINATE, mic);
    }
    if (connections.disconnect(connectionId) && gui != nullptr)
        gui->setPresence(std::string());
}

void HeadsetIntegrationWorker::onIntegrationMessage(const rpc::Message& data) {
    LogScopeGuard scope("headset");
    KLOG_INFO("message: {}", data.toString());
    rpc::Message event = makeEvent(std::string(), data.value(), AppKind::HEADSET);
    sendToMain(event);
    const std::string key = data.getString("key");
    if (key == "mute" || key == "unmute")
        updateStatus(getStatus(), key == "mute");
}

}  // namespace kvl
