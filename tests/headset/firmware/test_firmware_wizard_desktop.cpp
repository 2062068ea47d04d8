// The firmware updater driving the tray application's wizard and Settings tab on a real X server
// (Xvfb with openbox): a base shows its installed and available versions on the Settings tab,
// whose Update button starts the updater through 10002; the scripted run shows the wizard's pages
// in order (preparation, firmware-mode instructions, progress with a moving gauge, headset done
// with its new version, base connected, base progress, result with the base's new version); a
// second run is ended by the preparation page's Cancel button, whose close reaches the "headset"
// owner as 10003 and stops the updater. The GUI library starts once per process, so the whole
// story is one test.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <wx/app.h>

#include "gui/Gui.h"
#include "gui/tray/DialogDesktop.h"
#include "gui/wx/Dialogs.h"
#include "gui/wx/WxAppGui.h"
#include "headset/firmware/FirmwareRig.h"
#include "support/Folders.h"
#include "support/UpdateWindowShown.h"

using namespace kvlt::fw;
using kvlt::windowOf;
using Shown = kvlt::UpdateWindowShown;

namespace {

constexpr const char* kTitle = "Headset Firmware Update";
constexpr std::int64_t kWait = 20000;

struct SettingsTab {
    std::string device, installed, available;
    bool update = false;
};

SettingsTab settingsTab() {
    return kvlt::onGui([] {
        SettingsTab t;
        auto* s = kvlt::findDialog<gui::SettingsWindow>();
        if (!s || !s->firmwareTabAttached())
            return t;
        t.device = s->deviceTitle->GetLabel().utf8_string();
        t.installed = s->currentText->GetLabel().utf8_string();
        t.available = s->availableText->GetLabel().utf8_string();
        t.update = s->updateButton->IsEnabled();
        return t;
    });
}

}  // namespace

