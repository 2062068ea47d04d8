// The firmware updater against a scripted device list and the stand-in tool: the stage rule, the
// device check's relevance and its two Settings commands, whole runs through the headset and the
// base step (the tool's command lines, progress, completion and the versions that come back), the
// failures (the CRC error stops, an unknown error and a missing firmware file retry once the
// device has left firmware mode, a tool that cannot start), the user's stop during a flash, the
// usage events, destruction while the tool hangs, and the updater on the HID device layer itself.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "headset/call_control/CallRig.h"
#include "headset/firmware/FirmwareRig.h"
#include "headset/hid/Descriptors.h"
#include "integrations/headset/HeadsetDevice.h"
#include "support/Folders.h"

using namespace kvlt::fw;
using hi::UpdateStage;

namespace {

const json kBusy = {
    {"title", "Updater Busy"},
    {"message", "Unable to start update: firmware updater is busy. Please try again later"}};

std::vector<int> numbers(const std::vector<Sent>& sent) {
    std::vector<int> out;
    for (const Sent& s : sent)
        out.push_back(s.command);
    return out;
}

std::vector<int> percents(FirmwareRig& rig) {
    std::vector<int> out;
    for (const Sent& s : rig.commandsOf(SET_UPDATE_PROGRESS))
        out.push_back(s.data.at("percents").get<int>());
    return out;
}

// A few poll periods of the updater thread, for checks that something did not happen.
void fewPolls() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

}  // namespace

TEST(FirmwareUpdate, StageRuleNamesAndFileVersions) {
    EXPECT_STREQ(hi::updateStageName(hi::WAIT_FOR_FW_MODE_DISCONNECTED),
                 "WAIT_FOR_FW_MODE_DISCONNECTED");
    EXPECT_STREQ(hi::updateStageName(hi::EXIT), "EXIT");
    EXPECT_STREQ(hi::updateStageName(11), "<UNDEFINED>");
    EXPECT_STREQ(hi::updateStageName(-1), "<UNDEFINED>");

    EXPECT_EQ(hi::firmwareFileVersion(hi::TavrinHeadsetUpdate::kHeadsetFile), 0x5DD6u);
    EXPECT_EQ(hi::firmwareFileVersion(hi::TavrinHeadsetUpdate::kBaseFile), 0x5DD6u);
    EXPECT_EQ(hi::firmwareFileVersion("BASE0X1A2B.DFU"), 0x1A2Bu) << "read in lower case";
    EXPECT_EQ(hi::firmwareFileVersion("base.dfu"), 0u);

    FirmwareRig rig;
    rig.make();
    EXPECT_EQ(rig.updater->stage(), hi::READY);
    EXPECT_TRUE(rig.updater->setStage(hi::FLASHING));
    EXPECT_TRUE(rig.updater->setStage(hi::STOP));
    for (int s = hi::READY; s <= hi::EXIT; ++s) {
        if (s == hi::READY || s == hi::EXIT)
            continue;
        EXPECT_FALSE(rig.updater->setStage(static_cast<UpdateStage>(s))) << s;
        EXPECT_EQ(rig.updater->stage(), hi::STOP);
    }
    EXPECT_TRUE(rig.updater->setStage(hi::READY));
    EXPECT_TRUE(rig.updater->setStage(hi::STOP));
    EXPECT_TRUE(rig.updater->setStage(hi::EXIT));
    for (int s = hi::READY; s <= hi::EXIT; ++s)
        EXPECT_FALSE(rig.updater->setStage(static_cast<UpdateStage>(s))) << s;
    EXPECT_EQ(rig.updater->stage(), hi::EXIT);
    EXPECT_FALSE(rig.updater->start()) << "nothing starts once the updater is closing";
    EXPECT_EQ(rig.commandsOf(UPDATE_FAILED).size(), 1u);
}

