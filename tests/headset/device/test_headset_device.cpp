// The headset device layer: the call steps on an EPOS SDK device and on the HID protocol groups,
// the choice of headset, suspend, and the tick that decides whether the EPOS SDK is used, with a
// clock the test moves and the GUI commands recorded.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ext/registry/Registry.h"
#include "fakes/ScriptedAppGui.h"
#include "gui/Gui.h"
#include "headset/call_control/CallRig.h"
#include "headset/device/DeviceRig.h"
#include "integrations/headset/DeviceInterfaceEpos.h"
#include "integrations/headset/HeadsetDevice.h"
#include "support/Folders.h"
#include "support/LogCapture.h"
#include "utils/Constants.h"
#include "utils/NamedMutex.h"

namespace {

using kvlt::call::Bytes;
using kvlt::call::Device;
using kvlt::call::telephonyDescriptor;
using kvlt::epos::fakeSdk;
using Calls = std::vector<std::string>;
using nlohmann::json;

const std::string kKey(kvl::headsetRegistryKey);

const Device kLogitech{"hidraw1",
                       1,
                       0x046D,
                       0x0A01,
                       telephonyDescriptor(),
                       {"Logitech USB Headset", "Logitech", "SN1", "0100"}};
// Table rows of the maker's EPOS line: the SDK wanted by default, not wanted, HID only.
const Device kEposBtd{
    "hidraw3", 3, 0x1395, 0x0382, telephonyDescriptor(), {"EPOS BTD 800", "EPOS", "EP1", "0100"}};
const Device kEposImpactDw{
    "hidraw4", 4, 0x1395, 0x00A3, telephonyDescriptor(), {"EPOS IMPACT DW", "EPOS", "EP2", "0100"}};
const Device kEposSp20{"hidraw5",
                       5,
                       0x1395,
                       0x003F,
                       telephonyDescriptor(),
                       {"Sennheiser SP 20", "Sennheiser", "EP3", "0100"}};

struct DeviceRig {
    DeviceRig() {
        fakeSdk().reset();
        config.set(epos::kSdkLibrarySetting, kvlt::epos::fakeSdkPath());
    }

    // A device that still holds the SDK leaves the shared-memory record of its ownership.
    ~DeviceRig() {
        device.reset();
        std::error_code ignored;
        std::filesystem::remove(
            "/dev/shm/com.tavrin.desktop-integration.epos-sdk.crash.protect.mtx", ignored);
    }

    void add(const Device& d) { hid.add(d); }

    hi::HeadsetDevice& start(bool discover = true) {
        hi::HeadsetDeviceEnvironment env;
        env.hid.now = [this] { return hid.time; };
        env.hid.usage = [](kvl::UsageEvent, const json&) {};
        env.hid.logMessage = [](const std::string&, const json&) {};
        env.hid.firstReport = [](const std::string&) { return false; };
        env.errorMessage = [this](const std::string& type, const json& message) {
            errors.emplace_back(type, message);
        };
        env.config = &config;
        device = std::make_unique<hi::HeadsetDevice>(&facade, hid.transport, env);
        device->eventCallback = [](int) {};
        if (discover)
            device->discover();
        return *device;
    }

    hi::CHidAPI* record(const std::string& name) {
        for (hi::CHidAPI* d : device->hidManager->snapshot())
            if (d->nodePath() == hid.dir / ("dev/" + name))
                return d;
        return nullptr;
    }

    // One tick, then the GUI commands it posted.
    std::vector<std::string> tick() {
        device->updateEposDevice();
        facade.processActions();
        std::vector<std::string> posted = script->snapshot();
        std::vector<std::string> fresh(posted.begin() + static_cast<long>(seen), posted.end());
        seen = posted.size();
        return fresh;
    }

