#pragma once

// Tells the web applications that the user is at the workstation: a thread looks at the time of
// the last keyboard or mouse input four times a second and, when there was input after the last
// report and the configured interval has passed since the later of the last report, the last
// "ready", the last settings load and the last switch of detection, broadcasts an "activity"
// event. The "activityDetection" setting switches detection and sets the interval (seconds);
// "activity_detection_force_disable" keeps it off whatever that says.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "config/LiveConfig.h"
#include "ext/Clock.h"
#include "service/websocket/worker/Worker.h"

namespace kvl {

class UserActivityWorker : public Worker {
  public:
    // The tick (ms) of the last input; throws ext::Exception when it cannot be told.
    using InputTick = std::function<std::uint32_t()>;

    // Reads the settings from `settings` (cfg::liveConfig() when null) and starts the thread,
    // which asks `lastInput` (the desktop's input time when empty); throws std::system_error when
    // the thread cannot be started.
    explicit UserActivityWorker(cfg::LiveConfig* settings = nullptr, InputTick lastInput = {});
    ~UserActivityWorker() override;

    std::string name() const override { return "user_activity_worker"; }
    bool isSupported(const std::string& messageType) const override;
    bool onMessage(const rpc::Message& message, const AppIdentity& sender) override;

    // Reads the settings again and stores a forced or invalid configuration as switched off.
    void loadSettings();

    bool enabled() const { return enabled_.load(); }
    std::int32_t interval() const { return interval_.load(); }

  private:
    void activityThread();
    void restartInterval();

    cfg::LiveConfig& settings;
    const InputTick lastInput;
    kvl::StopFlag stop;
    std::mutex mutex;
    TimePoint reference = 0;  // guarded by mutex
    std::atomic<std::int32_t> interval_{0};
    std::atomic<bool> enabled_{false};
    std::condition_variable switched;  // enabled_ set, or the stop (notified under mutex)
    std::thread thread;
};

}  // namespace kvl
