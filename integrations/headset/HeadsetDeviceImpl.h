#pragma once

// HID call control: the HID half of the headset device object. It discovers the HID interfaces
// through the device manager, classifies them, chooses and opens the headset, polls it, turns its
// button reports into device events (answer, hang up, flash, mute, redial, presence change) and
// drives its indications (off-hook, ring and mute lights, status lights, Bluetooth modes) and the
// busy light. Device behaviour follows the hidProtocolType of the chosen device.
//
// Everything here runs on the headset integration's thread, which holds the integration's lock
// around discovery and polls. The status light of PelkinStatusLight headsets writes from its own
// thread through the device's ordered writes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/headset/Busylight.h"
#include "integrations/headset/CHidAPI.h"
#include "integrations/headset/CHidManager.h"
#include "integrations/headset/CallControlTypes.h"
#include "integrations/headset/DeviceInfo.h"
#include "integrations/headset/HidTransport.h"
#include "integrations/headset/PresenceStatus.h"
#include "utils/UsageEvents.h"

namespace hi {

// The device events handed to the event callback.
enum DeviceEvent : int {
    kEventAnswer = 0,
    kEventHangUp = 1,
    kEventFlash = 2,
    kEventMuteToggle = 5,
    kEventRedial = 8,
    kEventPresenceChanged = 9,
};

// The last firmware version of a PelkinBt base without the mute reminder: the later ones take it,
// and only for them does the tray offer it.
constexpr std::uint16_t kLastVersionWithoutReminder = 23021;

// What the call control reaches outside the devices: the clock, and the usage reporter. Empty
// members stand for the steady clock and the process's usage reporter.
struct HidCallEnvironment {
    std::function<std::chrono::steady_clock::time_point()> now;
    kvl::UsageEventSink usage;
    // A usage log message (event 37) of a type with its message.
    std::function<void(const std::string& type, const nlohmann::json& message)> logMessage;
    // True the first time the key is asked for in this process (the reporter keeps the keys).
    std::function<bool(const std::string& key)> firstReport;
};

class HeadsetDeviceImpl {
  public:
    using Clock = std::chrono::steady_clock;

    // On the system's hidraw nodes.
    HeadsetDeviceImpl();
    // On a transport (tests: a fake one) and an environment.
    explicit HeadsetDeviceImpl(HidTransport& transport, HidCallEnvironment environment = {});
    ~HeadsetDeviceImpl();
    HeadsetDeviceImpl(const HeadsetDeviceImpl&) = delete;
    HeadsetDeviceImpl& operator=(const HeadsetDeviceImpl&) = delete;

    // Refreshes the device list, classifies the new records, finds the busy light and selects the
    // best headset: the remembered choice first, then the match level, then list order.
    void discover();
    // Makes the device (or none) the selected one, reopened for polling with fresh state.
    void select(CHidAPI* device);
    // Idle state, indications and busy light off, the selected device closed and forgotten.
    void reset();
    // One poll: true when an input report was handled or a do-not-disturb change timed out (the
    // caller then refreshes the outputs).
    bool poll();
    // The busy light, then the status outputs of the selected device's protocol.
    void updateOutputs();

    void setHook(bool on);
    // Whether the ring output was written (true when nothing had to be written).
    bool setRing(bool on);
    // fromApp marks a request of the web application.
    void setMute(bool on, bool fromApp);
    // One write for the three indications; whether it was written.
    bool setHookRingMute(bool hook, bool ring, bool mute);
    // A call starts ringing.
    void onRinging();
    // The on-call report of a PelkinStatusLight headset.
    void sendOnCallReport(bool on);
    // play false pauses playing media, true lets it resume.
    void pauseMedia(bool play);

    // Commands of the maker's Bluetooth bases (PelkinBt), to the base's vendor sub-device.
    void sendMuteReminder();
    void updateBtMode();
    void requestBtInfo();
    void sendBtCommand1();

    // A pulse of one LED usage (PelkinStatusPulse).
    void setStatus(int usage);
    // The busy light's report for the current state, written.
    void updateBusylight();

    std::string selectedName() const;
    std::string selectedVendor() const;
    std::string busylightName() const;
    // Copies of every listed device's descriptor in list order; empty while suspended.
    std::vector<DeviceInfo> listDevices() const;
    // Whether the selected device has that protocol type.
    bool isType(HidProtocol protocol) const;
    // The selected device's protocol type; Generic without one (whose outputs then do nothing).
    HidProtocol selectedProtocol() const;