    kvlt::IsolatedFolders folders;
    kvlt::ScopedEnv runtime{"KORVEL_SYSTEM_RUNTIME_DIR", folders.root / "run"};
    kvlt::call::CallRig hid;
    kvlt::epos::MemoryConfig config;
    std::shared_ptr<kvlt::ScriptedAppGui::Script> script =
        std::make_shared<kvlt::ScriptedAppGui::Script>();
    gui::Gui facade{kvlt::ScriptedAppGui::factory(script), nullptr, nullptr};
    std::size_t seen = 0;
    std::vector<std::pair<std::string, json>> errors;
    std::unique_ptr<hi::HeadsetDevice> device;
};

// ---- Call steps on an EPOS SDK device

struct EposSteps : ::testing::Test {
    void SetUp() override {
        rig.add(kLogitech);
        rig.start();
        auto epos = std::make_unique<epos::DeviceInterfaceEpos>(nullptr, kvlt::epos::fakeSdkPath());
        ASSERT_TRUE(epos->init());
        rig.device->eposDevice = std::move(epos);
        fakeSdk().takeCalls();
        rig.hid.takeWritten("hidraw1");
    }
    DeviceRig rig;
};

TEST_F(EposSteps, CallStepsGoToTheSdkAndNotToTheHidHeadset) {
    hi::HeadsetDevice& d = *rig.device;
    struct Step {
        const char* what;
        void (hi::HeadsetDevice::*step)();
        Calls sent;
        hi::CallState callState;
    };
    const std::vector<Step> steps = {
        {"talking without ring",
         &hi::HeadsetDevice::HI_SetActiveCall,
         {"outgoingCall callId1", "callActive callId1"},
         hi::CallState::Talking},
        {"talking again", &hi::HeadsetDevice::HI_SetActiveCall, {}, hi::CallState::Talking},
        {"hold", &hi::HeadsetDevice::HI_SetCallOnHold, {"holdCall callId1"}, hi::CallState::OnHold},
        {"resumed",
         &hi::HeadsetDevice::HI_SetActiveCall,
         {"callActive callId1"},
         hi::CallState::Talking},
        {"terminate", &hi::HeadsetDevice::HI_SetEndCall, {"endCall callId1"}, hi::CallState::Idle},
        {"ringing",
         &hi::HeadsetDevice::HI_IncommingRing,
         {"incomingCall callId2"},
         hi::CallState::Ringing},
        {"answered",
         &hi::HeadsetDevice::HI_SetActiveCall,
         {"callActive callId2"},
         hi::CallState::Talking},
        {"ringing while talking", &hi::HeadsetDevice::HI_IncommingRing, {}, hi::CallState::Ringing},
        {"terminate", &hi::HeadsetDevice::HI_SetEndCall, {"endCall callId2"}, hi::CallState::Idle},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        (d.*step.step)();
        EXPECT_EQ(fakeSdk().takeCalls(), step.sent);
        EXPECT_EQ(d.callState, step.callState);
    }
    EXPECT_FALSE(d.talking);
    EXPECT_FALSE(d.heldByEpos);
    EXPECT_TRUE(rig.hid.takeWritten("hidraw1").empty());

    d.setDevicePresence(hi::Presence::DoNotDisturb);
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"setPresence DoNotDisturb", "setDoNotDisturb 1"}));
    d.setDevicePresence(hi::Presence::Unavailable);
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"setPresence Busy", "setDoNotDisturb 0"}));
    d.setDevicePresence(static_cast<hi::Presence>(7));
    EXPECT_TRUE(fakeSdk().takeCalls().empty());
    EXPECT_EQ(d.presence, static_cast<hi::Presence>(7));
}

// ---- Call steps on HID headsets

// The output reports of the telephony descriptor: id 0, then the LED byte and the Ringer byte.
Bytes leds(std::uint8_t bits, std::uint8_t ringer = 0) {
    return {0x00, bits, ringer};
}
Bytes onCall(bool on) {
    Bytes report(16, 0);
    report[0] = 0x02;
    report[1] = on ? 1 : 0;
    return report;
}

