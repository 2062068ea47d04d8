#include "workers/nativeApp/NativeAppWorker.h"

#include "common/AppsHelper.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "service/websocket/worker/MessageVocabulary.h"

namespace kvl {

NativeAppWorker::NativeAppWorker(const std::string& productName_, gui::Gui& gui_,
                                 UsageEventSink usage_)
    : gui(gui_),
      usage(std::move(usage_)),
      productName(productName_),
      lowerName(toLower(productName_)),
      connectionName_("native_" + lowerName) {
    gui.setMenuItems(
        connectionName_, [this](std::uint64_t id) { onMenuClick(id); },
        [this](gui::MenuItems& items) { fillMenu(items); });
}

NativeAppWorker::~NativeAppWorker() {
    gui.setMenuItems(connectionName_, nullptr, nullptr);
    setStatus(WorkerStatus::TERMINATE);
}

void NativeAppWorker::onAppConnected(const AppIdentity& identity) {
    if (identity.name != connectionName_)
        return;
    LogScopeGuard scope("nativeApp");
    {
        std::lock_guard<std::mutex> lock(mutex);
        connections.insert(identity.connectionId);
    }
    const nlohmann::json data = {
        {"connectionType", "WSS"}, {"version", identity.version}, {"appName", identity.name}};
    reportUsage(usage, UsageEvent::NativeApplicationConnected, data);
    {
        std::lock_guard<std::mutex> lock(mutex);
        updateStatus();
    }
    if (lowerName == "q-lark")
        gui.setIconType(gui::IconType::QLark);
}

void NativeAppWorker::onAppDisconnected(const std::string& connectionId,
                                        const std::string& applicationName) {
    // The registry names the application only when its last main connection closes; any other
    // connection of the application is known here by its id.
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (applicationName != connectionName_ && connections.count(connectionId) == 0)
            return;
    }
    LogScopeGuard scope("nativeApp");
    KLOG_INFO("NATIVE APP {} DISCONNECTED!", lowerName);
    {
        std::lock_guard<std::mutex> lock(mutex);
        connections.erase(connectionId);
        updateStatus();
    }
    if (lowerName == "q-lark" && getStatus() != WorkerStatus::RUNNING)
        gui.setIconType(gui::IconType::App);
}

void NativeAppWorker::updateStatus() {
    setStatus(connections.empty() ? WorkerStatus::NOTRUNNING : WorkerStatus::RUNNING);
}

void NativeAppWorker::fillMenu(gui::MenuItems& items) {
    startId = showId = exitId = 0;
    if (getStatus() == WorkerStatus::RUNNING) {
        showId = items.addEntry("Show " + productName, true);
        exitId = items.addEntry("Exit " + productName);
    } else if (isAppInstalled(getAppType(lowerName))) {
        startId = items.addEntry("Start " + productName);
    }
}

void NativeAppWorker::onMenuClick(std::uint64_t id) {
    if (id == 0)
        return;
    if (id == showId) {
        KLOG_INFO("user selected 'Show {}'", lowerName);
        sendAction("showWindow");
    } else if (id == exitId) {
        KLOG_INFO("user selected 'Exit {}'", lowerName);
        sendAction("closeApp");
    } else if (id == startId) {
        KLOG_INFO("user selected 'Start {}'", lowerName);
        startApplication(getAppType(lowerName));
    }
}

void NativeAppWorker::sendAction(const std::string& action) {
    const rpc::Message event = makeEvent("action", {{"action", action}}, AppKind::NATIVE_APP);
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& connection : connections) {
        rpc::Message copy = event;
        copy.setTarget(connection);
        enqueue(std::move(copy));
    }
}

}  // namespace kvl
