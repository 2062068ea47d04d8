#pragma once

// What the Settings dialog shows and what its switches do, apart from the GUI library: the stored
// values behind the four boxes, the firmware tab's texts, and the handlers of the boxes, which
// store the new state, report it as a usage event and tell the headset integration (tray clicks to
// "headset"). Each handler returns the state its box must show afterwards: the new state when it
// was stored, the previous one when not. GUI thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/UsageEvents.h"

namespace gui {

// The tray clicks the Settings dialog sends to the owner "headset".
constexpr const char* kHeadsetOwner = "headset";
constexpr std::uint64_t kHeadsetEnabledClick = 10000;
constexpr std::uint64_t kHeadsetDisabledClick = 10001;
constexpr std::uint64_t kFirmwareUpdateClick = 10002;
constexpr std::uint64_t kFirmwareUpdateStopClick = 10003;
constexpr std::uint64_t kEposEnabledClick = 10004;
constexpr std::uint64_t kEposDisabledClick = 10005;

// The headset integration's switches: DWORD values under the current user's key.
constexpr const char* kHeadsetKey = "Software\\HeadsetIntegration";
constexpr const char* kHeadsetEnableValue = "enable";
constexpr const char* kEposEnableValue = "epos_enable";

// "enable" (absent: on).
bool headsetEnabledSetting();
// "epos_enable" when it exists (non-zero: on).
std::optional<bool> eposSetting();
// The machine's Outlook integration switch, "Enable" under "Software\Tavrin\OutlookIntegration"
// (absent: on).
bool outlookEnabledSetting();
// The machine's "allowAutoUpdate" under "Software\Tavrin\Korvel" holds "true" (any case).
bool isAutoUpdateAllowed();

// What the boxes' handlers use; an empty member takes the program's own.
struct SettingsHooks {
    // Writes a headset DWORD value (default: the current user's registry store); true when stored.
    std::function<bool(const std::string& name, std::uint32_t value)> writeHeadsetValue;
    // The elevated Outlook switch (default: cfg::enableOiElevated); true when done.
    std::function<bool(bool enable)> switchOutlook;
    // Starts the elevated auto-update switch (default: the program through
    // kvl_platform_run_elevated with "--allowAutoUpdate=true"/"false"); true when started.
    std::function<bool(bool allow)> startAllowAutoUpdate;
    // The usage events (default: the process-wide reporter).
    kvl::UsageEventSink usage;
    // A tray click to an owner, delivered under the tray's dialog mutex while the tray lives.
    std::function<void(const std::string& owner, std::uint64_t id)> click;
    // Clears the presence the tray icon shows.
    std::function<void()> clearPresence;
};

class SettingsSwitches {
  public:
    explicit SettingsSwitches(SettingsHooks hooks);

    bool headsetChanged(bool checked);
    bool eposChanged(bool checked);
    bool outlookChanged(bool checked);
    bool autoUpdateChanged(bool checked);

  private:
    void report(kvl::UsageEvent event, const char* member, const char* value);
    void click(std::uint64_t id);

    SettingsHooks hooks_;
};

// The firmware tab's texts for the updater's device data ("name", "serialNumber", "baseVersion",
// "availableBaseVersion", "isFwMode").
struct FirmwareTexts {
    std::string title;      // "{} Connected"
    std::string serial;     // "Serial number: {}"
    std::string current;    // "Headset firmware version: 0x...."
    std::string available;  // "Available firmware version: 0x...."
    // isFwMode, or the base version below the available one: Update enabled, the up-to-date text
    // hidden.
    bool updatePossible = false;
};
FirmwareTexts firmwareTexts(const nlohmann::json& info);

}  // namespace gui
