#pragma once

// The headset integration: the part of the per-session instance that follows the call state web
// applications report on the workstation's headset and busy light, and hands the headset's button
// presses back to them. This half holds what is independent of the platform: the settings, the
// tray submenu with its ringtone lists, the handling of one queued message and the outgoing
// messages. The run loop with its device-change source and session check is HeadsetIntegrationImpl.
//
// Web requests and tray commands travel apart: the owning worker pushes web payloads into
// `incoming`, the tray's commands go into `internal`, so that no web payload can pass for a tray
// command whatever fields it carries.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "communication/io/LockedQueue.h"
#include "ext/proc/Session.h"
#include "gui/MenuItems.h"
#include "integrations/IntegrationBase.h"
#include "integrations/headset/HeadsetDevice.h"
#include "integrations/headset/HeadsetIntegrationUpdater.h"
#include "utils/rpc/Message.h"

namespace hi {

// What the integration reaches beyond the devices. Empty members stand for the system's own.
struct HeadsetIntegrationEnvironment {
    // The HID nodes; null: the system's hidraw nodes (or the fixture tree test settings name).
    HidTransport* transport = nullptr;
    // The device layer's clock, usage reporter and settings; the clock and the usage reporter
    // are the integration's too.
    HeadsetDeviceEnvironment device;
    // Whether this process's session is locked.
    std::function<bool()> sessionLocked;
    // The active sessions; false when they cannot be listed.
    std::function<bool(std::vector<ExtSessionInfo>& sessions)> sessions;
    // This process's session.
    std::function<std::uint32_t()> sessionId;
    // Whether media control works now.
    std::function<bool()> mediaAvailable;
    // Whether device changes are watched (the system's, or the tree of transport's nodes); tests
    // on a fake transport set devicesChanged themselves.
    bool watchDevices = true;
    // The firmware updater; null: the one made for the device.
    std::function<std::unique_ptr<IntegrationUpdater>(gui::Gui*, HeadsetDevice&)> makeUpdater;
};

using SendCallback = std::function<void(const rpc::Message&)>;

class HeadsetIntegrationBase : public IntegrationBase {
  public:
    using Clock = std::chrono::steady_clock;

    HeadsetIntegrationBase(SendCallback send, gui::Gui* gui,
                           HeadsetIntegrationEnvironment environment = {});
    virtual ~HeadsetIntegrationBase();

    // The thread's entry: waits for enabled or exit, then runs the loop.
    void threadMain();
    virtual void run() = 0;

    // One web payload (internal commands come through processInternalCommand).
    void processMessage(const rpc::Message& msg);
    void processInternalCommand(const rpc::Message& msg);
    // A tray command for the integration thread.
    void pushInternal(const rpc::Message& msg);
    // The outbound path of every produced message.
    void sendMessage(const rpc::Message& msg);
    // A device event, on the integration thread.
    void onDeviceEvent(int event);
    rpc::Message makeKeyMessage(const std::string& key, int keyCode) const;

    // What the tray submenu shows, as the integration thread last saw the device.
    struct MenuSnapshot {
        bool selected = false;  // a HID device is selected
        DeviceInfo active;      // its record, or an empty one
        // Its battery level while its Bluetooth headset is connected, else -1.
        std::int32_t battery = -1;
        std::string busylight;  // the busy light's model name, empty without one
        std::vector<DeviceInfo> headsets;
        std::int32_t ringtone = 0;
        std::int32_t ringtoneVolume = 0;
        bool ringOnHold = false;
        bool muteReminder = false;
        bool pauseMediaOnCall = false;
        bool mediaAvailable = false;
    };

    // The tray submenu, on the GUI thread. Neither waits on the device: the menu is built from
    // the snapshot the integration thread publishes, and a click only queues a command or sets
    // what the loop reads, so a headset that hangs the integration thread inside a read, a rescan
    // or the SDK never freezes the tray.
    void handleMenuClick(std::uint64_t id);
    void buildMenu(gui::MenuItems& items);
    // On the integration thread under the device's lock: copies what the submenu shows; also
    // checks whether media control works when a menu opening asked for it.
    void publishMenu();

    const std::uint64_t firstRingtoneId = 100;
    const std::vector<std::string> ringtoneNames = {
        "Sound",         "OpenOffice",   "Quiet",       "Funky",
        "Fairy Tale",    "Kuando Train", "Tel. Nordic", "Tel. Original",
        "Tel. PickMeUp", "Sound Clip 1", "Sound Clip 2"};
    const std::vector<std::string> volumeSteps = {"14", "28", "42", "57", "71", "85", "100"};
    WakingFlag devicesChanged{wakeup};
    // Set by the Settings dialog's disable: the loop's next pass suspends the device, whether the
    // integration is enabled or not (the suspend joins the light thread and unloads the SDK,
    // which the GUI thread must not wait for).
    WakingFlag suspendRequested{wakeup};
    // Set by each opening of the tray menu: the loop checks again whether media control works
    // (a session-bus connection, which the GUI thread does not open).
    WakingFlag mediaCheckWanted{wakeup, true};
    // Tray commands, carried out on the integration thread before the web payloads.
    kvl::LockedQueue internal;
    // Guards the snapshot, menuDevices and the six menu identifiers; never held during device
    // work, so the GUI thread takes it without waiting for the device.
    std::mutex menuLock;
    std::vector<DeviceInfo> menuDevices;
    std::uint64_t firstDeviceId = 0;
    std::uint64_t firstRingtoneItemId = 0;
    std::uint64_t firstVolumeItemId = 0;
    std::uint64_t ringOnHoldId = 0;
    std::uint64_t muteReminderId = 0;
    std::uint64_t pauseMediaId = 0;
    SendCallback send;

  protected:
    // Device events raised on other threads (the EPOS SDK's), handled on the integration thread.
    void takeDeviceEvents();
    Clock::time_point now() const;
    bool mediaAvailable() const;
    HidTransport& transportFor(const HeadsetIntegrationEnvironment& environment);

    HeadsetIntegrationEnvironment env_;
    std::unique_ptr<HidTransport> ownTransport_;
    std::string nodeRoot_;  // the sysfs root the transport lists, for the change source
    kvl::BasicLockedQueue<int> deviceEvents_;
    MenuSnapshot menu_;  // under menuLock
    std::atomic<std::thread::id> integrationThread_{};

  public:
    HeadsetDevice device;
    std::unique_ptr<IntegrationUpdater> updater;

  private:
    // The parts of a web payload, in the order processMessage takes them.
    void callCommand(const std::string& command);
    void micCommand(bool mute);
    void presenceCommand(const nlohmann::json& presence);
    // The tray commands that take more than a line or two.
    void ringtoneCommand(std::int64_t tone);
    void saveRingtone();
    void selectedHeadsetCommand(std::int64_t index);
    // The Settings dialog's test outputs ("setCommand" by id).
    void outputCommand(std::int64_t id);
    // A click on the Settings dialog's and the wizard's identifiers (10000 to 10005), and one on
    // the tray submenu (under menuLock).
    void settingsClick(std::uint64_t id);
    void trayMenuClick(std::uint64_t id);
    void queueCommand(nlohmann::json command);
};

// The one live integration, read by the device-change source; cleared by the destructors.
extern std::atomic<HeadsetIntegrationBase*> currentIntegration;

// The registry value "enable" (default 1) is non-zero.
bool headsetIntegrationEnabledSetting();

}  // namespace hi
