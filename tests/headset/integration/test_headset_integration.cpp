// The headset integration on the fake HID transport: the start on the user's enable, the session
// check that hands the headset to the unlocked session, rescans after the queued messages, the
// outbound path, the tray submenu and its commands, the web messages and the device events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "headset/integration/IntegrationRig.h"
#include "support/LogCapture.h"
#include "support/Poll.h"

namespace {

using kvlt::integration::headsetSetting;
using kvlt::integration::IntegrationRig;
using kvlt::integration::kBusylight;
using kvlt::integration::kLogitech;
using nlohmann::json;
namespace call = kvlt::call;

ExtSessionInfo session(std::uint64_t id, bool locked) {
    ExtSessionInfo info{};
    info.sessionId = id;
    info.locked = locked ? 1 : 0;
    return info;
}

std::size_t find(const std::string& text, const std::string& what) {
    return text.find(what);
}

// The top-level labels, a checked entry's marked with "*".
std::vector<std::string> labelsOf(const gui::MenuItems& items) {
    std::vector<std::string> labels;
    for (const auto& entry : items.entries)
        labels.push_back(entry.second.label + (entry.second.checked ? "*" : ""));
    return labels;
}

// ---- The frame

TEST(HeadsetFrame, EnableZeroWaitsForTheUsersEnableThenStartsOnce) {
    kvlt::CoutCapture capture;
    IntegrationRig rig;
    kvl::setUserDword(std::string(kvl::headsetRegistryKey), "enable", 0);
    rig.hid.add(kLogitech);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    EXPECT_FALSE(integration.enabled);
    std::thread thread([&] { integration.threadMain(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(find(capture.text(), "### START Headset Integration"), std::string::npos);
    EXPECT_EQ(rig.usageCount(15), 0);

    integration.onMenuClick(10000);
    EXPECT_TRUE(kvlt::eventually(
        [&] { return find(capture.text(), "### START Headset Integration") != std::string::npos; },
        5000));
    EXPECT_NE(find(capture.text(), "user enabled headset integration"), std::string::npos);
    // The loop rediscovers the headset at once.
    EXPECT_TRUE(kvlt::eventually(
        [&] {
            std::lock_guard<std::mutex> guard(integration.lock);
            return integration.device.selected != nullptr && !integration.devicesChanged;
        },
        5000));
    integration.exit = true;
    thread.join();
    EXPECT_EQ(rig.usageCount(15), 1);
    EXPECT_NE(find(capture.text(), "### STOP Headset Integration"), std::string::npos);
}

// Without a headset the loop sleeps until the next session check: the sleep ends once the check is
// due, also when less than a millisecond is left, so that one pass makes the check.
TEST(HeadsetFrame, TheIdleWaitEndsWhenTheSessionCheckIsDue) {
    IntegrationRig rig;
    rig.steadyClock = true;
    hi::HeadsetIntegrationImpl& integration = rig.start();
    const auto period = std::chrono::milliseconds(integration.enabled ? 1000 : 2000);
    for (const auto left : {std::chrono::microseconds(100), std::chrono::microseconds(500),
                            std::chrono::microseconds(900), std::chrono::microseconds(2900)}) {
        integration.wakeup.wait(0);  // a signal of the start would end the wait early
        integration.sessionCheckStamp = std::chrono::steady_clock::now() - period + left;
        integration.waitForWork();
        EXPECT_GE(std::chrono::steady_clock::now() - integration.sessionCheckStamp, period)
            << "with " << left.count() << " us left";
    }
}

TEST(HeadsetFrame, ALockedSessionGivesTheHeadsetToAnotherUnlockedSessionAndKeepsTheQueue) {
    kvlt::CoutCapture capture;
    IntegrationRig rig;
    rig.hid.add(kLogitech);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    ASSERT_NE(integration.device.selected, nullptr);

    // Locked, nobody else: the headset stays.
    rig.locked = true;
    rig.sessions = {session(1, true), session(2, true)};
    rig.hid.advance(1000);
    integration.pass();
    EXPECT_TRUE(integration.enabled);
    EXPECT_NE(find(capture.text(), "Session LOCKED"), std::string::npos);

    // Another user unlocks: the next check gives the headset up.
    rig.sessions = {session(1, true), session(2, false)};
    rig.hid.advance(999);
    integration.pass();
    EXPECT_TRUE(integration.enabled);
    rig.hid.advance(1);
    integration.pass();
    EXPECT_FALSE(integration.enabled);
    EXPECT_NE(find(capture.text(), "Headset Integration DISABLED, another session unlocked"),
              std::string::npos);
    EXPECT_TRUE(integration.device.suspended);
    EXPECT_TRUE(integration.device.listDevices().empty());

    rig.web({{"command", "ringing"}, {"mic", "unmute"}});
    rig.hid.advance(1000);
    integration.pass();
    EXPECT_EQ(integration.incoming.size(), 1u);

    // Unlocked again (the disabled check waits 2 s): the queue is handled and the devices found.
    rig.locked = false;
    rig.hid.takeWritten("hidraw1");
    rig.hid.advance(1000);
    integration.pass();
    EXPECT_TRUE(integration.enabled);
    EXPECT_EQ(integration.incoming.size(), 0u);
    EXPECT_NE(find(capture.text(), "Headset Integration ENABLED, session is unlocked"),
              std::string::npos);
    EXPECT_NE(find(capture.text(), "Session UNLOCKED"), std::string::npos);
    EXPECT_FALSE(integration.device.suspended);
    EXPECT_EQ(integration.device.callState, hi::CallState::Ringing);
    EXPECT_FALSE(rig.hid.takeWritten("hidraw1").empty());
}

TEST(HeadsetFrame, SessionsThatCannotBeListedOrAUserWhoDisabledKeepItOff) {
    {
        IntegrationRig rig;
        hi::HeadsetIntegrationImpl& integration = rig.start();
        integration.setUp();
        rig.locked = true;
        rig.listed = false;
        rig.hid.advance(1000);
        integration.pass();
        EXPECT_FALSE(integration.enabled);
    }
    {
        // Unlocked again while the user's switch is off: the integration stays off.
        IntegrationRig rig;
        hi::HeadsetIntegrationImpl& integration = rig.start();
        integration.setUp();
        rig.locked = true;
        rig.sessions = {session(2, false)};
        rig.hid.advance(1000);
        integration.pass();
        ASSERT_FALSE(integration.enabled);
        kvl::setUserDword(std::string(kvl::headsetRegistryKey), "enable", 0);
        rig.locked = false;
        rig.hid.advance(2000);
        integration.pass();
        EXPECT_FALSE(integration.enabled);
    }
}

TEST(HeadsetFrame, ADeviceChangeRescansAfterTheQueuedMessages) {
    IntegrationRig rig;
    rig.hid.add(kLogitech);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    ASSERT_NE(integration.device.selected, nullptr);
    rig.hid.takeWritten("hidraw1");

    // The headset is unplugged while a ring waits: the ring still reaches it, then it is gone.
    rig.hid.tree.remove("hidraw1");
    integration.devicesChanged = true;
    rig.web({{"command", "ringing"}});
    integration.pass();
    EXPECT_FALSE(integration.devicesChanged);
    EXPECT_EQ(integration.device.selected, nullptr);
    bool rang = false;
    for (const call::Bytes& report : rig.hid.takeWritten("hidraw1"))
        rang = rang || (report[1] & call::RING) != 0;
    EXPECT_TRUE(rang);
}

TEST(HeadsetFrame, MessagesWhileDisabledAreDroppedAndAfterExitSent) {
    IntegrationRig rig;
    hi::HeadsetIntegrationImpl& integration = rig.start();
    const rpc::Message msg(json{{"key", "redial"}, {"keyCode", 1}});
    integration.enabled = false;
    integration.sendMessage(msg);
    EXPECT_TRUE(rig.takeSent().empty());
    integration.exit = true;
    integration.sendMessage(msg);
    EXPECT_EQ(rig.takeSent(), std::vector<json>{msg.value()});
    EXPECT_EQ(rig.usageCount(17), 1);
    // Presence messages are not reported as key events.
    integration.sendMessage(rpc::Message(json{{"key", "presence"}}));
    EXPECT_EQ(rig.usageCount(17), 1);
}

TEST(HeadsetFrame, TheSettingsClicksActAtOnceAlsoWhileDisabled) {
    IntegrationRig rig;
    rig.hid.add(kLogitech);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    ASSERT_NE(integration.device.selected, nullptr);
    ASSERT_FALSE(integration.device.eposSettingSet);

    // The disable: off at once; the loop's next pass suspends the device although it is off now.
    integration.onMenuClick(10001);
    EXPECT_FALSE(integration.enabled);
    integration.pass();
    EXPECT_TRUE(integration.device.suspended);
    EXPECT_TRUE(integration.device.listDevices().empty());

    // The EPOS switch made while disabled holds at once, before any pass.
    integration.onMenuClick(10005);
    EXPECT_TRUE(integration.device.eposSettingSet);
    EXPECT_FALSE(integration.device.eposEnabled);
    integration.onMenuClick(10004);
    EXPECT_TRUE(integration.device.eposEnabled);

    // The close waits in the queue while disabled and runs first on the enable.
    EXPECT_EQ(integration.internal.size(), 1u);
    integration.onMenuClick(10000);
    EXPECT_TRUE(integration.enabled);
    integration.pass();
    EXPECT_EQ(integration.internal.size(), 0u);
    EXPECT_FALSE(integration.device.suspended);
    EXPECT_NE(integration.device.selected, nullptr);
    EXPECT_TRUE(integration.device.eposEnabled);
}

TEST(HeadsetFrame, AFailedFirstDiscoveryKeepsTheLoopAndALaterPassFindsTheHeadset) {
    kvlt::CoutCapture capture;
    IntegrationRig rig;
    rig.hid.add(kLogitech);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    std::atomic<int> listings{0};
    rig.hid.transport.onList = [&] {
        if (listings++ == 0)
            throw std::runtime_error("the node list went away");
    };
    std::thread loop([&] { integration.threadMain(); });
    const bool found = kvlt::eventually(
        [&] {
            std::lock_guard<std::mutex> guard(integration.lock);
            return integration.device.selected != nullptr;
        },
        10000);
    const bool stoppedEarly =
        find(capture.text(), "### STOP Headset Integration") != std::string::npos;
    integration.exit = true;
    loop.join();
    EXPECT_TRUE(found);
    EXPECT_FALSE(stoppedEarly);
    EXPECT_NE(find(capture.text(), "headset discovery exception: the node list went away"),
              std::string::npos);
    EXPECT_GE(listings.load(), 2);
}

// ---- The tray submenu

TEST(HeadsetMenu, OneHeadsetIsUncheckedAndTwoOfferTheChoice) {
    {
        IntegrationRig rig;
        rig.media = false;
        rig.hid.add(kLogitech);
        hi::HeadsetIntegrationImpl& integration = rig.start();
        integration.setUp();
        gui::MenuItems items;
        integration.fillMenu(items);
        ASSERT_EQ(items.entries.size(), 2u);
        EXPECT_EQ(items.entries.at(1).label, "Logitech USB Headset");
        EXPECT_FALSE(items.entries.at(1).checked);
        EXPECT_EQ(items.entries.at(2).label, "Ring on Hold");
        integration.onMenuClick(1);
        EXPECT_TRUE(rig.takeInternal().empty());
    }
    {
        IntegrationRig rig;
        rig.hid.add(kLogitech);
        call::Device second = kLogitech;
        second.node = "hidraw2";
        second.port = 2;
        second.strings = {"Trosk", "C-Media", "T1", "0100"};
        second.vendorId = 0x0572;
        second.productId = 0x9434;
        rig.hid.add(second);
        hi::HeadsetIntegrationImpl& integration = rig.start();
        integration.setUp();
        gui::MenuItems items;
        integration.fillMenu(items);
        std::vector<std::string> labels;
        for (const auto& entry : items.entries)
            labels.push_back(entry.second.label + (entry.second.checked ? "*" : ""));
        // The maker's headset is chosen and comes first; media control is on.
        EXPECT_EQ(labels, (std::vector<std::string>{"Tavrin Trosk*", "Logitech USB Headset", "",
                                                    "Ring on Hold*", "Pause Media on Call*"}));
        integration.onMenuClick(2);
        const std::vector<json> commands = rig.takeInternal();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0],
                  (json{{"command", "selectedHeadset"}, {"deviceId", 1}, {"source", "internal"}}));
        integration.internal.push(rpc::Message(commands[0]));
        integration.pass();
        EXPECT_EQ(integration.device.selectedName(), "Logitech USB Headset");
    }
}

TEST(HeadsetMenu, TheBusyLightsRingtonesAndVolumes) {
    IntegrationRig rig;
    rig.media = false;
    rig.hid.add(kBusylight);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    gui::MenuItems items;
    items.nextId = 7;
    integration.fillMenu(items);
    ASSERT_EQ(items.entries.size(), 2u);
    const gui::MenuItem& light = items.entries.at(7);
    EXPECT_EQ(light.label, "Busylight Omega");
    EXPECT_EQ(items.entries.at(8).label, "Ring on Hold");
    std::vector<std::string> labels;
    for (const auto& entry : light.submenu.entries)
        labels.push_back(std::to_string(entry.first) + " " + entry.second.label +
                         (entry.second.checked ? "*" : ""));
    EXPECT_EQ(labels, (std::vector<std::string>{"100 None",          "101 ",
                                                "102 Sound*",        "103 OpenOffice",
                                                "104 Quiet",         "105 Funky",
                                                "106 Fairy Tale",    "107 Kuando Train",
                                                "108 Tel. Nordic",   "109 Tel. Original",
                                                "110 Tel. PickMeUp", "111 Sound Clip 1",
                                                "112 Sound Clip 2",  "113 ",
                                                "114 Volume 14%",    "115 Volume 28%",
                                                "116 Volume 42%*",   "117 Volume 57%",
                                                "118 Volume 71%",    "119 Volume 85%",
                                                "120 Volume 100%"}));

    for (const std::uint64_t id : {112u, 120u, 100u, 8u})
        integration.onMenuClick(id);
    EXPECT_EQ(
        rig.takeInternal(),
        (std::vector<json>{{{"command", "setBlRingtone"}, {"value", 11}, {"source", "internal"}},
                           {{"command", "setBlRingtoneVol"}, {"value", 7}, {"source", "internal"}},
                           {{"command", "setBlRingtone"}, {"value", 0}, {"source", "internal"}},
                           {{"command", "toggleRingOnHold"}, {"source", "internal"}}}));
}

TEST(HeadsetMenu, MuteReminderOnlyForBasesAfter23021) {
    for (const auto& [bcd, shown] : {std::pair<const char*, bool>{"59ee", true}, {"59ed", false}}) {
        IntegrationRig rig;
        rig.media = false;
        const kvlt::hid::UsbStrings strings{"Pelkin-BT", "Tavrin", "B1", bcd};
        rig.hid.add({"hidraw1", 1, 0x3015, 0x0012, call::telephonyDescriptor(), strings});
        rig.hid.add({"hidraw2", 1, 0x3015, 0x0012, call::kBtStatus, strings});
        rig.hid.add({"hidraw3", 1, 0x3015, 0x0012, kvlt::hid::kVendorFfa0, strings});
        hi::HeadsetIntegrationImpl& integration = rig.start();
        integration.setUp();
        ASSERT_TRUE(integration.device.isType(hi::HidProtocol::PelkinBt));
        gui::MenuItems items;
        integration.fillMenu(items);
        bool found = false;
        for (const auto& entry : items.entries)
            found = found || entry.second.label == "Mute Reminder";
        EXPECT_EQ(found, shown) << bcd;
        if (shown) {
            integration.onMenuClick(integration.muteReminderId);
            EXPECT_EQ(
                rig.takeInternal(),
                (std::vector<json>{{{"command", "toggleMuteReminder"}, {"source", "internal"}}}));
        }
    }
}

// The loop hangs in a rescan (the listing of the HID nodes held, the device's lock taken) while
// the user opens the tray menu, picks an entry and switches the SDK off in the Settings dialog.
TEST(HeadsetMenu, TheMenuOpensFromTheSnapshotWhileTheLoopIsInsideDeviceWork) {
    IntegrationRig rig;
    rig.hid.add(kLogitech);
    rig.hid.add(kBusylight);
    std::mutex gateMutex;
    std::condition_variable gate;
    bool armed = false, entered = false, released = false;
    rig.hid.transport.onList = [&] {
        std::unique_lock<std::mutex> lock(gateMutex);
        if (!armed)
            return;
        entered = true;
        gate.notify_all();
        gate.wait(lock, [&] { return released; });
    };
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        armed = true;
    }
    integration.devicesChanged = true;
    std::thread loop([&] { integration.pass(); });
    bool inside = false;
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        inside = gate.wait_for(lock, std::chrono::milliseconds(kvlt::scaledMs(10000)),
                               [&] { return entered; });
    }

