// Discovery and choice of the headset, selection and reset, and the protocols whose buttons or
// indications go beyond one report on one interface: the do-not-disturb button (16), the D100's
// vendor interface (4), the consumer mute (12) and the Bluetooth bases (18).

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headset/call_control/CallRig.h"
#include "headset/hid/Descriptors.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"

namespace {

using namespace kvlt::call;
using nlohmann::json;

const Device kLogitech{"hidraw1",
                       1,
                       0x046D,
                       0x0A01,
                       telephonyDescriptor(),
                       {"Logitech USB Headset", "Logitech", "SN1", "0100"}};
const Device kBusylight{"hidraw9",
                        9,
                        0x27BB,
                        0x3BCD,
                        kvlt::hid::kBusyLight,
                        {"BusyLight Omega", "Plenom", "OM1", "0100"}};

// The 65-byte busy-light report of one step.
Bytes lightReport(const Bytes& step) {
    Bytes report(65, 0);
    std::copy(step.begin(), step.end(), report.begin() + 1);
    for (int i = 59; i <= 62; ++i)
        report[i] = 0xFF;
    unsigned sum = 0;
    for (int i = 1; i <= 62; ++i)
        sum += report[i];
    report[63] = static_cast<std::uint8_t>(sum >> 8);
    report[64] = static_cast<std::uint8_t>(sum & 0xFF);
    return report;
}

// A command of a Bluetooth base: 19 bytes {2, 1, command, 0...}.
Bytes btCommand(std::uint8_t command) {
    Bytes report(19, 0);
    report[0] = 0x02;
    report[1] = 0x01;
    report[2] = command;
    return report;
}

Bytes raw16(std::uint8_t id, std::uint8_t value) {
    Bytes report(16, 0);
    report[0] = id;
    report[1] = value;
    return report;
}

int countEvents(const CallRig& rig, int event) {
    int n = 0;
    for (const auto& sent : rig.usage)
        n += sent.first == event ? 1 : 0;
    return n;
}

TEST(Discovery, FirstOfTwoIdenticalHeadsetsUnlessTheChoiceScoresTheOther) {
    Device second = kLogitech;
    second.node = "hidraw2";
    second.port = 2;
    second.strings.serial = "SN2";
    {
        CallRig rig;
        rig.add(kLogitech);
        rig.add(second);
        hi::HeadsetDeviceImpl& impl = rig.start();
        ASSERT_NE(impl.selected, nullptr);
        EXPECT_EQ(impl.selected, rig.record("hidraw1"));
        EXPECT_EQ(impl.selectedName(), "Logitech USB Headset");
        EXPECT_EQ(impl.selectedVendor(), "Logitech");
        EXPECT_TRUE(impl.isType(hi::HidProtocol::Generic));
        EXPECT_FALSE(impl.isType(hi::HidProtocol::JabraPro94xx));
    }
    {
        // A stored choice naming the second one's serial (score 4 against 3).
        CallRig rig;
        rig.add(kLogitech);
        rig.add(second);
        hi::HeadsetDeviceImpl& impl = rig.start(false);
        impl.chosenHeadset.vendorId = 0x046D;
        impl.chosenHeadset.productId = 0x0A01;
        impl.chosenHeadset.serial = "SN2";
        impl.chosenHeadset.identity = nullptr;
        impl.discover();
        EXPECT_EQ(impl.selected, rig.record("hidraw2"));
    }
}

TEST(Discovery, TavrinOverJabraAndTheBusyLightBeside) {
    CallRig rig;
    rig.add({"hidraw1",
             1,
             0x0B0E,
             0x1121,
             telephonyDescriptor(),
             {"Jabra Engage 65", "GN Audio", "J1", "0100"}});
    rig.add(
        {"hidraw2", 2, 0x0572, 0x9434, telephonyDescriptor(), {"Trosk", "C-Media", "T1", "0100"}});
    rig.add(kBusylight);
    hi::HeadsetDeviceImpl& impl = rig.start();
    ASSERT_EQ(impl.selected, rig.record("hidraw2"));
    EXPECT_EQ(impl.selected->matchLevel, 5);
    EXPECT_EQ(rig.record("hidraw1")->matchLevel, 4);
    // The light is never a headset.
    EXPECT_EQ(rig.record("hidraw9")->matchLevel, 0);
    EXPECT_EQ(impl.busylightName(), "Busylight Omega");
    ASSERT_EQ(countEvents(rig, 31), 1);
    for (const auto& sent : rig.usage) {
        if (sent.first == 31) {
            EXPECT_EQ(sent.second, (json{{"headset",
                                          {{"name", "Busylight Omega"},
                                           {"vendor", "Plenom"},
                                           {"pid", "0x3bcd"},
                                           {"vid", "0x27bb"}}}}));
        }
    }
    EXPECT_EQ(countEvents(rig, 29), 2);

    // The poll keeps the light alive every 10 s from its discovery.
    rig.takeWritten("hidraw9");
    rig.advance(9999);
    impl.poll();
    EXPECT_TRUE(rig.takeWritten("hidraw9").empty());
    rig.advance(1);
    impl.poll();
    EXPECT_EQ(rig.takeWritten("hidraw9"), std::vector<Bytes>{lightReport({0x8F})});

    // Rediscovery: nothing is announced again. The Tavrin device unplugged: the Jabra takes over.
    impl.discover();
    EXPECT_EQ(countEvents(rig, 31), 1);
    EXPECT_EQ(countEvents(rig, 29), 2);
    rig.tree.remove("hidraw2");
    impl.discover();
    EXPECT_EQ(impl.selected, rig.record("hidraw1"));
    EXPECT_TRUE(impl.selected->isOpen());
    rig.tree.remove("hidraw9");
    impl.discover();
    EXPECT_EQ(impl.busylightName(), "");
}

TEST(DeviceFound, CapabilityFlagsFromTheDescriptorsAndTheUsageEvent) {
    CallRig rig;
    rig.add({"hidraw1",
             1,
             0x046D,
             0x0A01,
             kvlt::hid::kTelephonyHeadset,
             {"Logitech USB Headset", "Logitech", "SN1", "0105"}});
    rig.add({"hidraw2",
             2,
             0x046D,
             0x0A02,
             telephonyDescriptor(true, true),
             {"Logitech Toggle", "Logitech", "", "0000"}});
    rig.add({"hidraw3",
             3,
             0x088C,
             0x0139,
             kvlt::hid::kConsumerMute,
             {"Doraze", "Melvaro", "M1", "0100"}});
    rig.start();

    using Flags = hi::HidControlFlags;
    auto flags = [](const Flags& f) {
        return std::vector<bool>{f.setHook, f.setRing, f.setMute,  f.setFlash, f.getHook,
                                 f.getDrop, f.getMute, f.getFlash, f.getRedial};
    };
    // Hook Switch absolute, the other buttons relative, the three LEDs absolute; no Flash LED.
    EXPECT_EQ(flags(rig.record("hidraw1")->controls),
              (std::vector<bool>{true, true, true, true, true, false, false, false, false}));
    // Every button absolute, every LED a toggle.
    EXPECT_EQ(flags(rig.record("hidraw2")->controls),
              (std::vector<bool>{false, false, false, true, true, true, true, true, true}));
    // A consumer-page mute keeps the defaults.
    EXPECT_EQ(rig.record("hidraw3")->hidProtocolType, hi::HidProtocol::MelvaroSpeaker);
    EXPECT_EQ(flags(rig.record("hidraw3")->controls), flags(Flags{}));

    ASSERT_EQ(countEvents(rig, 29), 3);
    EXPECT_EQ(rig.usage[0].second, (json{{"headset",
                                          {{"name", "Logitech USB Headset"},
                                           {"vendor", "Logitech"},
                                           {"pid", "0x0a01"},
                                           {"vid", "0x046d"},
                                           {"serial", "SN1"},
                                           {"protocol", 0},
                                           {"version", "0x0105"}}}}));
    EXPECT_EQ(rig.usage[2].second["headset"]["protocol"], 12);
    EXPECT_EQ(rig.usage[2].second["headset"]["vendor"], "Tavrin");
}

TEST(Select, AnotherDeviceSwitchesTheOldOnesIndicationsOffFirst) {
    CallRig rig;
    rig.add(
        {"hidraw1", 1, 0x0D8C, 0x0031, telephonyDescriptor(), {"Pelkin", "C-Media", "P1", "0100"}});
    rig.add({"hidraw2",
             2,
             0x046D,
             0x0A01,
             telephonyDescriptor(),
             {"Logitech USB Headset", "Logitech", "SN1", "0100"}});
    rig.add(kBusylight);
    hi::HeadsetDeviceImpl& impl = rig.start();
    ASSERT_EQ(impl.selected, rig.record("hidraw1"));
    EXPECT_EQ(rig.takeWritten("hidraw1"), (std::vector<Bytes>{out(LED49), out(0)}));
    impl.presence = hi::Presence::Away;
    impl.callState = hi::CallState::Idle;
    impl.updateOutputs();
    EXPECT_EQ(rig.takeWritten("hidraw1"), (std::vector<Bytes>{out(LED4A), out(0)}));
    rig.takeWritten("hidraw9");
    const int opened = rig.node("hidraw2")->opened;

    impl.select(rig.record("hidraw2"));
    EXPECT_EQ(impl.selected, rig.record("hidraw2"));
    // Idle and unavailable on the old one: its away pulse is not repeated.
    EXPECT_EQ(rig.takeWritten("hidraw1"), (std::vector<Bytes>{out(LED49), out(0)}));
    // The light goes dark, then shows the presence again for the new one.
    EXPECT_EQ(rig.takeWritten("hidraw9"),
              (std::vector<Bytes>{lightReport({0x10, 0, 0, 0, 0, 1, 0, 0x80}),
                                  lightReport({0x10, 0, 20, 20, 0, 1, 0, 0x80})}));
    EXPECT_EQ(impl.presence, hi::Presence::Away);
    EXPECT_GT(rig.node("hidraw2")->opened, opened);  // reopened for polling

    // The same device again changes nothing.
    impl.select(rig.record("hidraw2"));
    EXPECT_TRUE(rig.takeWritten("hidraw9").empty());
}

TEST(Select, ADeviceThatDoesNotReopenIsNotSelected) {
    Device second = kLogitech;
    second.node = "hidraw2";
    second.port = 2;
    CallRig rig;
    rig.add(kLogitech);
    rig.add(second);
    hi::HeadsetDeviceImpl& impl = rig.start();
    ASSERT_EQ(impl.selected, rig.record("hidraw1"));
    rig.transport.openErrors[rig.dir / "dev/hidraw2"] = EACCES;
    impl.select(rig.record("hidraw2"));
    EXPECT_EQ(impl.selected, nullptr);
    EXPECT_FALSE(rig.record("hidraw2")->isOpen());
    // The next discovery chooses again among the devices that open.
    impl.discover();
    EXPECT_EQ(impl.selected, rig.record("hidraw1"));
    EXPECT_TRUE(impl.selected->isOpen());
}

TEST(Reset, EverythingOffAndTheDeviceForgotten) {
    CallRig rig;
    rig.add(kLogitech);
    rig.add(kBusylight);
    hi::HeadsetDeviceImpl& impl = rig.start();
    hi::CHidAPI* headset = impl.selected;
    ASSERT_NE(headset, nullptr);
    impl.missedCalls = 2;
    impl.presence = hi::Presence::DoNotDisturb;
    impl.callState = hi::CallState::Ringing;
    impl.onRinging();
    rig.takeWritten("hidraw9");

    impl.reset();
    EXPECT_EQ(impl.selected, nullptr);
    EXPECT_FALSE(headset->isOpen());
    EXPECT_EQ(impl.callState, hi::CallState::Idle);
    EXPECT_EQ(impl.presence, hi::Presence::Available);
    EXPECT_EQ(impl.missedCalls, 0);
    EXPECT_EQ(impl.lastHook, -1);
    EXPECT_FALSE(impl.muted);
    EXPECT_EQ(impl.selectedName(), "");
    const auto light = rig.takeWritten("hidraw9");
    ASSERT_FALSE(light.empty());
    EXPECT_EQ(light.back(), lightReport({0x10, 0, 0, 0, 0, 1, 0, 0x80}));

    // Without a device nothing is read or written.
    rig.takeWritten("hidraw1");
    rig.queue("hidraw1", in(HOOK));
    rig.advance(2000);
    EXPECT_FALSE(impl.poll());
    impl.setHook(true);
    EXPECT_TRUE(impl.setRing(true));
    EXPECT_TRUE(rig.takeWritten("hidraw1").empty());
    EXPECT_TRUE(rig.takeEvents().empty());
}

TEST(ListDevices, EmptyWhileSuspendedUntilADeviceIsSelected) {
    CallRig rig;
    rig.add(kLogitech);
    rig.add(kBusylight);
    hi::HeadsetDeviceImpl& impl = rig.start();
    const auto devices = impl.listDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "Logitech USB Headset");
    // A copy scores highest against its own device.
    EXPECT_EQ(devices[0].score(*rig.record("hidraw1")), 5);
    impl.suspended = true;
    EXPECT_TRUE(impl.listDevices().empty());
    impl.select(nullptr);
    impl.select(rig.record("hidraw1"));
    EXPECT_FALSE(impl.suspended);
    EXPECT_EQ(impl.listDevices().size(), 2u);
}

