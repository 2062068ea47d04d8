#include "workers/lotus/LotusIntegrationWorker.h"

#include <array>
#include <exception>
#include <optional>
#include <vector>

#include "ext/Clock.h"
#include "ext/proc/Process.h"
#include "ext/proc/ProcessList.h"
#include "ext/proc/Session.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "service/websocket/worker/MessageVocabulary.h"

namespace kvl {

namespace {

using json = nlohmann::json;

// Cleared by the first non-empty plug-in message of the process.
std::atomic<bool> firstPluginMessage{true};

// The file name of a path written with either separator (Notes runs under Windows emulation too).
std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool isNotesProcessName(const std::string& lowerName) {
    static const std::array<const char*, 5> names = {"nlnotes.exe", "notes2.exe", "notes.exe",
                                                     "nnotesmm.exe", "lotusnotesaccess.exe"};
    for (const char* name : names)
        if (lowerName == name)
            return true;
    return false;
}

LotusIntegrationWorker::LotusIntegrationWorker(int port_, UsageEventSink usage_,
                                               std::int64_t scanPeriodMs_)
    : port(port_),
      usage(std::move(usage_)),
      scanPeriodMs(scanPeriodMs_),
      server(std::make_unique<tcp::TcpServer>()) {
    watcher = std::thread([this] { watcherThread(); });
}

LotusIntegrationWorker::~LotusIntegrationWorker() {
    stop = true;
    if (watcher.joinable())
        watcher.join();
    // The server's destructor stops its threads; no callback runs after it.
    server.reset();
}

bool LotusIntegrationWorker::isSupported(const std::string& messageType) const {
    return messageType == "M_LOTUS";
}

void LotusIntegrationWorker::resetFirstMessageFlag() {
    firstPluginMessage = true;
}

bool LotusIntegrationWorker::notesRunning() {
    // Only the names are read at every scan; the rest of a process only for the one found.
    std::vector<ext::ProcessNames> processes;
    try {
        processes = ext::process_names();
    } catch (const std::exception& e) {
        KLOG_DEBUG("{}", e.what());
    }
    bool found = false;
    for (const ext::ProcessNames& names : processes) {
        std::string name = toLower(names.name);
        if (!isNotesProcessName(name)) {
            // Another user's process shows only the kernel's short name (15 bytes); the program's
            // own first argument names it in full.
            if (names.arguments.empty())
                continue;
            name = toLower(baseName(names.arguments.front()));
            if (!isNotesProcessName(name))
                continue;
        }
        const std::optional<ProcessEntry> process = ext::find_process(names.pid);
        if (!process)
            continue;  // it has ended since
        std::uint32_t ownSession = 0;
        try {
            ownSession = ext_getsid();
        } catch (const std::exception& e) {
            KLOG_DEBUG("{}", e.what());
        }
        found = true;
        KLOG_INFO("Lotus application found, name: {}, pid: {}, sid: {}:{}, path: {}", name,
                  process->pid, ownSession, process->sessionId, process->imagePath);
    }
    return found;
}

void LotusIntegrationWorker::watcherThread() {
    LogScopeGuard scope("lotus");
    KLOG_INFO("watcherTread started");
    while (!stop) {
        if (notesRunning()) {
            server->start(
                port, [this](std::int64_t client) { onPluginConnected(client); },
                [this](std::int64_t client) { onPluginDisconnected(client); },
                [this](std::int64_t client, const rpc::Message& message) {
                    onPluginMessage(client, message);
                });
            started = true;
            break;
        }
        sleepUnlessStopped(scanPeriodMs, stop);
    }
    KLOG_INFO("watcherTread finished");
}

bool LotusIntegrationWorker::onMessage(const rpc::Message& message, const AppIdentity&) {
    if (!isSupported(message.getString("message")))
        return false;
    LogScopeGuard scope("lotus");
    const std::string command = message.getCommand();
    if (command.empty()) {
        KLOG_ERROR("couldn't get 'command' field");
        enqueue(makeErrorResponseWithData(message, json::object(), reason::kMissingCommandField,
                                          AppKind::LOTUS));
        return false;
    }
    if (command == "getstatus") {
        replyStatus(message);
        return true;
    }
    if (started)
        server->send(rpc::Message(message.getMsgData()));
    else
        KLOG_DEBUG("no Lotus plug-in endpoint yet: '{}' dropped", command);
    return true;
}

void LotusIntegrationWorker::onPluginConnected(std::int64_t client) {
    LogScopeGuard scope("lotus");
    reportIntegrationUsage(usage, UsageEvent::LotusIntegrationConnected, json::object());
    std::lock_guard<std::mutex> lock(clientsMutex);
    clients.insert(client);
    updateStatus(WorkerStatus::RUNNING);
}

void LotusIntegrationWorker::onPluginDisconnected(std::int64_t client) {
    LogScopeGuard scope("lotus");
    std::lock_guard<std::mutex> lock(clientsMutex);
    clients.erase(client);
    if (clients.empty())
        updateStatus(WorkerStatus::NOTRUNNING);
}

void LotusIntegrationWorker::onPluginMessage(std::int64_t, const rpc::Message& message) {
    LogScopeGuard scope("lotus");
    if (!message.empty() && firstPluginMessage.exchange(false))
        reportUsage(usage, UsageEvent::LotusIntegrationGotMessage, {{"message", message.dump()}});
    if (!message.getString("message").empty()) {
        rpc::Message copy = message;
        if (copy.getString("target").empty())
            copy.setTarget(kBroadcastTarget);
        enqueue(std::move(copy));
        return;
    }
    enqueue(makeEvent("", message.value(), AppKind::LOTUS));
}

void LotusIntegrationWorker::updateStatus(WorkerStatus status) {
    if (setStatus(status))
        enqueue(makeEvent("status", {{"status", workerStatusName(status)}}, AppKind::LOTUS));
}

void LotusIntegrationWorker::replyStatus(const rpc::Message& request) {
    enqueue(makeResponse(request, {{"status", workerStatusName(getStatus())}}, "status",
                         AppKind::LOTUS));
}

}  // namespace kvl