    std::atomic<bool> done{false};
    gui::MenuItems items;
    std::thread guiThread([&] {
        integration.fillMenu(items);
        integration.onMenuClick(integration.ringOnHoldId);
        integration.onMenuClick(10005);
        done = true;
    });
    const bool withoutWaiting = kvlt::eventually([&] { return done.load(); }, 10000);
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        released = true;
    }
    gate.notify_all();
    guiThread.join();
    loop.join();

    ASSERT_TRUE(inside);
    EXPECT_TRUE(withoutWaiting) << "the GUI thread waited for the device";
    EXPECT_EQ(labelsOf(items), (std::vector<std::string>{"Logitech USB Headset", "Busylight Omega",
                                                         "Ring on Hold*", "Pause Media on Call*"}));
    EXPECT_EQ(rig.takeInternal(),
              (std::vector<json>{{{"command", "toggleRingOnHold"}, {"source", "internal"}}}));
    EXPECT_TRUE(integration.device.eposSettingSet);
    EXPECT_FALSE(integration.device.eposEnabled);
}

// Whether media control works is a session-bus connection: the loop makes it after an opening,
// and the next opening shows what it found.
TEST(HeadsetMenu, TheMediaCheckRunsOnTheLoopAfterAnOpeningNotOnTheGuiThread) {
    IntegrationRig rig;
    rig.hid.add(kLogitech);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    const auto open = [&] {
        gui::MenuItems items;
        integration.fillMenu(items);
        return labelsOf(items);
    };
    const std::vector<std::string> withMedia = {"Logitech USB Headset", "Ring on Hold*",
                                                "Pause Media on Call*"};
    const std::vector<std::string> withoutMedia = {"Logitech USB Headset", "Ring on Hold*"};
    std::thread loop([&] { integration.threadMain(); });
    const std::thread::id loopThread = loop.get_id();
    const bool shown = kvlt::eventually([&] { return open() == withMedia; }, 10000);
    for (int i = 0; i < 3; ++i)
        open();
    rig.media = false;
    const bool hidden = kvlt::eventually([&] { return open() == withoutMedia; }, 10000);
    integration.exit = true;
    loop.join();
    EXPECT_TRUE(shown);
    EXPECT_TRUE(hidden);
    EXPECT_EQ(rig.mediaChecksOn(std::this_thread::get_id()), 0);
    EXPECT_GT(rig.mediaChecksOn(loopThread), 0);
}