    void emitEvent(int event);
    // A record just classified: its capability flags, its log lines and usage event 29.
    void onDeviceFound(CHidAPI& device);
    // -1 without a selected open device or an input entry of that page; else whether the usage
    // is on in the last report.
    int usageState(std::uint16_t usagePage, std::uint16_t usage) const;

    // The fields below are shared with the device-independent half of the device object.
    std::unique_ptr<CHidManager> hidManager;
    std::unique_ptr<BusylightState> busylight;
    std::function<void(int)> eventCallback;
    // The headset the user chose (the device layer loads and saves it).
    DeviceInfo chosenHeadset;
    DndStatus dndStatus;
    CHidAPI* selected = nullptr;
    bool suspended = false;
    bool muted = false;
    bool ringOnHold = true;
    bool muteReminder = false;
    bool pauseMediaOnCall = true;
    std::atomic<bool> talking{false};
    std::atomic<bool> ringing{false};
    // Set by the device layer while an EPOS SDK device drives the headset.
    bool eposActive = false;
    std::int32_t ringtone = 0;
    std::int32_t ringtoneVolume = 3;
    std::int32_t missedCalls = 0;
    Presence presence = Presence::Available;
    CallState callState = CallState::Idle;
    bool hookSent = false;
    bool ringState = false;
    bool consumerMute = false;
    std::int32_t skipCounter = 0;
    std::int32_t lastHook = -1;
    bool applyInitialState = false;
    Clock::time_point lastOutputTime;
    Clock::time_point ringStartTime;

  private:
    // The values of the telephony usages of one report.
    struct Buttons {
        int hook = 0, flash = 0, drop = 0, redial = 0, pButton = 0, line = 0, mute = 0, busy = 0;
    };

    Clock::time_point now() const;
    std::int64_t msSince(Clock::time_point then) const;
    void reportUsage(kvl::UsageEvent event, const nlohmann::json& data) const;

    // The Device found log lines of a classified record.
    void logDeviceFound(const CHidAPI& device) const;

    void readInput();
    bool process();
    // Without new input: a do-not-disturb change the web application did not confirm in time is
    // undone; whether it was.
    bool restorePresenceAfterTimeout();
    Buttons readButtons() const;
    static void logButtons(const Buttons& b);

    // What a button press does, shared by the types' paths.
    void answerCall();
    void hangUpCall();
    void toggleMuteByButton();
    // A press of MUTE or FLASH acts when its control is relative, or always when evenAbsolute.
    void muteAndFlashPresses(const Buttons& b, bool evenAbsolute);

    // The generic path, in the order a report goes through its steps: hang-up buttons, the skip
    // after an output, the Jabra PRO 94xx reject bit, REDIAL, the hook (an absolute one reports
    // its state, a relative one a press), then MUTE and FLASH.
    bool genericPath(Buttons& b);
    // Whether the report is ignored as the echo of an output just written.
    bool skippedAfterOutput();
    void jabraRejectBit(const Buttons& b);
    void redialPress(const Buttons& b);
    void absoluteHook(Buttons& b);
    // The hook of an absolute control went on-hook outside a held call.
    void hookReleased(Buttons& b);
    void relativeHook(Buttons& b);
    void answeredByHook(Buttons& b);
    void clearJabraAnswerButtons(Buttons& b) const;
    // The Jabra type's own path.
    void jabraPath(const Buttons& b);
    void doNotDisturbButton(const Buttons& b);
    // HOOK and BUSY together: the do-not-disturb button of PelkinStatusLight headsets.
    void dndPress();
    // The hook of a Plantronics D100, reported by its vendor sub-device.
    void d100Hook();
    bool consumerReport();
    bool btCommand(std::uint8_t command);
    // Whether the device has unpacked input since the last look; the marks are cleared.
    static bool takeNewInput(CHidAPI& device);
    CHidAPI* subDevice(std::uint16_t usagePage) const;
    // Whether the selected device is still the record that was selected (its address may have
    // been freed by a refresh and given to another record).
    bool sameAsSelected(const CHidAPI& device) const;
    void rememberSelected();

    std::unique_ptr<HidTransport> ownTransport_;
    HidCallEnvironment env_;
    std::string selectedNode_, selectedDeviceId_;
    std::size_t selectedCollection_ = 0;
    std::string busylightDeviceId_;
};

}  // namespace hi
