#pragma once

// Lets a web application that sees the user's screen steer the mouse and keyboard of one display
// or window ("M_SCREEN_CONTROL" start, stop and action, "M_MOUSE" pointer positions). onMessage
// only queues; the control thread carries the commands out through the remote-control
// controller. Before the first input of an origin the user is asked (Allow, Allow once, Block);
// Block holds for the life of the worker, and nobody to ask means no. Keys come as browser
// keyboard-event names and go on as X11 keysyms.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "communication/io/LockedQueue.h"
#include "ext/Clock.h"
#include "gui/Gui.h"
#include "integrations/screen-sharing/Controller.h"
#include "service/websocket/worker/Worker.h"
#include "utils/UsageReporter.h"

namespace kvl {

class ScreenControlWorker : public Worker {
  public:
    static constexpr std::int32_t kMissedDeviceId = 30001;
    static constexpr std::int32_t kWrongDeviceId = 30002;
    static constexpr std::int32_t kUnsupportedSource = 30003;
    static constexpr std::int32_t kUnknownSource = 30004;
    static constexpr std::int32_t kControlRefused = 30007;

    // Starts the control thread; std::system_error when it cannot be started. usage: where the
    // connection event goes (empty: the process-wide reporter).
    explicit ScreenControlWorker(gui::Gui& gui, UsageEventSink usage = {});
    // Stops the thread, then lets go of held buttons and keys and of the target.
    ~ScreenControlWorker() override;

    std::string name() const override { return "screen_control_worker"; }
    bool isSupported(const std::string& messageType) const override;
    void onAppDisconnected(const std::string& connectionId,
                           const std::string& applicationName) override;
    bool onMessage(const rpc::Message& message, const AppIdentity& sender) override;

    // The key tables: table 1 by the event's "code" (0 unknown, -1 not passed on), table 2 by
    // the lower-cased "key" text, else its byte or first code point.
    static std::int32_t keysymOfCode(const std::string& code);
    static std::int32_t keysymOfKey(const std::string& key);
    // The keysym of a "keydown"/"keyup" action's fields; 0 or less for none.
    static std::int32_t keysymOfAction(const nlohmann::json& controlData);

    struct ErrorText {
        const char* reason;
        const char* description;
    };
    static ErrorText errorOf(std::int32_t code);

  private:
    using json = nlohmann::json;

    void controlThread();
    void handle(const json& entry);
    void handleStart(const json& entry);
    // The checks of the device id: 0 or the error code; kind and id of an acceptable one.
    std::int32_t checkDeviceId(const json& params, std::string& kind, std::string& id,
                               std::string& third);
    void startControl(const json& entry, const std::string& kind, const std::string& id,
                      const std::string& third);
    void answerStart(const json& entry, std::int32_t code);
    void takeAnswers();
    void stop();
    void applyPendingMove();
    void processAction(const json& controlData);
    void updateStatus(WorkerStatus status);

    gui::Gui& gui_;
    const UsageEventSink usage_;
    kvl::StopFlag stop_;

    // Guards the controlling connection (the sender of the last start that was carried out: only
    // its pointer moves and actions are carried out) and the consent records below.
    std::mutex mutex_;
    std::string controllingConnection_;
    std::set<std::string> allowedOrigins_;
    std::set<std::string> blockedOrigins_;
    // Starts waiting for the user's answer, by origin; an origin has one open question at most.
    std::map<std::string, std::vector<json>> waiting_;
    // The user's answers, handed over from the GUI thread; shared with the question's handler,
    // which may run after the worker has gone.
    struct Answers {
        std::mutex mutex;
        std::vector<std::pair<std::string, gui::ControlAnswer>> list;
        // The control thread's: signalled by an answer, an entry queued, a status set, the stop.
        Wakeup wakeup;
    };
    std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();

    BasicLockedQueue<json> queue_;
    json pendingMove_;  // control thread only

    ss::Controller controller_;
    std::thread thread_;
};

}  // namespace kvl