TEST(HeadsetMenu, NothingWhileDisabled) {
    IntegrationRig rig;
    rig.hid.add(kLogitech);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    integration.enabled = false;
    gui::MenuItems items;
    integration.fillMenu(items);
    EXPECT_TRUE(items.entries.empty());
}

// ---- Internal commands

TEST(HeadsetInternalCommands, RingtonesVolumesAndSwitchesAreStored) {
    IntegrationRig rig;
    rig.hid.add(kBusylight);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    hi::HeadsetDevice& device = integration.device;
    const auto run = [&](const json& msg) {
        rig.hid.takeWritten("hidraw9");
        integration.processInternalCommand(rpc::Message(msg));
    };
    struct Case {
        json msg;
        int ringtoneBefore, volumeBefore, ringtone, volume;
    };
    const Case cases[] = {
        {{{"command", "setBlRingtone"}, {"value", 5}}, 0, 0, 4, 3},
        {{{"command", "setBlRingtone"}, {"value", 5}}, 0, 6, 4, 6},
        {{{"command", "setBlRingtone"}, {"value", 11}}, 0, 2, 10, 2},
        {{{"command", "setBlRingtone"}, {"value", 12}}, 2, 5, 2, 5},
        {{{"command", "setBlRingtone"}, {"value", 0}}, 2, 5, 0, 0},
        {{{"command", "setBlRingtone"}, {"value", "0x3"}}, 0, 1, 2, 1},
        {{{"command", "setBlRingtoneVol"}, {"value", 4}}, 1, 0, 1, 4},
        {{{"command", "setBlRingtoneVol"}, {"value", 9}}, 1, 2, 1, 7},
        {{{"command", "setBlRingtoneVol"}, {"value", -2}}, 1, 2, 1, 0},
    };
    for (const Case& c : cases) {
        device.ringtone = c.ringtoneBefore;
        device.ringtoneVolume = c.volumeBefore;
        kvl::setUserDword(std::string(kvl::headsetRegistryKey), "ringtone", 99);
        run(c.msg);
        EXPECT_EQ(device.ringtone, c.ringtone) << c.msg.dump();
        EXPECT_EQ(device.ringtoneVolume, c.volume) << c.msg.dump();
        EXPECT_EQ(headsetSetting("ringtone"), static_cast<std::uint32_t>(c.ringtone));
        EXPECT_EQ(headsetSetting("ringtone_vol"), static_cast<std::uint32_t>(c.volume));
        EXPECT_EQ(rig.hid.takeWritten("hidraw9").size(), 1u) << c.msg.dump();
    }

    run({{"command", "toggleRingOnHold"}});
    EXPECT_FALSE(device.ringOnHold);
    EXPECT_EQ(headsetSetting("ring_on_hold"), 0u);
    run({{"command", "togglePauseMediaOnCall"}});
    EXPECT_FALSE(device.pauseMediaOnCall);
    EXPECT_EQ(headsetSetting("pause_media_on_call"), 0u);
    run({{"command", "toggleMuteReminder"}});
    EXPECT_TRUE(device.muteReminder);
    EXPECT_EQ(headsetSetting("mute_reminder"), 1u);
    // An index outside the last menu selects nothing.
    run({{"command", "selectedHeadset"}, {"deviceId", 3}});
    run({{"command", "unknown"}});
}