TEST(Outputs, AFailedRingWriteIsReportedAndTheHookFallbackGoesOut) {
    CallRig rig;
    rig.add(kLogitech);
    hi::HeadsetDeviceImpl& impl = rig.start();
    rig.node("hidraw1")->writeError = EIO;
    EXPECT_FALSE(impl.setRing(true));
    EXPECT_FALSE(impl.setHookRingMute(false, true, false));
    rig.takeWritten("hidraw1");

    impl.ringing = true;
    rig.advance(2000);
    rig.queue("hidraw1", in(0));
    EXPECT_TRUE(impl.poll());
    EXPECT_EQ(rig.takeEvents(), std::vector<int>{0});
    // Ring off failed, so the hook goes off before it goes on.
    EXPECT_EQ(rig.takeWritten("hidraw1"), (std::vector<Bytes>{out(0), out(0), out(OFFHOOK)}));

    rig.node("hidraw1")->writeError = 0;
    EXPECT_TRUE(impl.setRing(true));
}

// ---- Protocol 16: the do-not-disturb button of the maker's Pelkin and Sarvel

TEST(Protocol16, DoNotDisturbButtonTogglesOncePerPressAndRestores) {
    kvl::setLogLevel(kvl::severityLevel::debug);
    CallRig rig;
    rig.add(
        {"hidraw1", 1, 0x3015, 0x0003, telephonyDescriptor(), {"Pelkin", "Tavrin", "P1", "0100"}});
    hi::HeadsetDeviceImpl& impl = rig.start();
    ASSERT_TRUE(impl.isType(hi::HidProtocol::PelkinStatusLight));
    auto press = [&](int afterMs, std::uint8_t buttons) {
        rig.advance(afterMs);
        rig.queue("hidraw1", in(buttons));
        impl.poll();
        return rig.takeEvents();
    };
    rig.takeWritten("hidraw1");

    // The first poll of the press toggles; held down it is reported at every poll.
    EXPECT_EQ(press(3000, HOOK | BUSY), std::vector<int>{9});
    EXPECT_EQ(impl.presence, hi::Presence::DoNotDisturb);
    EXPECT_TRUE(impl.dndStatus.restorePending);
    EXPECT_EQ(impl.dndStatus.presenceRequested, hi::Presence::DoNotDisturb);
    EXPECT_EQ(impl.dndStatus.presenceToRestore, hi::Presence::Available);
    EXPECT_EQ(rig.takeWritten("hidraw1", 2), std::vector<Bytes>{raw16(2, 0)});
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(press(100, HOOK | BUSY).empty());
    EXPECT_TRUE(press(100, 0).empty());
    // A new press within 2250 ms of the toggle does nothing.
    EXPECT_TRUE(press(1000, HOOK | BUSY).empty());
    EXPECT_EQ(impl.presence, hi::Presence::DoNotDisturb);
    // The web application confirms; 2300 ms after the first toggle the next press leaves DND.
    impl.dndStatus.restorePending = false;
    EXPECT_EQ(press(700, HOOK | BUSY), std::vector<int>{9});
    EXPECT_EQ(impl.presence, hi::Presence::Available);
    EXPECT_EQ(impl.dndStatus.presenceToRestore, hi::Presence::DoNotDisturb);
    // Logged once per process.
    ASSERT_EQ(rig.logs.size(), 1u);
    EXPECT_EQ(rig.logs[0].first, "DndStatusByPelkinChanged");
    EXPECT_EQ(rig.logs[0].second, (json{{"os", "linux"}}));

    // Without confirmation the previous presence returns after 5 s.
    rig.advance(4900);
    EXPECT_FALSE(impl.poll());
    EXPECT_EQ(impl.presence, hi::Presence::Available);
    rig.advance(100);
    {
        kvlt::CoutCapture capture;
        EXPECT_TRUE(impl.poll());
        EXPECT_NE(capture.text().find("RESTORE STATUS by TIMEOUT: 3"), std::string::npos);
    }
    EXPECT_EQ(impl.presence, hi::Presence::DoNotDisturb);
    EXPECT_FALSE(impl.dndStatus.restorePending);

    // During a call the button is a flash, and the presence stays.
    impl.callState = hi::CallState::Talking;
    rig.takeWritten("hidraw1");
    EXPECT_EQ(press(3000, HOOK | BUSY), std::vector<int>{2});
    EXPECT_EQ(impl.presence, hi::Presence::DoNotDisturb);
    EXPECT_TRUE(rig.takeWritten("hidraw1", 2).empty());
    EXPECT_EQ(rig.logs.size(), 1u);
}

