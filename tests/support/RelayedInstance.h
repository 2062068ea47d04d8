#pragma once

// The whole road in one process, for the tests and benchmarks that drive web clients through it: a
// dispatcher on a free port of 127.0.0.1 and the per-session service that connects to it as its
// session's backend, each run on a thread of its own. Every peer of the dispatcher counts as one
// session's.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "communication/wss/TlsMaterial.h"
#include "config/LiveConfig.h"
#include "config/LiveUsageSettings.h"
#include "service/dispatcher/DispatcherService.h"
#include "service/websocket/WebSocketServiceImpl.h"
#include "support/WssTestSupport.h"

namespace kvlt {

// Points the program's folders (machine-wide, configuration, runtime and home) into root and
// makes them, before the settings are first read; usage reports go to a loopback port nobody
// listens on.
inline void useProgramFolders(const std::string& root) {
    for (const char* sub : {"/system", "/config", "/run"})
        std::filesystem::create_directories(root + sub);
    ::setenv("KORVEL_SYSTEM_DIR", (root + "/system").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    cfg::liveConfig().set("analytics_host", "127.0.0.1:" + std::to_string(kvlt::freePort()));
    cfg::configureUsageReporter(cfg::Main);
}

class RelayedInstance {
  public:
    // The options as the tests run both; a caller changes them before it starts either.
    explicit RelayedInstance(const std::string& credentials) : port(kvlt::freePort()) {
        dispatcherOptions.ports = {port};
        dispatcherOptions.tls = {credentials, wss::kDefaultLocalHostName};
        dispatcherOptions.fixedSessionOf = [](const std::string&) { return std::int64_t{1}; };
        dispatcherOptions.openRetryMs = 50;
        dispatcherOptions.configureLogFile = false;
        serviceOptions.findPort = [at = port] { return at; };
        serviceOptions.credentialsFolder = credentials;
        serviceOptions.configureLogFile = false;
        serviceOptions.restartOnLoopFailure = false;
    }
    ~RelayedInstance() { stop(); }
    RelayedInstance(const RelayedInstance&) = delete;
    RelayedInstance& operator=(const RelayedInstance&) = delete;

    // True once the dispatcher accepts connections.
    bool startDispatcher() {
        dispatcher = dis::DispatcherService::create(dispatcherOptions);
        dispatcherThread_ = std::thread([this] { dispatcher->run(0, nullptr); });
        return kvlt::eventually([this] { return kvlt::canConnect(port); });
    }
    // The caller waits for what it needs of it: its connection, its endpoints.
    void startInstance() {
        instance = std::make_unique<kvl::WebSocketServiceImpl>(serviceOptions);
        instanceThread_ = std::thread([this] { instance->run(0, nullptr); });
    }
    // The instance first, then the dispatcher; either may not have started.
    void stop() {
        if (instance) {
            instance->stop();
            instanceThread_.join();
            instance.reset();
        }
        if (dispatcher) {
            dispatcher->stop();
            dispatcherThread_.join();
            dispatcher.reset();
        }
    }

    const int port;
    dis::DispatcherOptions dispatcherOptions;
    kvl::WebSocketServiceOptions serviceOptions;
    std::unique_ptr<dis::DispatcherService> dispatcher;
    std::unique_ptr<kvl::WebSocketServiceImpl> instance;

  private:
    std::thread dispatcherThread_;
    std::thread instanceThread_;
};

}  // namespace kvlt
