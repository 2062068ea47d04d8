#pragma once

// The firmware updater of the maker's Bluetooth headsets (Pelkin-BT, Sarvel-BT) and their base
// station. The device check watches the HID device list for the two products in their normal and
// firmware-update modes and tells the Settings dialog's firmware tab what is there; a run, started
// from that tab, leads the user through unplugging, replugging and firmware mode on a thread of its
// own and flashes first the headset and then the base with the maker's command-line tool, whose
// output gives the progress and the errors. Everything the user sees goes to the GUI as
// firmware-update commands.
//
// Threads: checkDevices runs on the headset integration's thread under its lock; start and stop
// on the GUI thread (the Settings dialog's Update, the wizard's close) without that lock, which
// the GUI never waits for; the run's steps and the tool's output handling run on the updater
// thread. The stage is one atomic that every writer changes through setStage's rule. The
// updater's mutex guards the two device records and keeps the device check's read-compare-store
// whole; the steps poll the check's result every 20 ms, each pass one copy taken under it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/AppGui.h"
#include "integrations/headset/DeviceInfo.h"
#include "utils/UsageEvents.h"

namespace cfg {
class LiveConfig;
}
namespace gui {
class Gui;
}

namespace hi {

class HeadsetDevice;

enum UpdateStage : int {
    READY = 0,
    START = 1,
    WAIT_FOR_DISCONNECTED = 2,
    WAIT_FOR_FW_MODE_DISCONNECTED = 3,
    WAIT_FOR_CONNECTED = 4,
    WAIT_FOR_FW_MODE = 5,
    FLASHING = 6,
    DONE = 7,
    SKIP = 8,
    STOP = 9,
    EXIT = 10,
};

// The stage's name for log lines; "<UNDEFINED>" outside 0..10.
const char* updateStageName(int stage);

// What one device check saw.
struct FirmwareScanState {
    std::uint64_t baseCount = 0;  // bases in normal mode
    bool isSelectedBase = false;  // the (last) base's serial is the active device's
    bool base12 = false;          // a base with product id 0x0012 in normal mode
    bool base14 = false;          // a base with product id 0x0014 in normal mode
    bool baseInFirmwareMode = false;
    bool headsetConnected = false;  // the headset plugged in directly, normal mode
    bool headsetInFirmwareMode = false;

    // Worth showing on the Settings tab: exactly one base in normal mode that is the active
    // device, or anything in firmware mode, or the headset plugged in.
    bool relevant() const;
    bool baseNormal() const { return base12 || base14; }
};

// The available firmware version of a firmware file's name: the (at most) four characters after
// the last '0' or 'x' of the lower-cased name, read as a hexadecimal number (0 when none is).
std::uint32_t firmwareFileVersion(const std::string& fileName);

// What the updater reaches beyond its own code. Empty members stand for the process's own: the
// GUI facade, the usage reporter, the device layer, the main settings and the folder
// "headsetFirmwares" beside the executable.
struct FirmwareUpdateEnvironment {
    std::function<void(HeadsetUpdateCommands command, const nlohmann::json& data)> command;
    kvl::UsageEventSink usage;
    // The device layer's list of HID device records and its active device record (called by the
    // device check, under the integration's lock).
    std::function<std::vector<DeviceInfo>()> listDevices;
    std::function<DeviceInfo()> activeDevice;
    // Asks the device layer to switch the active base into firmware mode (called on the updater
    // thread, without the updater's mutex). Empty: the device layer's sendBtCommand1, called
    // directly, which suits a device layer whose owner keeps it safe for that thread.
    std::function<void()> switchBaseToFirmwareMode;
    // The settings that may name the tool ("headsetFirmwareTool").
    cfg::LiveConfig* config = nullptr;
    // The folder of the firmware files (and of the tool unless the settings name one).
    std::string firmwareFolder;
    // How long a tool that is running when the updater is destroyed gets after SIGTERM before
    // SIGKILL.
    std::chrono::milliseconds killGrace{5000};
};

class TavrinHeadsetUpdate {
  public:
    static constexpr const char* kFolderName = "headsetFirmwares";
    static constexpr const char* kToolName = "HidDfuCmd";
    static constexpr const char* kToolSetting = "headsetFirmwareTool";
    static constexpr const char* kHeadsetFile = "PelkinSarvelBtHeadset0x5dd6.dfu";
    static constexpr const char* kBaseFile = "PelkinSarvelBtBase0x5dd6.dfu";
    static constexpr const char* kErrorMarker = "Error running upgrade command: ";
    static constexpr const char* kCrcError = "File CRC is incorrect";