TEST(HeadsetInternalCommands, TestOutputsOnlyFromTheTray) {
    IntegrationRig rig;
    rig.hid.add(kLogitech);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    rig.hid.takeWritten("hidraw1");
    // A page that sends what the tray would send changes neither outputs nor settings.
    rig.web({{"source", "internal"}, {"command", "setCommand"}, {"id", 9}});
    rig.web({{"source", "internal"}, {"command", "setBlRingtoneVol"}, {"value", 1}});
    integration.pass();
    for (const call::Bytes& report : rig.hid.takeWritten("hidraw1"))
        EXPECT_EQ(report, call::out(0)) << "only the idle outputs";
    EXPECT_EQ(headsetSetting("ringtone_vol"), 0xFFFFFFFFu);
    // The tray's own command drives the outputs.
    integration.pushInternal(rpc::Message(json{{"command", "setCommand"}, {"id", 9}}));
    integration.pass();
    EXPECT_EQ(rig.hid.takeWritten("hidraw1"),
              std::vector<call::Bytes>{call::out(call::OFFHOOK | call::RING)});
    integration.pushInternal(rpc::Message(json{{"command", "closeHidDevice"}}));
    integration.pass();
    EXPECT_EQ(integration.device.selected, nullptr);
}

// ---- Web messages

