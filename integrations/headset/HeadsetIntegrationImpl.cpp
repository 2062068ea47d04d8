#include "integrations/headset/HeadsetIntegrationImpl.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "ext/Exception.h"
#include "gui/Gui.h"
#include "logging/Log.h"

namespace hi {

namespace {

constexpr const char* kMenuOwner = "headset";
constexpr std::int64_t kPassMs = 10;  // the loop's pace while a device is selected

std::int32_t collectSession(ExtSessionInfo* session, void* context) {
    static_cast<std::vector<ExtSessionInfo>*>(context)->push_back(*session);
    return 0;
}

}  // namespace

HeadsetIntegrationImpl::HeadsetIntegrationImpl(SendCallback sendCallback, gui::Gui* facade,
                                               HeadsetIntegrationEnvironment environment)
    : HeadsetIntegrationBase(std::move(sendCallback), facade, std::move(environment)) {
    sessionCheckStamp = now();
    tickStamp = now();
    if (gui != nullptr)
        gui->setMenuItems(
            kMenuOwner, [this](std::uint64_t id) { onMenuClick(id); },
            [this](gui::MenuItems& items) { fillMenu(items); });
}

HeadsetIntegrationImpl::~HeadsetIntegrationImpl() {
    enabled = false;
    exit = true;
    HeadsetIntegrationBase* self = this;
    currentIntegration.compare_exchange_strong(self, nullptr);
    if (gui != nullptr)
        gui->setMenuItems(kMenuOwner, nullptr, nullptr);
    changes_.reset();
    std::lock_guard<std::mutex> guard(lock);
    try {
        device.reset();
    } catch (const std::exception& e) {
        KLOG_ERROR("headset reset exception: {}", e.what());
    }
}

void HeadsetIntegrationImpl::onMenuClick(std::uint64_t id) {
    if (!exit)
        handleMenuClick(id);
}

void HeadsetIntegrationImpl::fillMenu(gui::MenuItems& items) {
    if (exit || !enabled)
        return;
    buildMenu(items);
    mediaCheckWanted = true;
}

void HeadsetIntegrationImpl::run() {
    setUp();
    while (!exit)
        pass();
    finish();
}

void HeadsetIntegrationImpl::setUp() {
    integrationThread_ = std::this_thread::get_id();
    if (ownTransport_ && env_.watchDevices) {
        try {
            changes_ = std::make_unique<HidChangeMonitor>(nodeRoot_, [this] {
                if (currentIntegration.load() == this)
                    devicesChanged = true;
            });
        } catch (const std::exception& e) {
            KLOG_ERROR("HID change monitor: {}", e.what());
        }
    }
    std::lock_guard<std::mutex> guard(lock);
    try {
        device.discover();
    } catch (const std::exception& e) {
        KLOG_ERROR("headset discovery exception: {}", e.what());
        // Tried again on the next pass, as after a device change.
        devicesChanged = true;
    }
    tickStamp = now();
    updater->checkDevices();
    publishMenu();
}

void HeadsetIntegrationImpl::pass() {
    waitForWork();
    checkSession();
    // Whether the tray's snapshot is to be published again: the device was used, or a menu
    // opening asked for the media check.
    bool changed = false;
    if (suspendRequested.exchange(false)) {
        suspendDevice();
        changed = true;
    }
    if (enabled) {
        // Tray commands first, then the web payloads, then events raised on other threads.
        if (takeQueuedMessages())
            changed = true;
        std::lock_guard<std::mutex> guard(lock);
        takeDeviceEvents();
    }
    if (enabled && devicesChanged) {
        std::lock_guard<std::mutex> guard(lock);
        if (!exit) {
            rediscover();
            changed = true;
        }
    }
    if (enabled && now() - tickStamp >= std::chrono::milliseconds(100)) {
        std::lock_guard<std::mutex> guard(lock);
        if (!exit) {
            tick();
            changed = true;
        }
    }
    if (enabled && (changed || mediaCheckWanted)) {
        std::lock_guard<std::mutex> guard(lock);
        if (!exit)
            publishMenu();
    }
}

// Messages, tray commands, device changes, the tray's menu, the suspend, the enabling and the stop
// signal the wakeup. A selected device is polled every 10 ms as ever (its reports and lights have
// no event here); without one the loop sleeps until the next session check. A clock of the
// environment (a test's) may move at any moment: the loop then looks every 10 ms.
void HeadsetIntegrationImpl::waitForWork() {
    std::int64_t waitMs = kPassMs;
    if (!env_.device.hid.now) {
        std::lock_guard<std::mutex> guard(lock);
        if (device.selected == nullptr) {
            const auto due = sessionCheckStamp + std::chrono::milliseconds(enabled ? 1000 : 2000);
            // Rounded up: a wait cut to whole milliseconds below would end just before the check
            // is due and leave the loop to spin through passes of no wait until it is.
            waitMs = std::max<std::int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(due - now()).count());
        }
    }
    wakeup.wait(waitMs);
}

