#pragma once

// The link between the maker's Lotus Notes plug-in and the web applications. The plug-in talks to
// a local TCP endpoint (NUL-ended JSON both ways), which opens only once a Notes client process
// has been seen on the machine, in any user's session; it then stays open until the worker goes.
// What the plug-in sends reaches the web applications ("message" set: as it is, to its "target"
// or to all; otherwise as the data of an "E_LOTUS" broadcast); an "M_LOTUS" request other than
// "getstatus" goes to the plug-in named by its "client_id", or to every plug-in. The status is
// running while at least one plug-in is connected, and every change is broadcast.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "communication/tcp/TcpServer.h"
#include "ext/Clock.h"
#include "service/websocket/worker/Worker.h"
#include "utils/UsageReporter.h"

namespace kvl {

// The lower-cased image names of a running Notes client.
bool isNotesProcessName(const std::string& lowerName);

class LotusIntegrationWorker : public Worker {
  public:
    // Starts the watcher, which looks for a Notes process every scanPeriodMs; throws
    // std::system_error when the thread cannot be started.
    // usage: where the connection and first-message events go (empty: the process-wide reporter).
    explicit LotusIntegrationWorker(int port, UsageEventSink usage = {},
                                    std::int64_t scanPeriodMs = 10000);
    ~LotusIntegrationWorker() override;

    std::string name() const override { return "lotus_integration_worker"; }
    bool isSupported(const std::string& messageType) const override;
    bool onMessage(const rpc::Message& message, const AppIdentity& sender) override;

    // Whether the endpoint has been opened.
    bool serverStarted() const { return started.load(); }

    // The process-wide flag of the first plug-in message, set again (tests).
    static void resetFirstMessageFlag();

  private:
    void watcherThread();
    bool notesRunning();
    void onPluginConnected(std::int64_t client);
    void onPluginDisconnected(std::int64_t client);
    void onPluginMessage(std::int64_t client, const rpc::Message& message);
    // With clientsMutex held, so that the two server threads change the status one at a time.
    void updateStatus(WorkerStatus status);
    void replyStatus(const rpc::Message& request);

    kvl::StopFlag stop;
    const int port;
    const UsageEventSink usage;
    const std::int64_t scanPeriodMs;
    // Made at construction, started by the watcher, destroyed after the watcher has ended.
    std::unique_ptr<tcp::TcpServer> server;
    // Set once start has returned; the loop thread sends only afterwards.
    std::atomic<bool> started{false};
    // The connected plug-ins as the server's callbacks report them; decides the status.
    std::mutex clientsMutex;
    std::set<std::int64_t> clients;
    std::thread watcher;
};

}  // namespace kvl