TEST(Protocol16, HookAnswersReleaseHangsUpAndMuteSendsTheMuteReport) {
    CallRig rig;
    rig.add(
        {"hidraw1", 1, 0x3015, 0x0035, telephonyDescriptor(), {"Sarvel", "Tavrin", "S1", "0100"}});
    hi::HeadsetDeviceImpl& impl = rig.start();
    ASSERT_TRUE(impl.isType(hi::HidProtocol::PelkinStatusLight));
    impl.onRinging();
    EXPECT_EQ(rig.takeWritten("hidraw1", 0), (std::vector<Bytes>{out(0), out(RING)}));

    rig.advance(100);
    rig.queue("hidraw1", in(HOOK));
    impl.poll();
    EXPECT_EQ(rig.takeEvents(), std::vector<int>{0});
    EXPECT_EQ(rig.takeWritten("hidraw1", 0), (std::vector<Bytes>{out(0), out(0)}));
    impl.ringing = false;
    impl.talking = true;
    impl.callState = hi::CallState::Talking;
    // Releasing within a second of the answer is no hang-up; after it, it is.
    rig.advance(500);
    rig.queue("hidraw1", in(0));
    impl.poll();
    EXPECT_TRUE(rig.takeEvents().empty());
    rig.advance(600);
    rig.queue("hidraw1", in(0));
    impl.poll();
    EXPECT_EQ(rig.takeEvents(), std::vector<int>{1});

    rig.advance(100);
    rig.queue("hidraw1", in(MUTE));
    impl.poll();
    EXPECT_EQ(rig.takeEvents(), std::vector<int>{5});  // a button held is no release
    EXPECT_TRUE(impl.muted);
    EXPECT_EQ(rig.takeWritten("hidraw1", 3), std::vector<Bytes>{raw16(3, 1)});
    impl.sendOnCallReport(true);
    EXPECT_EQ(rig.takeWritten("hidraw1", 2), std::vector<Bytes>{raw16(2, 1)});
}

