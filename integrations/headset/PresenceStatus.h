#pragma once

// The presence-related state of the headset integration: the do-not-disturb record of a device
// (what the web application set last, the presence objects a headset button reports, and the
// timing of the button's debounce and restore), and the state of the Bluetooth headset behind a
// Pelkin-BT base (connection, battery, firmware digits, LED mode).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "integrations/headset/CallControlTypes.h"

namespace rpc {
class Message;
}

namespace hi {

struct DeviceInfo;

struct DndStatus {
    DndStatus();
    ~DndStatus();

    // Takes a "setpresence" from the web application: the presence it confirms, and the last
    // away presence (without "extra") that a button press returns to. Other commands are ignored.
    void updateFromWeb(const rpc::Message& msg);
    // The presence object that a presence message reports for presenceRequested, copied under
    // the mutex.
    nlohmann::json reportedPresence();

    std::mutex mutex;
    Presence presenceBeforeDnd = Presence::Available;  // available or away
    Presence presenceRequested = Presence::Available;  // available, away or do not disturb
    Presence presenceToRestore = Presence::Available;
    bool restorePending = false;
    nlohmann::json lastAwayPresence;
    nlohmann::json dndPresence;
    nlohmann::json awayPresence;
    nlohmann::json availablePresence;
    std::int32_t restoreSeconds = 5;
    std::int32_t buttonDebounceMs = 500;
    std::int32_t toggleIntervalMs = 2250;
    std::chrono::steady_clock::time_point lastToggleTime;
    std::chrono::steady_clock::time_point lastButtonTime;
    std::chrono::steady_clock::time_point restoreStartTime;
};

struct PelkinBtParams {
    // Where a base whose headset runs other firmware is reported: the usage event id and its
    // data. By default the process's usage reporter.
    using UsageSink = std::function<void(int event, const nlohmann::json& data)>;

    // The state of a newly selected device.
    void reset();
    // One sub-device report of the base, the first three bytes most significant first.
    void onSubdeviceReport(std::uint32_t value);
    // Once all four digits of the headset's firmware arrived: hands the version to the base's
    // record and reports a base and headset whose firmware differ.
    void checkVersions(DeviceInfo& base);
    void checkVersions(DeviceInfo& base, const UsageSink& report);

    static std::string ledModeName(int mode);

    bool connected = false;
    bool versionComplete = false;
    std::int32_t battery = -1;  // percent, -1 unknown
    std::int32_t ledMode = 0;   // the mode last sent, 0 none
    bool ledModePending = false;
    std::uint16_t headsetFirmwareVersion = 0;
    std::chrono::steady_clock::time_point ledStamp;
};

}  // namespace hi