TEST(HeadsetWebMessages, CallStepsPresenceAndMissedCalls) {
    IntegrationRig rig;
    rig.hid.add(kLogitech);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    hi::HeadsetDevice& device = integration.device;
    rig.takeTray();
    const auto web = [&](const json& msg) { integration.processMessage(rpc::Message(msg)); };

    rig.hid.takeWritten("hidraw1");
    web({{"command", "ringing"}});
    EXPECT_EQ(device.callState, hi::CallState::Ringing);
    EXPECT_TRUE(device.ringing);
    EXPECT_FALSE(rig.hid.takeWritten("hidraw1").empty());
    web({{"command", "talking"}});
    EXPECT_EQ(device.callState, hi::CallState::Talking);
    EXPECT_TRUE(device.talking);
    // Ringing during a call changes the state but rings nothing.
    rig.hid.takeWritten("hidraw1");
    web({{"command", "ringing"}});
    EXPECT_EQ(device.callState, hi::CallState::Ringing);
    EXPECT_FALSE(device.ringing);
    for (const call::Bytes& report : rig.hid.takeWritten("hidraw1"))
        EXPECT_EQ(report[1] & call::RING, 0) << "no ring output";
    web({{"command", "hold"}});
    EXPECT_EQ(device.callState, hi::CallState::OnHold);
    web({{"command", "terminate"}});
    EXPECT_EQ(device.callState, hi::CallState::Idle);
    EXPECT_FALSE(device.talking);

    struct Presence {
        json presence;
        int state, callState;
        std::vector<std::string> tray;
    };
    const Presence cases[] = {
        {{{"type", "unavailable"}, {"show", "dnd"}}, 0, 0, {}},
        {{{"show", "available"}, {"extra", {{"device-show", "rt"}}}}, 1, 3, {"presence available"}},
        {{{"show", "away"}, {"extra", {{"device-show", "talking"}}}}, 2, 2, {"presence away"}},
        {{{"show", "dnd"}, {"extra", {{"device-show", "ringing"}}}}, 3, 1, {"presence dnd"}},
        {{{"show", "unavailable"}}, 0, 0, {"presence "}},
        {{{"show", "odd"}}, 0, 0, {}},
    };
    for (const Presence& c : cases) {
        device.callState = hi::CallState::OnHold;
        web({{"command", "setpresence"}, {"presence", c.presence}});
        EXPECT_EQ(device.presence, static_cast<hi::Presence>(c.state)) << c.presence.dump();
        EXPECT_EQ(device.callState, static_cast<hi::CallState>(c.callState)) << c.presence.dump();
        EXPECT_EQ(rig.takeTray(), c.tray) << c.presence.dump();
    }
    // Without a presence object: idle, the presence left alone.
    device.presence = hi::Presence::Away;
    device.callState = hi::CallState::Talking;
    web({{"command", "setpresence"}});
    EXPECT_EQ(device.callState, hi::CallState::Idle);
    EXPECT_EQ(device.presence, hi::Presence::Away);

    web({{"command", "setmissedcalls"}, {"calls", "0x10"}});
    EXPECT_EQ(device.missedCalls, 16);
    web({{"command", "setmissedcalls"}, {"calls", true}});
    EXPECT_EQ(device.missedCalls, 0);
    EXPECT_TRUE(device.applyInitialState);
}

