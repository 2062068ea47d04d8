#pragma once

// The headset device object: the call and presence state of the workstation's headset and the
// owner of everything that reaches a device. Its HID half (HeadsetDeviceImpl) holds the HID
// manager, the busy light and the selected HID headset; this half adds the call-state steps that
// the web application's messages trigger, the user's choice of headset and, for EPOS headsets
// that the EPOS call-control SDK can drive, the SDK device and the periodic decision whether this
// instance uses the SDK. One process on the machine uses the SDK at a time: the machine-wide named
// mutex decides, and the kernel frees it when its holder ends in any way.
//
// Everything runs on the integration thread under the integration's lock, except the Settings
// dialog's EPOS choice (setEposEnabled); the SDK device raises device events on the SDK's threads
// through a copy of the event callback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/AppGui.h"
#include "integrations/headset/DeviceInterface.h"
#include "integrations/headset/HeadsetDeviceImpl.h"
#include "utils/NamedMutex.h"

namespace cfg {
class LiveConfig;
}
namespace gui {
class Gui;
}

namespace hi {

// What the device layer reaches beyond the devices. Empty members stand for the process's own
// (the steady clock, the usage reporter, the main settings).
struct HeadsetDeviceEnvironment {
    HidCallEnvironment hid;
    // A usage error message of a type with its message.
    std::function<void(const std::string& type, const nlohmann::json& message)> errorMessage;
    // The settings that hold the chosen headset and the SDK library's name.
    cfg::LiveConfig* config = nullptr;
};

class HeadsetDevice : public HeadsetDeviceImpl {
  public:
    static constexpr std::int32_t kEposVendor = 0x1395;

    // On the system's hidraw nodes.
    explicit HeadsetDevice(gui::Gui* gui);
    // On a transport (tests: a fake one) and an environment.
    HeadsetDevice(gui::Gui* gui, HidTransport& transport, HeadsetDeviceEnvironment environment);
    ~HeadsetDevice();

    // The call-state steps of the web application's "ringing", "talking", "hold", "terminate".
    void HI_IncommingRing();
    void HI_SetActiveCall();
    void HI_SetCallOnHold();
    void HI_SetEndCall();

    // The presence, passed on to an EPOS device as "Busy", "Available", "Away" or "DoNotDisturb"
    // (another number is not).
    void setDevicePresence(Presence presence);
    // The user's choice: stored, and the best matching attached headset selected.
    void selectHeadset(const DeviceInfo& info);
    // The headsets the tray menu offers, best match to the choice first.
    std::vector<DeviceInfo> listSelectableHeadsets() const;
    // The selected HID device's descriptor, or an empty record.
    DeviceInfo activeDeviceInfo() const;
    void suspend();

    // The tick (every 100 ms): loads, selects or unloads the SDK for the selected headset.
    void updateEposDevice();
    bool loadSdk();
    void unloadSdk();
    bool claimSdkMemory();
    void releaseSdk();

    // The Settings dialog's choice for the SDK, taken at once from any thread (the dialog's, on
    // the GUI thread, while the integration thread may be inside device work): the tick reads
    // the two flags on its next round, enabled or not in the meantime.
    void setEposEnabled(bool enabled);

    std::unique_ptr<DeviceInterface> eposDevice;
    std::atomic<bool> heldByEpos{false};
    gui::Gui* gui = nullptr;
    const CHidAPI* previousDevice = nullptr;
    Clock::time_point deviceChangeStamp;
    // (product id, vendor id) of devices the SDK could not select.
    std::set<std::pair<std::int32_t, std::int32_t>> sdkUnsupported;
    bool sdkDisabled = false;
    const std::string sdkMutexName = kvl::kSdkMutexName;
    const std::string sdkMemoryName = "com.tavrin.desktop-integration.epos-sdk.crash.protect.mtx";
    kvl::NamedMutex sdkMutex{sdkMutexName, false};
    std::atomic<bool> eposEnabled{false};
    std::atomic<bool> eposSettingSet{false};
    bool eposSelected = false;

  private:
    struct OwnerFlag;

    void construct();
    Clock::time_point now() const;
    cfg::LiveConfig& config() const;
    void guiCommand(HeadsetUpdateCommands command, const nlohmann::json& data);
    // The SDK device for the library the settings name.
    std::unique_ptr<DeviceInterface> makeEposDevice();

    HeadsetDeviceEnvironment deviceEnv_;
    std::unique_ptr<OwnerFlag> sdkMemory;
};

}  // namespace hi