TEST(HidSteps, ActiveCallAndEndCallByProtocolGroup) {
    using kvlt::call::OFFHOOK;
    using kvlt::call::RING;
    using kvlt::call::RINGER;
    struct Case {
        int protocol;
        std::vector<Bytes> answered;  // after ringing, "talking"
        std::vector<Bytes> again;     // "talking" once more
        std::vector<Bytes> ended;     // "terminate"
    };
    const std::vector<Case> cases = {
        // One report with hook on, ring off and the mute state.
        {14, {leds(OFFHOOK)}, {leds(OFFHOOK)}, {leds(0)}},
        {18, {leds(OFFHOOK)}, {leds(OFFHOOK)}, {leds(0)}},
        {20, {leds(OFFHOOK)}, {leds(OFFHOOK)}, {leds(0)}},
        // The on-call report only.
        {16, {onCall(true)}, {onCall(true)}, {onCall(false)}},
        // Hook on only when not yet talking (the ring still lit), ring off only while ringing.
        {19, {leds(OFFHOOK | RING, RINGER), leds(OFFHOOK)}, {}, {leds(0)}},
        // Ring off while ringing, then hook on; at the end ring off, then hook off.
        {0, {leds(OFFHOOK), leds(OFFHOOK)}, {leds(OFFHOOK)}, {leds(OFFHOOK), leds(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        DeviceRig rig;
        rig.add(kLogitech);
        hi::HeadsetDevice& d = rig.start();
        ASSERT_NE(d.selected, nullptr);
        d.selected->hidProtocolType = hi::hidProtocolOf(c.protocol);
        d.HI_IncommingRing();
        rig.hid.takeWritten("hidraw1");
        d.HI_SetActiveCall();
        const auto answered = rig.hid.takeWritten("hidraw1");
        d.HI_SetActiveCall();
        const auto again = rig.hid.takeWritten("hidraw1");
        d.HI_SetEndCall();
        const auto ended = rig.hid.takeWritten("hidraw1");
        EXPECT_EQ(answered, c.answered);
        EXPECT_EQ(again, c.again);
        EXPECT_EQ(ended, c.ended);
        EXPECT_EQ(d.callState, hi::CallState::Idle);
        EXPECT_FALSE(d.talking);
        EXPECT_FALSE(d.ringing);
    }
}

TEST(HidSteps, HoldRingsOnlyWhenRingOnHoldIsOnAndTheDeviceAllowsIt) {
    struct Case {
        const char* what;
        std::uint32_t ringOnHold;
        bool noRingOnHold;
        bool rings;
    };
    const Case cases[] = {
        {"ring on hold off", 0, false, false},
        {"device without ring on hold", 1, true, false},
        {"ring on hold on", 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRig rig;
        ASSERT_TRUE(kvl::setUserDword(kKey, "ring_on_hold", c.ringOnHold));
        rig.add(kLogitech);
        hi::HeadsetDevice& d = rig.start();
        ASSERT_NE(d.selected, nullptr);
        d.selected->noRingOnHold = c.noRingOnHold;
        d.HI_SetActiveCall();
        rig.hid.takeWritten("hidraw1");
        d.HI_SetCallOnHold();
        EXPECT_EQ(d.callState, hi::CallState::OnHold);
        EXPECT_EQ(!rig.hid.takeWritten("hidraw1").empty(), c.rings);
        EXPECT_EQ(d.ringing.load(), c.rings);
        EXPECT_TRUE(d.talking);  // on hold the call stays answered
    }
}

// ---- Choice of headset

TEST(Choice, SelectHeadsetAndTheMenuOrder) {
    DeviceRig rig;
    Device second = kLogitech;
    second.node = "hidraw2";
    second.port = 2;
    second.strings.serial = "SN2";
    rig.add(kLogitech);
    rig.add(second);
    rig.add(kEposBtd);
    rig.add({"hidraw9",
             9,
             0x27BB,
             0x3BCD,
             telephonyDescriptor(),
             {"BusyLight", "Plenom", "B1", "0100"}});
    hi::HeadsetDevice& d = rig.start();

    auto serials = [](const std::vector<hi::DeviceInfo>& list) {
        std::vector<std::string> out;
        for (const hi::DeviceInfo& info : list)
            out.push_back(info.serial);
        return out;
    };
    // Nothing chosen: every score is 0, so the list comes reversed; the busy light is left out.
    EXPECT_EQ(serials(d.listSelectableHeadsets()), (std::vector<std::string>{"EP1", "SN2", "SN1"}));

    // The user picks the second Logitech from the menu: a copy of its record scores 5 against it.
    hi::DeviceInfo picked;
    for (const hi::DeviceInfo& info : d.listSelectableHeadsets())
        if (info.serial == "SN2")
            picked = info;
    d.selectHeadset(picked);
    EXPECT_EQ(d.selected, rig.record("hidraw2"));
    EXPECT_EQ(d.activeDeviceInfo().serial, "SN2");
    EXPECT_EQ(serials(d.listSelectableHeadsets()), (std::vector<std::string>{"SN2", "SN1", "EP1"}));
    const json stored = rig.config.get("headset", json());
    EXPECT_EQ(stored, (json{{"name", "Logitech USB Headset"},
                            {"vendor", "Logitech"},
                            {"serial", "SN2"},
                            {"vid", "0x046d"},
                            {"pid", "0x0a01"}}));

    // A stored choice (no identity) with the first one's serial: 4 against 3.
    hi::DeviceInfo stored1;
    stored1.loadChoice(rig.config);
    stored1.serial = "SN1";
    d.selectHeadset(stored1);
    EXPECT_EQ(d.selected, rig.record("hidraw1"));
    EXPECT_EQ(serials(d.listSelectableHeadsets()), (std::vector<std::string>{"SN1", "SN2", "EP1"}));

    // A choice that only names the vendor text of the EPOS one.
    hi::DeviceInfo byVendor;
    byVendor.identity = nullptr;
    byVendor.vendorId = 0x1234;
    byVendor.vendor = "EPOS";
    d.selectHeadset(byVendor);
    EXPECT_EQ(d.selected, rig.record("hidraw3"));
}

TEST(Choice, SuspendEmptiesTheUpdatersListUntilADeviceIsSelected) {
    DeviceRig rig;
    rig.add(kLogitech);
    hi::HeadsetDevice& d = rig.start();
    ASSERT_FALSE(d.listDevices().empty());
    d.suspend();
    EXPECT_TRUE(d.suspended);
    EXPECT_TRUE(d.listDevices().empty());
    hi::CHidAPI* headset = d.selected;
    d.select(nullptr);
    d.select(headset);
    EXPECT_FALSE(d.listDevices().empty());
}

TEST(Choice, StoredChoiceAndSettingsAreReadAtConstruction) {
    DeviceRig rig;
    rig.config.set("headset", json{{"name", "EPOS BTD 800"},
                                   {"vendor", "EPOS"},
                                   {"serial", "EP1"},
                                   {"vid", "0x1395"},
                                   {"pid", "0x0382"}});
    ASSERT_TRUE(kvl::setUserDword(kKey, "ringtone", 4));
    ASSERT_TRUE(kvl::setUserDword(kKey, "ringtone_vol", 6));
    ASSERT_TRUE(kvl::setUserDword(kKey, "mute_reminder", 1));
    ASSERT_TRUE(kvl::setUserDword(kKey, "pause_media_on_call", 0));
    ASSERT_TRUE(ext::reg_set_string(ext::RegRoot::CurrentUser, kKey, "epos_enable", "yes"));
    rig.add(kLogitech);
    rig.add(kEposBtd);
    kvlt::CoutCapture capture;
    hi::HeadsetDevice& d = rig.start();
    EXPECT_NE(capture.text().find("Default headset: EPOS BTD 800 0x1395:0x0382"),
              std::string::npos);
    EXPECT_EQ(d.selected, rig.record("hidraw3"));
    EXPECT_EQ(d.ringtone, 4);
    EXPECT_EQ(d.ringtoneVolume, 6);
    EXPECT_TRUE(d.muteReminder);
    EXPECT_FALSE(d.pauseMediaOnCall);
    EXPECT_TRUE(d.ringOnHold);
    // A value that cannot be read as a number counts as on.
    EXPECT_TRUE(d.eposSettingSet);
    EXPECT_TRUE(d.eposEnabled);
}

// ---- The tick

const std::string kSelected = "headset 0 ";
const std::string kDeselected = "headset 1 null";

struct TickTest : ::testing::Test {
    // The headsets the SDK reports after a log in (a new rig forgets them).
    static void reportHeadsets() {
        fakeSdk().headsets = {{"EP1 base", "EPOS BTD 800 USB"}, {"EP2 base", "EPOS IMPACT DW"}};
    }
    // Ticks until the GUI hears of the selection (the SDK reports its headsets from its own
    // thread), one clock step apart; the commands of all those ticks.
    std::vector<std::string> tickUntilSelected(DeviceRig& rig) {
        std::vector<std::string> all;
        for (int i = 0; i < 5; ++i) {
            for (std::string& c : rig.tick())
                all.push_back(std::move(c));
            if (!all.empty() && all.back().rfind(kSelected, 0) == 0)
                break;
            fakeSdk().waitIdle();
            rig.hid.advance(100);
        }
        return all;
    }
};

TEST_F(TickTest, EposHeadsetGetsTheSdkOnceAndKeepsItOnlyWhenWanted) {
    struct Case {
        const char* what;
        Device headset;
        int eposEnable;  // -1: no value
        bool wanted;
    };
    const Case cases[] = {
        {"setting off", kEposBtd, 0, false},
        {"setting on", kEposImpactDw, 1, true},
        {"no value, row default on", kEposBtd, -1, true},
        {"no value, row default off", kEposImpactDw, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRig rig;
        reportHeadsets();
        if (c.eposEnable >= 0) {
            ASSERT_TRUE(
                kvl::setUserDword(kKey, "epos_enable", static_cast<std::uint32_t>(c.eposEnable)));
        }
        rig.add(c.headset);
        hi::HeadsetDevice& d = rig.start();
        ASSERT_NE(d.selected, nullptr);
        EXPECT_EQ(d.eposSettingSet, c.eposEnable >= 0);

        const std::vector<std::string> commands = tickUntilSelected(rig);
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.front(), kDeselected);  // the device change
        const json selectedData = {{"isEnabledByDefault", c.wanted}};
        EXPECT_EQ(commands.back(), kSelected + selectedData.dump());
        ASSERT_NE(d.eposDevice, nullptr);
        EXPECT_TRUE(d.eposActive);
        fakeSdk().waitIdle();  // the SDK tells of the active headset from its thread
        EXPECT_EQ(static_cast<epos::DeviceInterfaceEpos&>(*d.eposDevice).activeDevice().second,
                  c.headset.strings.serial + " base");
        const Calls calls = fakeSdk().takeCalls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "login"), calls.end());
        EXPECT_NE(std::find(calls.begin(), calls.end(), "requestSystemInformation"), calls.end());

        EXPECT_TRUE(rig.tick().empty());
        EXPECT_EQ(d.eposDevice != nullptr, c.wanted);
        EXPECT_EQ(fakeSdk().destroyed, c.wanted ? 0 : 1);
        if (!c.wanted) {
            EXPECT_EQ(fakeSdk().takeCalls(),
                      (Calls{"setActiveDevice 0 ", "cancelPendingRequests", "logout"}));
        }
        // Later ticks change nothing.
        rig.tick();
        rig.tick();
        EXPECT_EQ(fakeSdk().created, 1);
        EXPECT_EQ(fakeSdk().destroyed, c.wanted ? 0 : 1);
        // While the SDK is not held, another party can take the machine-wide name.
        kvl::NamedMutex other(kvl::kSdkMutexName, false);
        EXPECT_EQ(other.tryLock(), !c.wanted);
    }
}

TEST_F(TickTest, HidOnlyAndOtherVendorsNeverLoadTheSdk) {
    for (const Device& headset : {kEposSp20, kLogitech}) {
        SCOPED_TRACE(headset.strings.product);
        DeviceRig rig;
        reportHeadsets();
        rig.add(headset);
        hi::HeadsetDevice& d = rig.start();
        ASSERT_NE(d.selected, nullptr);
        EXPECT_EQ(rig.tick(), (std::vector<std::string>{kDeselected}));
        rig.tick();
        EXPECT_EQ(d.eposDevice, nullptr);
        EXPECT_EQ(fakeSdk().created, 0);
    }
}

TEST_F(TickTest, DeselectionIsToldOnce) {
    DeviceRig rig;
    reportHeadsets();
    rig.add(kEposBtd);
    hi::HeadsetDevice& d = rig.start();
    tickUntilSelected(rig);
    d.select(nullptr);
    EXPECT_EQ(rig.tick(), (std::vector<std::string>{kDeselected}));
    EXPECT_TRUE(rig.tick().empty());
}

TEST_F(TickTest, HeadsetTheSdkNeverReportsIsSkippedAfterFiveSeconds) {
    DeviceRig rig;  // no headsets reported
    ASSERT_TRUE(kvl::setUserDword(kKey, "epos_enable", 1));
    rig.add(kEposBtd);
    hi::HeadsetDevice& d = rig.start();
    kvlt::CoutCapture capture;
    // Every tick asks again, 100 ms apart, until 5 s have passed since the device change.
    int ticks = 0;
    while (d.sdkUnsupported.empty() && ticks < 100) {
        rig.tick();
        fakeSdk().waitIdle();
        rig.hid.advance(100);
        ++ticks;
    }
    EXPECT_EQ(ticks, 51);
    EXPECT_TRUE(d.eposSelected);
    EXPECT_EQ(d.sdkUnsupported.count({0x0382, 0x1395}), 1u);
    rig.tick();  // skipped from now on: unloaded
    EXPECT_EQ(d.eposDevice, nullptr);
    for (int i = 0; i < 20; ++i)
        rig.tick();
    EXPECT_EQ(fakeSdk().created, 1);
    const std::string text = capture.text();
    const std::string line = "Device is not supported by SDK: EPOS BTD 800";
    const std::size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(line, first + 1), std::string::npos);
}

TEST_F(TickTest, SlowUnloadIsReported) {
    DeviceRig rig;
    reportHeadsets();
    ASSERT_TRUE(kvl::setUserDword(kKey, "epos_enable", 0));
    rig.add(kEposBtd);
    // Made before the SDK's thread logs: the capture swaps the console's buffer unguarded.
    kvlt::CoutCapture capture;
    hi::HeadsetDevice& d = rig.start();
    tickUntilSelected(rig);
    ASSERT_NE(d.eposDevice, nullptr);
    fakeSdk().onDestroy = [&rig] { rig.hid.advance(61500); };
    rig.tick();
    EXPECT_EQ(d.eposDevice, nullptr);
    ASSERT_EQ(rig.errors.size(), 1u);
    EXPECT_EQ(rig.errors[0].first, "sdkDestroyTimeout");
    EXPECT_EQ(rig.errors[0].second, (json{{"time", 61500}}));
    EXPECT_NE(capture.text().find("SDK DestroyTime: 61500"), std::string::npos);
}

TEST_F(TickTest, QuickUnloadIsNotReported) {
    DeviceRig rig;
    reportHeadsets();
    ASSERT_TRUE(kvl::setUserDword(kKey, "epos_enable", 0));
    rig.add(kEposBtd);
    hi::HeadsetDevice& d = rig.start();
    tickUntilSelected(rig);
    fakeSdk().onDestroy = [&rig] { rig.hid.advance(59999); };
    rig.tick();
    EXPECT_EQ(d.eposDevice, nullptr);
    EXPECT_TRUE(rig.errors.empty());
}

TEST_F(TickTest, MissingLibraryLeavesTheHeadsetOnHidForGood) {
    DeviceRig rig;
    reportHeadsets();
    rig.config.set(epos::kSdkLibrarySetting, rig.folders.root / "libDseaCallControlSdk.so");
    ASSERT_TRUE(kvl::setUserDword(kKey, "epos_enable", 1));
    rig.add(kEposBtd);
    hi::HeadsetDevice& d = rig.start();
    kvlt::CoutCapture capture;
    rig.tick();
    EXPECT_EQ(d.eposDevice, nullptr);
    EXPECT_FALSE(d.eposActive);
    EXPECT_TRUE(d.sdkDisabled);
    const std::string missing = rig.folders.root / "libDseaCallControlSdk.so";
    EXPECT_NE(capture.text().find("Unable to load " + missing), std::string::npos);
    EXPECT_NE(capture.text().find("SDK connect failed!"), std::string::npos);
    kvl::NamedMutex other(kvl::kSdkMutexName, false);
    EXPECT_TRUE(other.tryLock());  // given back
    other.unlock();
    rig.tick();
    EXPECT_FALSE(d.loadSdk());
    // Calls go to the HID headset.
    rig.hid.takeWritten("hidraw3");
    d.HI_SetActiveCall();
    EXPECT_FALSE(rig.hid.takeWritten("hidraw3").empty());
}

TEST_F(TickTest, AnotherHolderOfTheSdkKeepsThisOneRetrying) {
    DeviceRig rig;
    reportHeadsets();
    ASSERT_TRUE(kvl::setUserDword(kKey, "epos_enable", 1));
    rig.add(kEposBtd);
    hi::HeadsetDevice& d = rig.start();
    {
        kvl::NamedMutex holder(kvl::kSdkMutexName, false);
        ASSERT_TRUE(holder.tryLock());
        for (int i = 0; i < 10; ++i)
            rig.tick();
        EXPECT_EQ(d.eposDevice, nullptr);
        EXPECT_FALSE(d.sdkDisabled);
        EXPECT_EQ(fakeSdk().created, 0);
    }
    rig.tick();
    EXPECT_NE(d.eposDevice, nullptr);
}

}  // namespace