// ---- Protocol 4: the Plantronics D100's hook on its vendor interface

TEST(Protocol4, TheSubDeviceHookBitAnswersAndEndsCalls) {
    kvl::setLogLevel(kvl::severityLevel::debug);
    CallRig rig;
    const hi::CHidAPI* vendor = nullptr;
    rig.add({"hidraw1",
             1,
             0x047F,
             0xAB01,
             telephonyDescriptor(),
             {"D100", "Plantronics", "D1", "0100"}});
    rig.add({"hidraw2", 1, 0x047F, 0xAB01, kD100Vendor, {"D100", "Plantronics", "D1", "0100"}});
    hi::HeadsetDeviceImpl& impl = rig.start();
    ASSERT_EQ(impl.selected, rig.record("hidraw1"));
    vendor = rig.record("hidraw2");
    ASSERT_NE(vendor, nullptr);
    EXPECT_TRUE(vendor->isSubDevice);
    EXPECT_EQ(vendor->matchLevel, 0);

    impl.ringing = true;
    {
        kvlt::CoutCapture capture;
        rig.queue("hidraw2", {0x04, 0x10});
        EXPECT_FALSE(impl.poll());
        EXPECT_NE(capture.text().find("D100 Subdevice report 0x00000410"), std::string::npos);
        EXPECT_NE(capture.text().find("Got HOOK: 1"), std::string::npos);
    }
    EXPECT_EQ(rig.takeEvents(), std::vector<int>{0});
    EXPECT_EQ(rig.takeWritten("hidraw2"), (std::vector<Bytes>{Bytes{0x05, 0x0F}}));
    EXPECT_TRUE(rig.takeWritten("hidraw1").empty());  // no ring output

    impl.ringing = false;
    impl.talking = true;
    rig.queue("hidraw2", {0x04, 0x00});
    impl.poll();
    EXPECT_TRUE(rig.takeEvents().empty());
    rig.queue("hidraw2", {0x04, 0x10});
    impl.poll();
    EXPECT_EQ(rig.takeEvents(), std::vector<int>{1});
    EXPECT_EQ(rig.takeWritten("hidraw2"), (std::vector<Bytes>{Bytes{0x05, 0x03}}));
}