TEST(HeadsetWebMessages, AMuteTheConsumerDeviceDoesNotTakeReportsItsRealState) {
    IntegrationRig rig;
    rig.hid.add({"hidraw1",
                 1,
                 0x088C,
                 0x0139,
                 kvlt::hid::kConsumerMute,
                 {"Doraze", "Melvaro", "M1", "0100"}});
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    ASSERT_TRUE(integration.device.isType(hi::HidProtocol::MelvaroSpeaker));
    integration.processMessage(rpc::Message(json{{"command", "talking"}, {"mic", "mute"}}));
    EXPECT_EQ(rig.takeSent(), (std::vector<json>{{{"key", "unmute"},
                                                  {"keyCode", 0},
                                                  {"vendor", "Tavrin"},
                                                  {"device", "Melvaro Doraze RU Rezed"}}}));
}

TEST(HeadsetWebMessages, AMuteOnATelephonyHeadsetSetsItsOutput) {
    IntegrationRig rig;
    rig.hid.add(kLogitech);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    integration.processMessage(rpc::Message(json{{"command", "talking"}}));
    rig.hid.takeWritten("hidraw1");
    integration.processMessage(rpc::Message(json{{"command", "mute"}, {"mic", "mute"}}));
    EXPECT_TRUE(integration.device.muted);
    bool muteOut = false;
    for (const call::Bytes& report : rig.hid.takeWritten("hidraw1"))
        muteOut = muteOut || (report[1] & call::LMUTE) != 0;
    EXPECT_TRUE(muteOut);
    EXPECT_TRUE(rig.takeSent().empty());
}