void HeadsetIntegrationImpl::suspendDevice() {
    std::lock_guard<std::mutex> guard(lock);
    device.suspend();
    updater->checkDevices();
}

bool HeadsetIntegrationImpl::takeQueuedMessages() {
    bool taken = false;
    for (kvl::LockedQueue* queue : {&internal, &incoming}) {
        while (enabled && queue->size() > 0) {
            std::lock_guard<std::mutex> guard(lock);
            if (exit)
                break;
            taken = true;
            const rpc::Message msg = queue->pop();
            try {
                if (queue == &internal)
                    processInternalCommand(msg);
                else
                    processMessage(msg);
            } catch (const std::exception& e) {
                KLOG_ERROR("headset message exception: {}", e.what());
            }
        }
    }
    return taken;
}

void HeadsetIntegrationImpl::rediscover() {
    try {
        // A suspended headset is chosen afresh: reopened, its light thread running.
        if (device.suspended)
            device.select(nullptr);
        device.discover();
    } catch (const std::exception& e) {
        KLOG_ERROR("headset discovery exception: {}", e.what());
    }
    devicesChanged = false;
    updater->checkDevices();
}

void HeadsetIntegrationImpl::tick() {
    try {
        device.updateEposDevice();
        if (device.poll())
            device.updateOutputs();
        if (device.selected != nullptr && device.selected->btParams.ledModePending)
            device.updateBtMode();
        takeDeviceEvents();
    } catch (const std::exception& e) {
        KLOG_ERROR("headset tick exception: {}", e.what());
    }
    tickStamp = now();
}

void HeadsetIntegrationImpl::finish() {
    updater->finish();
}

bool HeadsetIntegrationImpl::keepSession(bool unlocked) {
    if (unlocked)
        return true;
    if (!enabled)
        return false;
    std::vector<ExtSessionInfo> sessions;
    bool listed = false;
    if (env_.sessions)
        listed = env_.sessions(sessions);
    else
        listed = ext_enumsid(&collectSession, &sessions) == 0;
    if (!listed)
        return false;
    bool present = false;
    for (const ExtSessionInfo& session : sessions) {
        if (session.sessionId == sessionId_)
            present = true;
        else if (session.locked == 0)
            return false;
    }
    return present;
}

void HeadsetIntegrationImpl::checkSession() {
    const auto waited = now() - sessionCheckStamp;
    if (waited < std::chrono::milliseconds(enabled ? 1000 : 2000))
        return;
    sessionCheckStamp = now();
    if (!sessionIdTaken_) {
        sessionIdTaken_ = true;
        try {
            sessionId_ = env_.sessionId ? env_.sessionId() : ext_getsid();
        } catch (const std::exception& e) {
            KLOG_WARN("{}", e.what());
        }
    }
    const bool unlocked =
        env_.sessionLocked ? !env_.sessionLocked() : ext_issessionlocked(sessionId_) == 0;
    const bool keep = keepSession(unlocked);
    if (sessionLocked != !unlocked) {
        sessionLocked = !unlocked;
        KLOG_INFO("Session {}", sessionLocked ? "LOCKED" : "UNLOCKED");
    }
    if (keep == sessionActive)
        return;
    sessionActive = keep;
    enabled = keep && headsetIntegrationEnabledSetting();
    KLOG_INFO("Headset Integration {}",
              keep ? "ENABLED, session is unlocked" : "DISABLED, another session unlocked");
    if (enabled) {
        devicesChanged = true;
    } else {
        std::lock_guard<std::mutex> guard(lock);
        device.suspend();
    }
}

}  // namespace hi