// ---- Protocol 12: the consumer-page speaker

TEST(Protocol12, TheConsumerMuteFlipsAndTheDeviceStateWins) {
    CallRig rig;
    rig.add({"hidraw1",
             1,
             0x088C,
             0x0139,
             kvlt::hid::kConsumerMute,
             {"Doraze", "Melvaro", "M1", "0100"}});
    hi::HeadsetDeviceImpl& impl = rig.start();
    ASSERT_TRUE(impl.isType(hi::HidProtocol::MelvaroSpeaker));
    rig.takeWritten("hidraw1");
    struct Case {
        std::uint8_t report;
        std::vector<int> events;
        bool muted;
    };
    // Bit 3 is the mute button; with the consumer Mute usage on, it is the device's own echo.
    const Case cases[] = {{0x08, {5}, true},  {0x00, {}, true},  {0x09, {}, true},
                          {0x08, {5}, false}, {0x01, {}, false}, {0x08, {5}, true}};
    for (const Case& c : cases) {
        rig.advance(2000);
        rig.queue("hidraw1", {c.report});
        EXPECT_TRUE(impl.poll());
        EXPECT_EQ(rig.takeEvents(), c.events) << int(c.report);
        EXPECT_EQ(impl.muted, c.muted) << int(c.report);
        EXPECT_EQ(impl.consumerMute, c.muted) << int(c.report);
    }
    // The application asking for the other state does not win over the device.
    impl.setMute(false, true);
    EXPECT_TRUE(impl.muted);
    impl.setHook(true);
    impl.setRing(true);
    EXPECT_TRUE(rig.takeWritten("hidraw1").empty());
}