// ---- Device events

TEST(HeadsetDeviceEvents, TheOutgoingTable) {
    IntegrationRig rig;
    rig.hid.add(kLogitech);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    hi::HeadsetDevice& device = integration.device;
    const auto key = [](const std::string& k, int code) {
        return json{{"key", k},
                    {"keyCode", code},
                    {"vendor", "Logitech"},
                    {"device", "Logitech USB Headset"}};
    };
    struct Case {
        int event;
        bool talking, ringing, muted;
        std::vector<json> sent;
    };
    const Case cases[] = {
        {0, false, true, false, {key("answer", 1)}},
        {0, true, false, false, {}},
        {1, true, false, false, {key("hangup", 0)}},
        {1, false, true, false, {key("hangup", 0)}},
        {1, false, false, false, {}},
        {2, false, false, false, {key("flash", 1)}},
        {3, false, false, false, {key("flash", 1)}},
        {4, false, false, false, {key("flash", 1)}},
        {5, false, false, true, {key("mute", 1)}},
        {5, false, false, false, {key("unmute", 0)}},
        {6, false, false, false, {key("mute", 1)}},
        {7, false, false, false, {key("unmute", 0)}},
        {8, false, false, false, {key("redial", 1)}},
        {9, true, false, false, {}},
        {9, false, true, false, {}},
        {10, false, false, false, {}},
    };
    for (const Case& c : cases) {
        device.talking = c.talking;
        device.ringing = c.ringing;
        device.muted = c.muted;
        integration.onDeviceEvent(c.event);
        EXPECT_EQ(rig.takeSent(), c.sent) << c.event;
        if (c.event == 0) {
            EXPECT_TRUE(device.talking);
            EXPECT_FALSE(device.ringing);
        }
        if (c.event == 1) {
            EXPECT_FALSE(device.talking || device.ringing);
        }
    }
    // Event 0 twice sends one answer.
    device.talking = false;
    integration.onDeviceEvent(0);
    integration.onDeviceEvent(0);
    EXPECT_EQ(rig.takeSent().size(), 1u);
    // Presence outside a call: the object the do-not-disturb record reports.
    device.talking = false;
    integration.onDeviceEvent(9);
    const std::vector<json> sent = rig.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["key"], "presence");
    EXPECT_TRUE(sent[0]["presence"].is_object());
    EXPECT_EQ(sent[0]["vendor"], "Logitech");
}