TEST(FirmwareUpdate, DeviceCheckRelevance) {
    struct Case {
        const char* what;
        std::vector<hi::DeviceInfo> devices;
        std::string activeSerial;
        bool relevant;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, "B1", false},
        {"the active base 0x0012", {base(0x0012)}, "B1", true},
        {"the active base 0x0014", {base(0x0014)}, "B1", true},
        {"a base that is not the active device", {base()}, "X9", false},
        {"two bases", {base(0x0012, "B1"), base(0x0014, "B2")}, "B2", false},
        {"a base in firmware mode", {baseFw()}, "X9", true},
        {"two bases beside one in firmware mode", {base(), base(0x14, "B2"), baseFw()}, "", true},
        {"the headset plugged in", {headset()}, "", true},
        {"the headset in firmware mode", {headsetFw()}, "", true},
        {"another vendor's device", {device(0x3015, 0x0003, false, false, "B1", 1)}, "B1", false},
        {"the base's ids on a sub-device",
         {device(0x3015, 0x0012, true, false, "B1", 1)},
         "B1",
         false},
    };
    for (const Case& c : cases) {
        FirmwareRig rig;
        rig.make();
        rig.show(c.devices, c.activeSerial);
        EXPECT_EQ(rig.updater->scan().relevant(), c.relevant) << c.what;
        EXPECT_EQ(rig.commandsOf(SET_FIRMWARE_VERSION).size(), c.relevant ? 1u : 0u) << c.what;
    }
}

TEST(FirmwareUpdate, DeviceCheckTellsTheSettingsTabOnceWhenDevicesComeAndGo) {
    FirmwareRig rig;
    rig.make();
    rig.show({base(0x0012, "B1", 0x5522)});
    rig.show({base(0x0012, "B1", 0x5523), headset()});  // details change, still relevant
    rig.show({base(0x0012, "B1", 0x5523)});
    rig.show({});
    rig.show({});
    rig.show({headsetFw()});
    rig.show({headsetFw(), base()}, "X9");
    rig.show({base()}, "X9");
    const std::vector<Sent> expected = {
        {SET_FIRMWARE_VERSION,
         {{"name", "Tavrin Pelkin-BT"},
          {"availableBaseVersion", 0x5DD6},
          {"baseVersion", 0x5522},
          {"serialNumber", "B1"},
          {"isFwMode", false}}},
        {HEADSET_DISCONNECTED, nullptr},
        // Without a base in this snapshot the headset's record speaks.
        {SET_FIRMWARE_VERSION,
         {{"name", "Headset FW"},
          {"availableBaseVersion", 0x5DD6},
          {"baseVersion", 0x0001},
          {"serialNumber", "H1"},
          {"isFwMode", true}}},
        {HEADSET_DISCONNECTED, nullptr},
    };
    EXPECT_EQ(rig.commands(), expected);
    EXPECT_TRUE(rig.usageEvents().empty());
}