    // Stage READY, nothing seen yet. Neither the facade nor the device layer is owned; either may
    // be null when the environment stands in for it.
    TavrinHeadsetUpdate(gui::Gui* gui, HeadsetDevice* device, FirmwareUpdateEnvironment env = {});
    // EXIT: every wait ends, a running tool is stopped (SIGTERM, SIGKILL after the grace) and the
    // thread joined. Call it without the integration's lock when the environment's device calls
    // take that lock.
    ~TavrinHeadsetUpdate();
    TavrinHeadsetUpdate(const TavrinHeadsetUpdate&) = delete;
    TavrinHeadsetUpdate& operator=(const TavrinHeadsetUpdate&) = delete;

    // The Settings tab's Update: starts a run on the updater thread; false (and UPDATE_FAILED
    // "Updater Busy") while one is active.
    bool start();
    // The user left the wizard: the run ends after its current wait; a running flash is let
    // finish. Does not wait for the thread.
    void stop();
    // Reads the device layer's list and tells the Settings tab when relevant devices appear or go.
    void checkDevices();
    // Every stage change: nothing while EXIT; only READY and EXIT while STOP. Whether it changed.
    bool setStage(UpdateStage next);

    UpdateStage stage() const { return static_cast<UpdateStage>(stage_.load()); }
    bool running() const { return running_.load(); }
    FirmwareScanState scan() const;
    // The tool's path and the firmware folder this updater uses.
    std::string toolPath() const;
    const std::string& firmwareFolder() const { return folder_; }

  private:
    struct AtomicScan {
        std::atomic<std::uint64_t> baseCount{0};
        std::atomic<bool> isSelectedBase{false}, base12{false}, base14{false},
            baseInFirmwareMode{false}, headsetConnected{false}, headsetInFirmwareMode{false};
        void store(const FirmwareScanState& s);
        FirmwareScanState load() const;
    };

    void run();
    // One pass over the headset's stages, then the base's: each wait runs while its stage lasts,
    // and the stage it ends with chooses the next wait.
    void headsetStep();
    void waitForHeadsetUnplugged();
    void waitForHeadsetPluggedIn();
    void waitForHeadsetFirmwareMode();
    void waitForHeadsetFirmwareModeGone();
    void waitForUpdatedHeadset();
    void baseStep();
    void switchConnectedBase();
    void waitForBaseFirmwareMode();
    void waitForBaseFirmwareModeGone();
    void waitForUpdatedBase();
    struct FlashTarget;
    static const FlashTarget kHeadsetTarget;
    static const FlashTarget kBaseTarget;
    void flashDevice(const FlashTarget& target);
    // Sleeps one poll period.
    static void pause();
    bool stopping() const;
    // Flashes one device; 0 on success, else the code also in result.
    int flash(std::uint16_t vendorId, std::uint16_t productId, const std::string& fileName,
              nlohmann::json& result);
    void parseOutput(const std::string& piece, std::string& errorText);

    void send(HeadsetUpdateCommands command, const nlohmann::json& data);
    void usage(kvl::UsageEvent event, const nlohmann::json& data = nullptr);
    std::vector<DeviceInfo> listDevices() const;
    DeviceInfo activeDevice() const;
    void switchBaseToFirmwareMode();

    // Guards the device records, and the device check's compare and store.
    mutable std::mutex mutex_;
    // Guards the thread object (start and the destructor).
    std::mutex threadMutex_;
    std::thread worker_;
    std::atomic<bool> running_{false};
    AtomicScan scan_;
    DeviceInfo base_;
    DeviceInfo headset_;
    std::atomic<int> stage_{READY};
    gui::Gui* gui_ = nullptr;
    HeadsetDevice* device_ = nullptr;
    FirmwareUpdateEnvironment env_;
    std::string folder_;
};

}  // namespace hi
