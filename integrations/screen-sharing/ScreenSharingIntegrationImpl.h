#pragma once

// The screen-sharing integration of the per-session instance: one thread ("screen-sharing") takes
// the worker's requests and the tray's internal requests from the inbox one at a time and turns
// them into operations of the streamer it owns; it contributes the tray owner "screensharing"
// (remote control, the displays, the applications, stopping) and every 250 ms asks the user
// through the GUI facade when the relay waits for consent to remote control. What the streamer
// reports goes to the worker's send callback.
//
// Lock order: the integration's mutex, then the streamer's. The tray functions run on the GUI
// thread and only queue internal requests, so every change of the session runs on the
// integration's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ext/Clock.h"
#include "integrations/IntegrationBase.h"
#include "utils/rpc/Message.h"

namespace gui {
class MenuItems;
}

namespace ss {

class Streamer;

using SendCallback = std::function<void(const rpc::Message&)>;

class ScreenSharingIntegrationImpl : public IntegrationBase {
  public:
    static constexpr const char* kMenuOwner = "screensharing";
    static constexpr std::uint64_t kFirstAppItemId = 200;
    // The buttons of the consent dialogs, reported as clicks of this owner.
    static constexpr std::uint64_t kAllowControlId = 10701;
    static constexpr std::uint64_t kAllowControlOnceId = 10702;
    static constexpr std::uint64_t kBlockControlId = 10703;
    static constexpr std::uint64_t kStopSharingId = 10705;

    // Registers the tray owner (when there is a facade).
    ScreenSharingIntegrationImpl(SendCallback send, gui::Gui* gui);
    // Unregisters the tray owner, then stops a running session without a user reason.
    ~ScreenSharingIntegrationImpl();

    // The thread body: until the exit flag is set, drains the inbox and looks for consent
    // requests every 250 ms.
    void run();
    // One request; integration thread, integration mutex held. An exception is logged.
    void processMessage(const rpc::Message& message);
    // The streamer's callback: to the worker while the integration runs or is ending.
    void sendMessage(const rpc::Message& message);
    // The tray owner's functions (GUI thread).
    void onMenuClick(std::uint64_t id);
    void fillMenu(gui::MenuItems& items);
    // Wraps msgdata into an internal request and queues it.
    void postInternalMessage(const nlohmann::json& msgdata);

    // Whether a session (a streamer) exists.
    bool sharing();

  private:
    void handle(const std::string& command, const nlohmann::json& data);
    void start(const nlohmann::json& data);
    void exitSession(bool user);
    void allowControl(std::int32_t type);
    void webParameters(const nlohmann::json& data);
    void checkConsent();
    // The question shown to the user: who asks, for what.
    std::string consentRequest() const;

    std::mutex mutex_;
    const std::uint64_t firstAppItemId_ = kFirstAppItemId;
    std::uint64_t remoteControlItemId_ = 0;
    std::uint64_t firstDisplayItemId_ = 0;
    std::uint64_t displayItemCount_ = 0;
    std::uint64_t stopItemId_ = 0;
    std::int32_t remoteControl_ = 0;
    std::vector<std::pair<std::uint64_t, std::string>> listedApps_;
    SendCallback send_;
    kvl::TimePoint checkStamp_ = 0;
    // The relay host of the last start, named in the consent question.
    std::string relayHost_;
    std::unique_ptr<Streamer> streamer_;
};

}  // namespace ss