TEST(FirmwareUpdate, RunFlashesTheHeadsetThenTheBase) {
    FirmwareRig rig;
    rig.plan(1, {"say Writing 45%", "say step 2 of 3: 60%", "say 99999999999%", "say no number",
                 "exit 0"});
    rig.plan(2, {"say 80%", "exit 0"});
    // The base goes into firmware mode when asked.
    rig.onSwitch = [&rig] { rig.show({baseFw()}); };
    rig.make();
    rig.show({headset(0x5522)});
    ASSERT_TRUE(rig.start());

    // Plugged in already: the run waits for the headset to go and come back.
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_DISCONNECTED));
    EXPECT_FALSE(rig.start()) << "a second start while the run is active";
    fewPolls();
    EXPECT_EQ(rig.updater->stage(), hi::WAIT_FOR_DISCONNECTED);
    EXPECT_TRUE(rig.commandsOf(HEADSET_CONNECTED_WIRED).empty());
    rig.show({});
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_CONNECTED));
    rig.show({headset(0x5522)});
    ASSERT_TRUE(rig.waitCommand(HEADSET_CONNECTED_WIRED));
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_FW_MODE));
    rig.show({headsetFw()});
    ASSERT_TRUE(rig.waitCommand(HEADSET_UPDATE_COMPLETED));
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_CONNECTED));
    // Back with its new version; then the base step.
    rig.show({headset(0x5dd6), base(0x0012, "B1", 0x5522)});
    ASSERT_TRUE(rig.waitCommand(BASE_UPDATE_COMPLETED));
    rig.show({base(0x0012, "B1", 0x5dd6)});
    ASSERT_TRUE(rig.waitCommand(BASE_UPDATE_COMPLETED, 2));
    ASSERT_TRUE(rig.waitFinished());
    EXPECT_EQ(rig.updater->stage(), hi::READY);

    EXPECT_EQ(rig.call(1),
              (std::vector<std::string>{"upgrade", "340b", "1235", "0", "0", rig.headsetFile()}));
    EXPECT_EQ(rig.call(2),
              (std::vector<std::string>{"upgrade", "3015", "fffe", "0", "0", rig.baseFile()}));
    EXPECT_TRUE(rig.call(3).empty());
    EXPECT_EQ(rig.switches.load(), 1);
    EXPECT_EQ(percents(rig), (std::vector<int>{45, 2, 80}))
        << "the first number of a piece wins; one too large is dropped";

    // The wizard's commands (the Settings tab's follow the device list, as above).
    std::vector<Sent> flow;
    for (const Sent& s : rig.commands())
        if (s.command > SET_FIRMWARE_VERSION && s.command != SET_UPDATE_PROGRESS)
            flow.push_back(s);
    const std::vector<Sent> expected = {
        {START_UPDATE_WIZARD, nullptr},
        {UPDATE_FAILED, kBusy},
        {HEADSET_CONNECTED_WIRED,
         {{"name", "Tavrin Headset"},
          {"availableHeadsetVersion", 0x5DD6},
          {"headsetVersion", 0x5522},
          {"serialNumber", "H1"}}},
        {START_HEADSET_UPDATE, nullptr},
        {HEADSET_UPDATE_COMPLETED, nullptr},
        {HEADSET_UPDATE_COMPLETED,
         {{"name", "Tavrin Headset"}, {"headsetVersion", 0x5dd6}, {"serialNumber", "H1"}}},
        {BASE_CONNECTED,
         {{"name", "Tavrin Pelkin-BT"},
          {"availableBaseVersion", 0x5DD6},
          {"baseVersion", 0x5522},
          {"serialNumber", "B1"}}},
        {START_BASE_UPDATE, nullptr},
        {BASE_UPDATE_COMPLETED, nullptr},
        {BASE_UPDATE_COMPLETED,
         {{"name", "Tavrin Pelkin-BT"}, {"baseVersion", 0x5dd6}, {"serialNumber", "B1"}}},
    };
    EXPECT_EQ(flow, expected);
    EXPECT_EQ(numbers(rig.usageEvents()), (std::vector<int>{40, 42, 44}));
    for (const Sent& s : rig.usageEvents())
        EXPECT_TRUE(s.data.is_null()) << s;

    // A finished run leaves the updater ready for the next.
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_CONNECTED));
    rig.stop();
    ASSERT_TRUE(rig.waitFinished());
    EXPECT_EQ(rig.updater->stage(), hi::READY);
    EXPECT_EQ(numbers(rig.usageEvents()), (std::vector<int>{40, 42, 44, 40, 41}));
}

TEST(FirmwareUpdate, BaseInFirmwareModeSkipsTheHeadsetAndAFailedBaseFlashRetries) {
    FirmwareRig rig;
    rig.plan(1, {"say 30%", "exit 4"});
    rig.make();
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_CONNECTED));
    rig.show({baseFw("B7")}, "X9");
    ASSERT_TRUE(rig.waitCommand(UPDATE_FAILED));
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_FW_MODE_DISCONNECTED));
    fewPolls();
    EXPECT_EQ(rig.updater->stage(), hi::WAIT_FOR_FW_MODE_DISCONNECTED);
    // Out of firmware mode: the base step starts over and flashes again once it is back.
    rig.show({}, "X9");
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_CONNECTED));
    rig.show({baseFw("B7")}, "X9");
    ASSERT_TRUE(rig.waitCommand(BASE_UPDATE_COMPLETED));
    rig.show({base(0x0014, "B7", 0x5dd6)}, "X9");
    ASSERT_TRUE(rig.waitFinished());
    EXPECT_EQ(rig.updater->stage(), hi::READY);
    const std::vector<std::string> baseCall = {"upgrade", "3015", "fffe", "0", "0", rig.baseFile()};
    EXPECT_EQ(rig.call(1), baseCall);
    EXPECT_EQ(rig.call(2), baseCall);
    EXPECT_TRUE(rig.commandsOf(START_HEADSET_UPDATE).empty());
    EXPECT_EQ(numbers(rig.commands()),
              (std::vector<int>{START_UPDATE_WIZARD, SET_FIRMWARE_VERSION, START_BASE_UPDATE,
                                SET_UPDATE_PROGRESS, UPDATE_FAILED, HEADSET_DISCONNECTED,
                                SET_FIRMWARE_VERSION, START_BASE_UPDATE, BASE_UPDATE_COMPLETED,
                                HEADSET_DISCONNECTED, BASE_UPDATE_COMPLETED}));
    const json failure = {{"code", 4}, {"message", "Unknown error"}};
    EXPECT_EQ(rig.commandsOf(UPDATE_FAILED).back().data, failure);
    EXPECT_EQ(
        rig.commandsOf(BASE_UPDATE_COMPLETED).back().data,
        (json{{"name", "Tavrin Pelkin-BT"}, {"baseVersion", 0x5dd6}, {"serialNumber", "B7"}}));
    EXPECT_EQ(rig.switches.load(), 0) << "already in firmware mode";
    const std::vector<Sent> usage = {{40, nullptr}, {45, failure}, {44, nullptr}};
    EXPECT_EQ(rig.usageEvents(), usage);
}

