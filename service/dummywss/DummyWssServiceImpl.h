#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "communication/wss/Server.h"
#include "ext/Clock.h"
#include "service/dummywss/DummyWssService.h"

namespace kvl {

class DummyWssServiceImpl : public DummyWssService {
  public:
    explicit DummyWssServiceImpl(const DummyWssOptions& options);
    ~DummyWssServiceImpl() override;

    void run(int argc, char** argv) override;
    int port() const override { return port_.load(); }
    void stop() override { stop_ = true; }

    // The server's callbacks, on its I/O thread.
    bool onValidate(const std::string& connectionId, const std::string& origin, int remotePort);
    void onOpen(const std::string& connectionId);
    void onClose(const std::string& connectionId);
    void onMessage(const std::string& connectionId, const std::string& text);

  private:
    void loopThread();
    void createContext();

    const DummyWssOptions options_;
    std::atomic<bool> stop_{false};
    TimePoint lastStartAttempt_ = 0;
    std::unique_ptr<wss::Server> server_;
    std::atomic<int> port_{0};
    std::thread thread_;
};

}  // namespace kvl
