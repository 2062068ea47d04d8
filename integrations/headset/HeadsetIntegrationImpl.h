#pragma once

// The headset integration's run loop on its own thread: tray commands and web payloads from the
// queues, rediscovery when the HID nodes change (a udev monitor, or the sysfs comparison), the
// periodic tick and poll of the selected headset, and the session check that gives the headset to
// the session of the user at the workstation. One mutex serialises every use of the device: the
// loop's messages, rescans and ticks. The tray's callbacks on the GUI thread never take it: they
// read the menu snapshot the loop publishes and leave device work to the loop.

#include <chrono>
#include <memory>
#include <mutex>

#include "integrations/headset/HeadsetIntegrationBase.h"
#include "integrations/headset/linux/HidChangeMonitor.h"

namespace hi {

class HeadsetIntegrationImpl : public HeadsetIntegrationBase {
  public:
    // Registers the tray submenu under "headset" and binds the device events.
    HeadsetIntegrationImpl(SendCallback send, gui::Gui* gui,
                           HeadsetIntegrationEnvironment environment = {});
    ~HeadsetIntegrationImpl() override;

    void run() override;
    // The parts of run, for tests that drive the loop pass by pass.
    void setUp();
    void pass();
    // Sleeps until the loop has something to do (see the .cpp).
    void waitForWork();
    void finish();

    void checkSession();
    // The tray's callbacks (GUI thread); neither waits for the loop.
    void onMenuClick(std::uint64_t id);
    void fillMenu(gui::MenuItems& items);

    Clock::time_point sessionCheckStamp;
    bool sessionLocked = false;
    bool sessionActive = true;
    std::mutex lock;

  private:
    // The steps of a pass: the suspend a disable asked for; the queued tray commands and web
    // payloads, whether any was taken; under the lock, the rescan after a device change and the
    // tick (poll and outputs) of the selected device.
    void suspendDevice();
    bool takeQueuedMessages();
    void rediscover();
    void tick();
    bool keepSession(bool unlocked);

    Clock::time_point tickStamp;
    std::uint32_t sessionId_ = 0;
    bool sessionIdTaken_ = false;
    std::unique_ptr<HidChangeMonitor> changes_;
};

}  // namespace hi