TEST(FirmwareUpdate, BaseThatDoesNotSwitchKeepsTheRunWaitingUntilStopped) {
    FirmwareRig rig;
    rig.make();
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_CONNECTED));
    rig.show({headsetFw()});
    ASSERT_TRUE(rig.waitCommand(HEADSET_UPDATE_COMPLETED));
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_CONNECTED));
    // A base in normal mode instead of the headset: the headset step gives way. This base is
    // not the active device, so asking it into firmware mode changes nothing.
    rig.show({base(0x0012, "B2")}, "X9");
    ASSERT_TRUE(rig.waitCommand(BASE_CONNECTED));
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_FW_MODE));
    fewPolls();
    EXPECT_EQ(rig.updater->stage(), hi::WAIT_FOR_FW_MODE);
    EXPECT_EQ(rig.switches.load(), 1);
    rig.stop();
    ASSERT_TRUE(rig.waitFinished());
    EXPECT_EQ(rig.updater->stage(), hi::READY);
    EXPECT_EQ(rig.commandsOf(HEADSET_UPDATE_COMPLETED).size(), 1u) << "no version came back";
    EXPECT_TRUE(rig.call(2).empty());
    EXPECT_EQ(numbers(rig.usageEvents()), (std::vector<int>{40, 42, 41}));
}

TEST(FirmwareUpdate, CrcErrorStopsTheRun) {
    FirmwareRig rig;
    rig.plan(1, {"say 10%", "crlf Error running upgrade command: File CRC is incorrect", "exit 3"});
    rig.make();
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_CONNECTED));
    rig.show({headsetFw()});
    ASSERT_TRUE(rig.waitCommand(UPDATE_FAILED));
    ASSERT_TRUE(rig.waitFinished());
    const json failure = {{"code", 3}, {"message", "File CRC is incorrect"}};
    EXPECT_EQ(rig.commandsOf(UPDATE_FAILED).back().data, failure);
    EXPECT_EQ(rig.updater->stage(), hi::READY);
    EXPECT_EQ(percents(rig), (std::vector<int>{10}));
    EXPECT_TRUE(rig.commandsOf(START_BASE_UPDATE).empty()) << "the base step never ran";
    EXPECT_TRUE(rig.commandsOf(BASE_CONNECTED).empty());
    const std::vector<Sent> usage = {{40, nullptr}, {43, failure}};
    EXPECT_EQ(rig.usageEvents(), usage);
}