TEST(HeadsetDeviceEvents, AHookReportBecomesAnAnswer) {
    IntegrationRig rig;
    rig.hid.add(kLogitech);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    rig.web({{"command", "ringing"}});
    integration.pass();
    // Past the hold-off that follows the ring's start.
    rig.hid.advance(2000);
    rig.hid.queue("hidraw1", call::in(call::HOOK));
    integration.pass();
    EXPECT_EQ(rig.takeSent(), (std::vector<json>{{{"key", "answer"},
                                                  {"keyCode", 1},
                                                  {"vendor", "Logitech"},
                                                  {"device", "Logitech USB Headset"}}}));
}

TEST(HeadsetDeviceEvents, EventsFromOtherThreadsWaitForTheLoop) {
    IntegrationRig rig;
    rig.hid.add(kLogitech);
    hi::HeadsetIntegrationImpl& integration = rig.start();
    integration.setUp();
    integration.device.talking = false;
    std::thread sdk([&] { integration.device.eventCallback(0); });
    sdk.join();
    EXPECT_TRUE(rig.takeSent().empty());
    EXPECT_FALSE(integration.device.talking);
    integration.pass();
    EXPECT_EQ(rig.takeSent().size(), 1u);
    EXPECT_TRUE(integration.device.talking);
}

}  // namespace
