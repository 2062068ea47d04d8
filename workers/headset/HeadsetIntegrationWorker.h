#pragma once

// Connects the web applications' call state with the headset integration ("M_HEADSET"): keeps one
// call status and one microphone state, follows the "main" connection (the one whose call the
// headset follows), passes the main connection's requests on to the integration and sends the
// integration's events (buttons pressed on the headset) back to the main connection as
// "E_HEADSET" events.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "integrations/headset/HeadsetIntegrationRunner.h"
#include "service/websocket/worker/Worker.h"
#include "workers/headset/PhoneConnections.h"

namespace gui {
class Gui;
}

namespace kvl {

class HeadsetIntegrationWorker : public Worker {
  public:
    // Starts the integration (on environment: tests stand in for the devices and sessions) and
    // announces the status "terminate" with mic "unmute" to every connection.
    explicit HeadsetIntegrationWorker(gui::Gui* gui,
                                      hi::HeadsetIntegrationEnvironment environment = {});
    // Stops the integration and joins its thread first.
    ~HeadsetIntegrationWorker() override;

    std::string name() const override { return "headset_integration_worker"; }
    bool isSupported(const std::string& messageType) const override;
    void onAppDisconnected(const std::string& connectionId,
                           const std::string& applicationName) override;
    bool onMessage(const rpc::Message& message, const AppIdentity& sender) override;

    // The integration's send callback (its thread).
    void onIntegrationMessage(const rpc::Message& data);

    hi::HeadsetIntegrationImpl& integration() { return runner->integration(); }

  private:
    void updateStatus(WorkerStatus status, bool mic);
    void sendToMain(rpc::Message& message);
    void replyStatus(const rpc::Message& request);
    // Into the integration's queue while it is enabled.
    void forward(rpc::Message& payload);

    std::atomic<bool> micMuted{false};
    std::mutex statusMutex;
    PhoneConnections connections;
    gui::Gui* gui = nullptr;
    // Last: destroyed (its thread joined) first.
    std::unique_ptr<HeadsetIntegrationRunner> runner;
};

}  // namespace kvl