TEST(FirmwareUpdate, OtherFailuresRetryOnceTheDeviceLeftFirmwareMode) {
    struct Case {
        const char* what;
        std::vector<std::string> plan;  // of the first call
        bool removeFile;
        std::string tool;  // the tool setting, when not the stand-in
        json failure;
        bool toolCalled;
    };
    const std::vector<Case> cases = {
        {"a failure without an error line",
         {"say 5%", "exit 7"},
         false,
         "",
         {{"code", 7}, {"message", "Unknown error"}},
         true},
        {"an error line with another text",
         {"crlf Error running upgrade command: Device not responding", "exit 2"},
         false,
         "",
         {{"code", 2}, {"message", "Device not responding"}},
         true},
        {"a missing firmware file",
         {},
         true,
         "",
         {{"code", -2}, {"message", "Firmware not found"}},
         false},
        {"a tool that cannot start",
         {},
         false,
         "/nonexistent/HidDfuCmd",
         {{"code", -1},
          {"message", "unable to start /nonexistent/HidDfuCmd: No such file or directory"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareRig rig;
        if (!c.plan.empty())
            rig.plan(1, c.plan);
        rig.plan(2, {"say 50%", "exit 0"});
        if (c.removeFile)
            std::remove(rig.headsetFile().c_str());
        if (!c.tool.empty())
            rig.config.set(hi::TavrinHeadsetUpdate::kToolSetting, c.tool);
        rig.make();
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_CONNECTED));
        rig.show({headsetFw()});
        ASSERT_TRUE(rig.waitCommand(UPDATE_FAILED));
        EXPECT_EQ(rig.commandsOf(UPDATE_FAILED).back().data, c.failure);
        // Still in firmware mode: no retry yet.
        ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_FW_MODE_DISCONNECTED));
        fewPolls();
        EXPECT_EQ(rig.updater->stage(), hi::WAIT_FOR_FW_MODE_DISCONNECTED);
        EXPECT_EQ(rig.commandsOf(START_HEADSET_UPDATE).size(), 1u);
        EXPECT_EQ(rig.call(1).empty(), !c.toolCalled);
        // Out of firmware mode and back: the step runs again.
        rig.show({});
        ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_CONNECTED));
        rig.show({headsetFw()});
        ASSERT_TRUE(rig.waitCommand(START_HEADSET_UPDATE, 2));
        if (c.toolCalled) {
            ASSERT_TRUE(rig.waitCommand(HEADSET_UPDATE_COMPLETED));
        } else {
            ASSERT_TRUE(rig.waitCommand(UPDATE_FAILED, 2));
            EXPECT_EQ(rig.commandsOf(UPDATE_FAILED).back().data, c.failure);
        }
        rig.stop();
        ASSERT_TRUE(rig.waitFinished());
        EXPECT_EQ(rig.updater->stage(), hi::READY);
        const std::vector<Sent> usage = rig.usageEvents();
        ASSERT_GE(usage.size(), 2u);
        EXPECT_EQ(usage[1], (Sent{43, c.failure}));
    }
}

TEST(FirmwareUpdate, StopLetsARunningFlashFinishAndReportsNothingAfter) {
    FirmwareRig rig;
    rig.plan(1, {"say 20%", "pause 1", "say 90%", "exit 0"});
    rig.make();
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_CONNECTED));
    rig.show({headsetFw()});
    ASSERT_TRUE(rig.waitCommand(SET_UPDATE_PROGRESS));
    rig.stop();
    EXPECT_EQ(rig.updater->stage(), hi::STOP);
    EXPECT_FALSE(rig.updater->setStage(hi::FLASHING));
    ASSERT_TRUE(rig.waitFinished());
    EXPECT_EQ(rig.updater->stage(), hi::READY);
    EXPECT_EQ(percents(rig), (std::vector<int>{20, 90})) << "the flash ran to its end";
    EXPECT_TRUE(rig.commandsOf(HEADSET_UPDATE_COMPLETED).empty()) << "nothing after the stop";
    EXPECT_EQ(numbers(rig.usageEvents()), (std::vector<int>{40, 41, 42}));
}

TEST(FirmwareUpdate, DestroyingStopsAHangingTool) {
    struct Case {
        const char* what;
        std::vector<std::string> plan;
    };
    const std::vector<Case> cases = {
        {"ended by SIGTERM", {"say 10%", "hang"}},
        {"ignoring SIGTERM, killed", {"ignore-term", "say 10%", "hang"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareRig rig;
        rig.plan(1, c.plan);
        rig.make();
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_CONNECTED));
        rig.show({headsetFw()});
        ASSERT_TRUE(rig.waitCommand(SET_UPDATE_PROGRESS));
        const long pid = rig.toolPid(1);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(groupAlive(pid));
        const auto began = std::chrono::steady_clock::now();
        rig.updater.reset();
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, std::chrono::seconds(6));
        EXPECT_FALSE(groupAlive(pid)) << "no tool process is left";
        EXPECT_TRUE(rig.commandsOf(UPDATE_FAILED).empty()) << "nothing is reported at exit";
        EXPECT_TRUE(rig.commandsOf(HEADSET_UPDATE_COMPLETED).empty());
    }
}

