#include "workers/user/UserActivityWorker.h"

#include <exception>

#include "ext/input/UserInput.h"
#include "logging/Log.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kPassMs = 250;
constexpr const char* kActivitySetting = "activityDetection";
constexpr const char* kForceDisableSetting = "activity_detection_force_disable";

}  // namespace

UserActivityWorker::UserActivityWorker(cfg::LiveConfig* settings_, InputTick lastInput_)
    : settings(settings_ ? *settings_ : cfg::liveConfig()),
      lastInput(lastInput_ ? std::move(lastInput_) : InputTick(&ext::user_input_count)) {
    restartInterval();
    loadSettings();
    thread = std::thread([this] { activityThread(); });
}

UserActivityWorker::~UserActivityWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    switched.notify_all();
    if (thread.joinable())
        thread.join();
}

bool UserActivityWorker::isSupported(const std::string& messageType) const {
    return messageType == "M_KORVEL";
}

void UserActivityWorker::restartInterval() {
    std::lock_guard<std::mutex> lock(mutex);
    stampNow(reference);
}

bool UserActivityWorker::onMessage(const rpc::Message& message, const AppIdentity&) {
    if (!isSupported(message.getString("message")))
        return false;
    LogScopeGuard scope("user_activity");
    const std::string command = message.getCommand();
    if (command.empty()) {
        KLOG_ERROR("couldn't get 'command' field");
        enqueue(makeErrorResponseWithData(message, json::object(), reason::kMissingCommandField));
        return false;
    }
    if (command == "ready") {
        KLOG_INFO("received 'ready' command from {}", message.getString("source"));
        KLOG_DEBUG("resetting activity timeout due to 'ready' command");
        restartInterval();
        return true;
    }
    if (command == "setconfig")
        loadSettings();
    return false;
}

void UserActivityWorker::loadSettings() {
    json o = settings.get(kActivitySetting, json::object());
    if (!o.is_object())
        o = json::object();
    const bool enable = o.contains("enable") && jsonToBool(o["enable"]);
    const std::int32_t interval = o.contains("interval") ? jsonToInt(o["interval"]) : 0;
    const json force = settings.get(kForceDisableSetting, false);
    const bool forced = force.is_boolean() && force.get<bool>();
    const bool on = enable && interval >= 1 && !forced;
    o["enable"] = on;
    o["interval"] = on ? interval : 0;
    settings.set(kActivitySetting, o);
    restartInterval();
    interval_ = on ? interval : 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        enabled_ = on;
    }
    switched.notify_all();
    KLOG_INFO("updating user activity settings, enable: {}, interval: {}", on, interval_.load());
}

void UserActivityWorker::activityThread() {
    LogScopeGuard scope("user_activity");
    std::uint32_t lastReported = 0;
    bool wasEnabled = false;
    while (!stop) {
        if (wasEnabled || enabled_) {
            sleepUnlessStopped(kPassMs, stop);
        } else {
            // Off, there is nothing to look at: the thread sleeps until the settings turn
            // detection on, or the stop.
            std::unique_lock<std::mutex> lock(mutex);
            switched.wait(lock, [this] { return stop || enabled_; });
        }
        if (stop)
            break;
        const std::int64_t interval = interval_.load();
        const bool on = enabled_.load();
        if (on != wasEnabled) {
            KLOG_INFO("activity detection is now {}", on ? "enabled" : "disabled");
            restartInterval();
        }
        wasEnabled = on;
        if (!on)
            continue;
        std::uint32_t tick = 0;
        try {
            tick = lastInput();
        } catch (const std::exception& e) {
            KLOG_ERROR("couldn't get last user input count: {}", e.what());
            enabled_ = false;
            continue;
        }
        if (tick <= lastReported)
            continue;
        bool due = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            due = hasElapsedMs(reference, interval * 1000);
        }
        if (!due)
            continue;
        lastReported = tick;
        enqueue(makeEvent("activity", json::object()));
        restartInterval();
    }
}

}  // namespace kvl
