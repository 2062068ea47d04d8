#pragma once

// The worker end of screen sharing ("M_SCREEN_SHARING"): answers the status and configuration
// queries, passes start, stop, setparameters and exit on to the screen-sharing integration it
// owns, turns the integration's reports into "E_SCREEN_SHARING" events and the "screen_sharing"
// setting, and watches the application that started the sharing: when its connection closes while
// the desktop streams, the user is asked five seconds later whether to stop, unless an application
// of the same origin came back meanwhile.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "integrations/screen-sharing/ScreenSharingIntegrationRunner.h"
#include "service/websocket/worker/Worker.h"
#include "utils/TaskQueue.h"
#include "utils/UsageEvents.h"

namespace gui {
class Gui;
}

namespace kvl {

class ScreenSharingWorker : public Worker {
  public:
    // How long the stop question waits for the streaming application to come back.
    static constexpr int kStopQuestionDelaySeconds = 5;

    // Starts the integration's thread; std::system_error when it cannot be started. usage: where
    // the connection event goes (empty: the process-wide reporter).
    explicit ScreenSharingWorker(gui::Gui* gui, UsageEventSink usage = {});
    // The waiting questions first, then the integration with its thread.
    ~ScreenSharingWorker() override;

    std::string name() const override { return "screen_sharing_worker"; }
    bool isSupported(const std::string& messageType) const override;
    void onAppDisconnected(const std::string& connectionId,
                           const std::string& applicationName) override;
    void onAppConnected(const AppIdentity& identity) override;
    bool onMessage(const rpc::Message& message, const AppIdentity& sender) override;

    // The integration's send callback (one of its threads).
    void onIntegrationMessage(const rpc::Message& message);
    // The stored parameters with the workstation's displays.
    nlohmann::json currentConfig() const;

    ss::ScreenSharingIntegrationImpl& integration() { return runner_->integration(); }

  private:
    void updateStatus(WorkerStatus status);
    // Into the integration's inbox while it is enabled; dropped otherwise.
    void forward(const rpc::Message& message);
    void askToStopLater(const std::atomic<bool>& stopping, int seconds);

    gui::Gui* gui_ = nullptr;
    const UsageEventSink usage_;
    std::atomic<bool> closing_{false};
    // Guards the streaming origin and connection id.
    std::mutex mutex_;
    std::string streamingOrigin_;
    std::string streamingConnection_;
    std::unique_ptr<ScreenSharingIntegrationRunner> runner_;
    std::unique_ptr<TaskQueue> tasks_;
};

}  // namespace kvl