// On the device layer itself: its HID records are what the device check reads, its selected base
// is the active device, and the switch into firmware mode is the base's Bt command 1 on its vendor
// interface.
TEST(FirmwareUpdate, OnTheHidDeviceLayer) {
    kvlt::IsolatedFolders folders;
    kvlt::ScopedEnv runtime{"KORVEL_SYSTEM_RUNTIME_DIR", folders.root / "run"};
    kvlt::call::CallRig hid;
    const kvlt::hid::UsbStrings baseStrings{"Pelkin-BT", "Tavrin", "B1", "5522"};
    hid.add({"hidraw1", 1, 0x3015, 0x0012, kvlt::call::telephonyDescriptor(), baseStrings});
    hid.add({"hidraw2", 1, 0x3015, 0x0012, kvlt::call::kBtStatus, baseStrings});
    hid.add({"hidraw3", 1, 0x3015, 0x0012, kvlt::hid::kVendorFfa0, baseStrings});
    kvlt::epos::MemoryConfig deviceConfig;
    hi::HeadsetDeviceEnvironment deviceEnv;
    deviceEnv.hid.now = [&hid] { return hid.time; };
    deviceEnv.hid.usage = [](kvl::UsageEvent, const json&) {};
    deviceEnv.hid.logMessage = [](const std::string&, const json&) {};
    deviceEnv.hid.firstReport = [](const std::string&) { return false; };
    deviceEnv.errorMessage = [](const std::string&, const json&) {};
    deviceEnv.config = &deviceConfig;
    hi::HeadsetDevice layer(nullptr, hid.transport, deviceEnv);
    layer.eventCallback = [](int) {};

    FirmwareRig rig;
    rig.env.listDevices = nullptr;
    rig.env.activeDevice = nullptr;
    rig.env.switchBaseToFirmwareMode = nullptr;
    rig.updater = std::make_unique<hi::TavrinHeadsetUpdate>(nullptr, &layer, rig.env);
    // The integration's part: a discovery, then the device check, under its lock.
    const auto rediscover = [&] {
        std::lock_guard<std::mutex> integration(rig.integrationMutex);
        layer.discover();
        rig.updater->checkDevices();
    };
    rediscover();
    ASSERT_TRUE(layer.isType(hi::HidProtocol::PelkinBt));
    ASSERT_EQ(rig.commandsOf(SET_FIRMWARE_VERSION).size(), 1u);
    const json shown = rig.commandsOf(SET_FIRMWARE_VERSION)[0].data;
    EXPECT_EQ(shown.at("baseVersion"), 0x5522);
    EXPECT_EQ(shown.at("serialNumber"), "B1");
    EXPECT_EQ(shown.at("isFwMode"), false);
    EXPECT_EQ(rig.updater->scan().baseCount, 1u) << "the base's interfaces are one base";
    hid.takeWritten("hidraw3");

    // The headset in firmware mode beside the base: flashed, then the base step asks the base.
    kvlt::call::Bytes fwPage = kvlt::hid::kVendorFfa0;
    fwPage[1] = 0x00;  // usage page 0xFF00
    hid.tree.addUsb("hidraw4", 2, 0x340B, 0x1235, 9, fwPage,
                    {"Headset FW", "Tavrin", "H1", "0001"});
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_CONNECTED));
    rediscover();
    EXPECT_TRUE(rig.updater->scan().headsetInFirmwareMode);
    ASSERT_TRUE(rig.waitCommand(BASE_CONNECTED));
    ASSERT_TRUE(rig.waitStage(hi::WAIT_FOR_FW_MODE));
    EXPECT_EQ(rig.call(1),
              (std::vector<std::string>{"upgrade", "340b", "1235", "0", "0", rig.headsetFile()}));
    EXPECT_EQ(rig.commandsOf(BASE_CONNECTED)[0].data.at("serialNumber"), "B1");
    std::lock_guard<std::mutex> integration(rig.integrationMutex);
    const std::vector<kvlt::call::Bytes> written = hid.takeWritten("hidraw3");
    kvlt::call::Bytes command1(19, 0);
    command1[0] = 0x02;
    command1[1] = 0x01;
    command1[2] = 0x01;
    EXPECT_EQ(written, std::vector<kvlt::call::Bytes>{command1});
    rig.updater->stop();
}