// ---- Protocol 18: the maker's Bluetooth bases

struct BtRig {
    CallRig rig;
    explicit BtRig(const char* bcdDevice) {
        const kvlt::hid::UsbStrings strings{"Pelkin-BT", "Tavrin", "B1", bcdDevice};
        rig.add({"hidraw1", 1, 0x3015, 0x0012, telephonyDescriptor(), strings});
        rig.add({"hidraw2", 1, 0x3015, 0x0012, kBtStatus, strings});
        rig.add({"hidraw3", 1, 0x3015, 0x0012, kvlt::hid::kVendorFfa0, strings});
        rig.start();
    }
    hi::HeadsetDeviceImpl& impl() { return *rig.impl; }
    std::vector<Bytes> commands() { return rig.takeWritten("hidraw3"); }
    void report(std::uint32_t value) {
        rig.queue("hidraw2",
                  {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                   static_cast<std::uint8_t>(value)});
        rig.impl->poll();
    }
};

TEST(Protocol18, SelectionConnectAndMuteReminder) {
    BtRig bt("59ee");  // 23022
    hi::HeadsetDeviceImpl& impl = bt.impl();
    ASSERT_TRUE(impl.isType(hi::HidProtocol::PelkinBt));
    // On selection: the information requests, then the mode for an idle, available user.
    EXPECT_EQ(bt.commands(),
              (std::vector<Bytes>{btCommand(13), btCommand(16), btCommand(17), btCommand(4)}));
    hi::PelkinBtParams& params = impl.selected->btParams;
    EXPECT_EQ(params.ledMode, 4);

    bt.rig.advance(2000);
    bt.report(0x018000);
    EXPECT_TRUE(params.connected);
    // A connect sends the reminder setting and the mode again.
    EXPECT_EQ(bt.commands(), (std::vector<Bytes>{btCommand(0x13), btCommand(4)}));
    bt.report(0x010A00);
    EXPECT_EQ(params.battery, 100);
    EXPECT_TRUE(bt.commands().empty());

    impl.muteReminder = true;
    bt.report(0x014000);
    EXPECT_FALSE(params.connected);
    bt.rig.advance(2000);
    bt.report(0x018000);
    EXPECT_EQ(bt.commands(), (std::vector<Bytes>{btCommand(0x12), btCommand(4)}));

    // The firmware digits reach the base's record.
    for (const std::uint32_t digit : {0x01A500u, 0x01B900u, 0x01CE00u, 0x01DE00u})
        bt.report(digit);
    EXPECT_EQ(impl.selected->headsetVersionNumber, 0x59EE);

    impl.sendBtCommand1();
    EXPECT_EQ(bt.commands(), std::vector<Bytes>{btCommand(1)});

    // A base whose firmware predates the reminder gets none.
    BtRig old("59ed");  // 23021
    old.commands();
    old.rig.advance(2000);
    old.report(0x018000);
    EXPECT_EQ(old.commands(), std::vector<Bytes>{btCommand(4)});
}