TEST(FirmwareWizardDesktop, UpdaterDrivesTheWizardAndCancelStopsIt) {
    kvlt::TestDesktop desktop;
    ASSERT_FALSE(desktop.server.display().empty()) << "Xvfb did not start";
    auto openbox = kvlt::startOpenbox();

    FirmwareRig rig(false);
    rig.plan(1, {"say 20%", "pause 1", "say 60%", "pause 1", "exit 0"});
    rig.plan(2, {"say 50%", "pause 1", "exit 0"});
    std::atomic<bool> switchAsked{false};
    rig.onSwitch = [&switchAsked] { switchAsked = true; };

    gui::WxAppGui* tray = nullptr;
    gui::Gui facade(kvlt::sessionTray(tray), nullptr, nullptr);
    ASSERT_NE(tray, nullptr);
    rig.make(&facade);

    // The headset integration's part: Update starts the updater, the wizard's close stops it.
    std::mutex clickMutex;
    std::vector<std::uint64_t> clicks;
    facade.setMenuItems(
        "headset",
        [&](std::uint64_t id) {
            {
                std::lock_guard<std::mutex> lock(clickMutex);
                clicks.push_back(id);
            }
            if (id == 10002)
                rig.start();
            else if (id == 10003)
                rig.stop();
        },
        [](gui::MenuItems&) {});
    const auto clicked = [&] {
        std::lock_guard<std::mutex> lock(clickMutex);
        return clicks;
    };

    SettingsTab tab;
    std::vector<Shown> pages;
    bool started = false, gaugeMoved = false, baseSwitchAsked = false, restarted = false,
         cancelled = false;
    std::vector<std::uint64_t> startClicks, clicksAfterCancel;
    hi::UpdateStage stageAfterCancel = hi::START;
    std::vector<Sent> usage;

    std::thread script([&] {
        if (!kvlt::guiRunning())
            return facade.closeApp();
        // Waits until the wizard shows what the check wants and keeps that.
        const auto page = [&](auto check) {
            kvlt::eventually([&] { return check(kvlt::updateWindowShown()); }, kWait);
            pages.push_back(kvlt::updateWindowShown());
        };

        // The active base on the Settings tab.
        rig.show({base(0x0012, "B1", 0x5522)});
        kvlt::eventually([&] { return !settingsTab().device.empty(); }, kWait);
        tab = settingsTab();

        // The tab's Update button asks the integration to begin.
        kvlt::onGui([] {
            auto* s = kvlt::findDialog<gui::SettingsWindow>();
            s->Show();
            s->notebook->SetSelection(
                static_cast<std::size_t>(s->notebook->FindPage(s->firmwarePage)));
            wxCommandEvent press(wxEVT_BUTTON, s->updateButton->GetId());
            press.SetEventObject(s->updateButton);
            s->updateButton->ProcessWindowEvent(press);
        });
        started = kvlt::eventually([&] { return rig.updater->running(); }, kWait);
        if (!started)
            return facade.closeApp();
        startClicks = clicked();
        page([](const Shown& s) { return s.visible && s.page == 0; });
        // The user swaps the base's cable for the headset's.
        rig.show({headset(0x5522)});
        page([](const Shown& s) { return s.prepareTitle == "Tavrin Headset Connected"; });
        rig.show({headsetFw()});
        page([](const Shown& s) { return s.page == 1 && s.gauge == 20; });
        gaugeMoved = kvlt::eventually([] { return kvlt::updateWindowShown().gauge == 60; }, kWait);
        page([](const Shown& s) { return s.page == 2; });
        rig.show({headset(0x5dd6)});
        page([](const Shown& s) { return s.headsetVersion.find("0x5dd6") != std::string::npos; });
        rig.show({base(0x0012, "B1", 0x5522)});
        page([](const Shown& s) {
            return s.page == 2 && s.headsetStatus == "Base connected, preparing for update...";
        });
        baseSwitchAsked = kvlt::eventually([&] { return switchAsked.load(); }, kWait);
        rig.show({baseFw()});
        page([](const Shown& s) {
            return s.page == 1 && s.progressTitle == "Updating Base Station";
        });
        page([](const Shown& s) { return s.page == 3; });
        rig.show({base(0x0012, "B1", 0x5dd6)});
        page([](const Shown& s) { return s.resultVersion.find("0x5dd6") != std::string::npos; });
        rig.waitFinished();

        // A second run, ended on the preparation page by its Cancel button.
        restarted = rig.start();
        page([](const Shown& s) {
            return s.visible && s.page == 0 && s.prepareTitle == "Prepare Headset for the Update";
        });
        rig.waitStage(hi::WAIT_FOR_CONNECTED);
        kvlt::eventually(
            [&] {
                const std::string id = windowOf(kTitle);
                if (!id.empty())
                    kvlt::run(kvlt::withDeadline({"xdotool", "windowactivate", "--sync", id}));
                return kvlt::eventually(
                    [] { return kvlt::onGui([] { return kvlt::updateWindow()->IsActive(); }); },
                    1000);
            },
            kWait);
        kvlt::clickAt(kvlt::onGui([] {
            const wxRect r = kvlt::updateWindow()->preparePage->FindWindow(5001)->GetScreenRect();
            return kvlt::ScreenRect{r.x, r.y, r.width, r.height};
        }));
        cancelled = kvlt::eventually([] { return !kvlt::updateWindowShown().visible; }, kWait);
        kvlt::eventually([&] { return clicked().size() >= 2; }, kWait);
        clicksAfterCancel = clicked();
        rig.waitFinished();
        stageAfterCancel = rig.updater->stage();
        usage = rig.usageEvents();

        facade.closeApp();
    });
    facade.run(0, nullptr);
    script.join();
    rig.updater.reset();

    ASSERT_TRUE(tray->ranDesktop());
    EXPECT_EQ(tab.device, "Tavrin Pelkin-BT Connected");
    EXPECT_EQ(tab.installed, "Headset firmware version: 0x5522");
    EXPECT_EQ(tab.available, "Available firmware version: 0x5dd6");
    EXPECT_TRUE(tab.update) << "an older installed version can be updated";

    EXPECT_TRUE(started) << "the Update button reached the headset owner";
    EXPECT_EQ(startClicks, (std::vector<std::uint64_t>{10002}));
    ASSERT_EQ(pages.size(), 10u);
    std::vector<int> order;
    for (const Shown& s : pages)
        order.push_back(s.page);
    EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 2, 2, 2, 1, 3, 3, 0}));
    EXPECT_EQ(pages[0].prepareTitle, "Prepare Headset for the Update");
    EXPECT_EQ(pages[1].prepareTitle, "Tavrin Headset Connected");
    EXPECT_EQ(pages[2].progressTitle, "Updating Headset");
    EXPECT_EQ(pages[2].gauge, 20);
    EXPECT_TRUE(gaugeMoved) << "the gauge follows the tool's output";
    EXPECT_EQ(pages[3].headsetVersion, "Headset firmware version: pending...");
    EXPECT_EQ(pages[4].headsetVersion, "Headset firmware version: 0x5dd6");
    EXPECT_EQ(pages[5].headsetStatus, "Base connected, preparing for update...");
    EXPECT_TRUE(baseSwitchAsked);
    EXPECT_EQ(pages[6].progressTitle, "Updating Base Station");
    EXPECT_EQ(pages[7].resultTitle, "Update Completed Successfully");
    EXPECT_EQ(pages[7].resultVersion, "Base firmware version: pending...");
    EXPECT_EQ(pages[8].resultVersion, "Base firmware version: 0x5dd6");
    for (const Shown& s : pages)
        EXPECT_TRUE(s.visible);

    EXPECT_TRUE(restarted);
    EXPECT_TRUE(cancelled) << "Cancel on the preparation page closes at once";
    EXPECT_EQ(clicksAfterCancel, (std::vector<std::uint64_t>{10002, 10003}));
    EXPECT_EQ(stageAfterCancel, hi::READY);
    std::vector<int> events;
    for (const Sent& s : usage)
        events.push_back(s.command);
    EXPECT_EQ(events, (std::vector<int>{40, 42, 44, 40, 41}));
}