TEST(Protocol18, ModeCodesForEveryCallStateAndPresence) {
    BtRig bt("59ee");
    hi::HeadsetDeviceImpl& impl = bt.impl();
    struct Case {
        int callState, presence, missedCalls;
        std::vector<Bytes> sent;
    };
    const std::vector<Case> cases = {
        {1, 1, 0, {btCommand(11)}},
        {2, 3, 0, {btCommand(10)}},
        {3, 1, 0, {btCommand(10)}},
        {4, 0, 0, {btCommand(0x08), btCommand(0x0C)}},
        {4, 1, 0, {btCommand(0x04), btCommand(0x0C)}},
        {4, 2, 0, {btCommand(0x06), btCommand(0x0C)}},
        {4, 3, 2, {btCommand(0x02), btCommand(0x0C)}},
        {0, 0, 0, {btCommand(8)}},
        {0, 0, 3, {btCommand(8)}},
        {0, 1, 0, {btCommand(4)}},
        {0, 1, 1, {btCommand(5)}},
        {0, 2, 0, {btCommand(6)}},
        {0, 2, 1, {btCommand(7)}},
        {0, 3, 0, {btCommand(2)}},
        {0, 3, 1, {btCommand(3)}},
        {0, 7, 1, {btCommand(4)}},
    };
    for (const Case& c : cases) {
        impl.callState = static_cast<hi::CallState>(c.callState);
        impl.presence = static_cast<hi::Presence>(c.presence);
        impl.missedCalls = c.missedCalls;
        impl.selected->btParams.ledMode = 0;
        bt.commands();
        bt.rig.advance(1300);
        impl.updateBtMode();
        EXPECT_EQ(bt.commands(), c.sent)
            << c.callState << " " << c.presence << " " << c.missedCalls;
    }

    // The same mode again sends nothing; a new one within 1.2 s waits for a later pass.
    impl.callState = hi::CallState::Idle;
    impl.presence = hi::Presence::Available;
    impl.missedCalls = 0;
    impl.updateBtMode();
    EXPECT_TRUE(bt.commands().empty());
    impl.presence = hi::Presence::Away;
    bt.rig.advance(1300);
    impl.updateBtMode();
    EXPECT_EQ(bt.commands(), std::vector<Bytes>{btCommand(6)});
    bt.rig.advance(500);
    impl.callState = hi::CallState::Ringing;
    impl.updateBtMode();
    EXPECT_TRUE(bt.commands().empty());
    EXPECT_TRUE(impl.selected->btParams.ledModePending);
    bt.rig.advance(700);
    impl.updateBtMode();
    EXPECT_EQ(bt.commands(), std::vector<Bytes>{btCommand(11)});
    EXPECT_FALSE(impl.selected->btParams.ledModePending);
}

}  // namespace
