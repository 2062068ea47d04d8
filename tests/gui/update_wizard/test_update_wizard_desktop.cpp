// The headset firmware update wizard and the Settings dialog's firmware parts on a real X server
// (Xvfb with openbox), driven by the updater's commands posted through the facade from another
// thread: each command leaves the page and texts it names (a screenshot of each page is kept
// beside the test), the gauge moves without showing a hidden wizard, the taskbar entry is flashed
// (the urgency hint) where the update needs the user, a wrong JSON type is logged and the next
// command runs; closing hides the wizard and tells the "headset" owner, except that on a running
// update the user is asked first and No keeps it open; shown again after a close, it is drawn and
// takes clicks through its page changes. The EPOS box and the firmware tab follow their commands.
// The GUI library starts once per process, so the whole story is one test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <wx/app.h>
#include <wx/frame.h>

#include "gui/Gui.h"
#include "gui/tray/DialogDesktop.h"
#include "gui/wx/Dialogs.h"
#include "gui/wx/WxAppGui.h"
#include "support/Folders.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "support/UpdateWindowShown.h"

using json = nlohmann::json;
using kvlt::windowOf;
using Shown = kvlt::UpdateWindowShown;

namespace {

constexpr const char* kTitle = "Headset Firmware Update";
constexpr std::int64_t kWait = 10000;

gui::SettingsWindow* settings() {
    return kvlt::findDialog<gui::SettingsWindow>();
}

// Waits until the wizard's state passes the check and returns it.
template <typename Check>
Shown waitShown(Check check) {
    kvlt::eventually([&] { return check(kvlt::updateWindowShown()); }, kWait);
    return kvlt::updateWindowShown();
}

// Whether the wizard's window carries the urgency hint.
bool urgent() {
    const std::string id = windowOf(kTitle);
    return !id.empty() && kvlt::commandOutput("xprop -id " + id + " WM_HINTS 2>/dev/null")
                                  .find("The urgency hint bit is set") != std::string::npos;
}

// Gives the focus to the window of that title until the GUI library has seen it.
template <typename Active>
bool activate(const std::string& title, Active active) {
    return kvlt::eventually(
        [&] {
            const std::string id = windowOf(title);
            if (!id.empty())
                kvlt::run(kvlt::withDeadline({"xdotool", "windowactivate", "--sync", id}));
            return kvlt::eventually([&] { return kvlt::onGui(active); }, 1000);
        },
        kWait);
}

}  // namespace

TEST(UpdateWizardDesktop, CommandsDriveThePagesAndClosingTellsTheHeadsetOwner) {
    kvlt::TestDesktop desktop;
    ASSERT_FALSE(desktop.server.display().empty()) << "Xvfb did not start";
    auto openbox = kvlt::startOpenbox();
    const std::filesystem::path shots =
        std::filesystem::path(kvlt::binaryDir()) / "update_wizard_shots";
    std::filesystem::remove_all(shots);
    std::filesystem::create_directories(shots);
    const auto shot = [&shots](const std::string& name) {
        const std::string file = (shots / (name + ".png")).string();
        ::usleep(300000);
        kvlt::run({"import", "-window", "root", file});
        return std::filesystem::exists(file) ? std::filesystem::file_size(file) : 0;
    };
    kvlt::CoutCapture capture;

    gui::WxAppGui* tray = nullptr;
    gui::Gui facade(kvlt::sessionTray(tray), nullptr, nullptr);
    ASSERT_NE(tray, nullptr);
    std::mutex clickMutex;
    std::vector<std::uint64_t> headsetClicks;
    const auto clicks = [&] {
        std::lock_guard<std::mutex> lock(clickMutex);
        return headsetClicks;
    };
    facade.setMenuItems(
        "headset",
        [&](std::uint64_t id) {
            std::lock_guard<std::mutex> lock(clickMutex);
            headsetClicks.push_back(id);
        },
        [](gui::MenuItems&) {});

    // Settings.
    bool eposShown = false, eposChecked = false, eposShownAfterDeselect = true;
    int pagesFirst = 0, pagesDetached = 0, pagesBack = 0;
    std::string deviceBack;
    bool updateBack = false, wizardShownBySettings = true;
    // The wizard.
    Shown hiddenGauge, prepare, wired, afterPrepareClose, baseProgress, headsetProgress, afterNo,
        pending, baseConnected, versioned, success, busy, failed, afterFailure, afterWrongType,
        afterDone, shownAgain, afterYes, reshown, afterReshownDone;
    std::string reshownColours;
    std::vector<std::uint64_t> clicksAfterPrepareClose, clicksAfterNo, clicksAfterDone,
        clicksAfterYes, clicksAfterReshownDone;
    bool warningOnProgress = false, warningOnHeadsetDone = false;
    bool urgentHeadset = false, urgentBase = false, urgentPending = false, urgentVersioned = false,
         urgentSuccess = true, urgentFailed = false;
    std::vector<std::uintmax_t> shotSizes;
    std::uintmax_t reshownShot = 0;

    std::thread script([&] {
        if (!kvlt::guiRunning())
            return facade.closeApp();
        // A window of another program to hand the focus to.
        wxFrame* elsewhere = nullptr;
        kvlt::onGui([&] {
            elsewhere =
                new wxFrame(nullptr, wxID_ANY, "Elsewhere", wxPoint(0, 0), wxSize(200, 100));
            elsewhere->Show();
        });
        const auto away = [&] { activate("Elsewhere", [&] { return elsewhere->IsActive(); }); };
        const auto back = [&] {
            activate(kTitle, [] { return kvlt::updateWindow()->IsActive(); });
        };
        // The wizard's close box, asked again until the window manager has passed it on.
        const auto closeBox = [&](auto closed) {
            return kvlt::eventually(
                [&] {
                    kvlt::run({"wmctrl", "-c", kTitle});
                    return kvlt::eventually(closed, 1000);
                },
                kWait);
        };
        const auto warningShown = [] { return !windowOf("Warning").empty(); };
        const auto answerWarning = [&](const char* key) {
            kvlt::run(
                kvlt::withDeadline({"xdotool", "windowactivate", "--sync", windowOf("Warning")}));
            kvlt::run({"xdotool", "key", "--clearmodifiers", key});
            kvlt::eventually([&] { return !warningShown(); }, kWait);
        };

        // The EPOS box and the firmware tab; the wizard stays hidden.
        facade.headsetUpdateCommand(EPOS_HEADSET_SELECTED, {{"isEnabledByDefault", true}});
        kvlt::eventually([] { return kvlt::onGui([] { return settings()->eposHeadsetSelected; }); },
                         kWait);
        eposShown = kvlt::onGui([] { return settings()->eposBox->IsShown(); });
        eposChecked = kvlt::onGui([] { return settings()->eposBox->GetValue(); });
        facade.headsetUpdateCommand(EPOS_HEADSET_DESELECTED, json());
        kvlt::eventually(
            [] { return !kvlt::onGui([] { return settings()->eposHeadsetSelected; }); }, kWait);
        eposShownAfterDeselect = kvlt::onGui([] { return settings()->eposBox->IsShown(); });
        const auto pages = [] {
            return kvlt::onGui([] { return int(settings()->notebook->GetPageCount()); });
        };
        facade.headsetUpdateCommand(
            SET_FIRMWARE_VERSION,
            {{"name", "EPOS A"}, {"baseVersion", 2}, {"availableBaseVersion", 2}});
        kvlt::eventually([&] { return pages() == 2; }, kWait);
        pagesFirst = pages();
        facade.headsetUpdateCommand(HEADSET_DISCONNECTED, json::object());
        kvlt::eventually([&] { return pages() == 1; }, kWait);
        pagesDetached = pages();
        facade.headsetUpdateCommand(
            SET_FIRMWARE_VERSION,
            {{"name", "EPOS B"}, {"baseVersion", 1}, {"availableBaseVersion", 2}});
        kvlt::eventually([&] { return pages() == 2; }, kWait);
        pagesBack = pages();
        deviceBack = kvlt::onGui([] { return settings()->deviceTitle->GetLabel().utf8_string(); });
        updateBack = kvlt::onGui([] { return settings()->updateButton->IsEnabled(); });

        // An unknown command changes nothing; the gauge moves while the wizard is hidden.
        facade.headsetUpdateCommand(static_cast<HeadsetUpdateCommands>(13), json::object());
        facade.headsetUpdateCommand(SET_UPDATE_PROGRESS, {{"percents", 40}});
        hiddenGauge = waitShown([](const Shown& s) { return s.gauge == 40; });
        wizardShownBySettings = hiddenGauge.visible;

        // Preparation, then the firmware-mode instructions.
        facade.headsetUpdateCommand(START_UPDATE_WIZARD, json());
        prepare = waitShown([](const Shown& s) { return s.visible && s.page == 0; });
        shotSizes.push_back(shot("1-preparation"));
        facade.headsetUpdateCommand(HEADSET_CONNECTED_WIRED, {{"name", "EPOS IMPACT 1060"}});
        wired = waitShown(
            [](const Shown& s) { return s.prepareTitle != "Prepare Headset for the Update"; });
        shotSizes.push_back(shot("2-firmware-mode"));

        // The base station's update starts the gauge over; the headset's flashes the entry.
        facade.headsetUpdateCommand(START_BASE_UPDATE, json());
        baseProgress = waitShown([](const Shown& s) { return s.page == 1; });
        back();
        away();
        facade.headsetUpdateCommand(START_HEADSET_UPDATE, json::object());
        facade.headsetUpdateCommand(SET_UPDATE_PROGRESS, {{"percents", 55}});
        headsetProgress = waitShown([](const Shown& s) { return s.gauge == 55; });
        urgentHeadset = kvlt::eventually(urgent, 3000);
        shotSizes.push_back(shot("3-progress"));

        // On a running update the user is asked; No keeps it open and tells nobody.
        warningOnProgress = closeBox(warningShown);
        answerWarning("alt+n");
        ::usleep(300000);
        afterNo = kvlt::updateWindowShown();
        clicksAfterNo = clicks();

        // The headset is done; its version comes when it is back.
        back();
        away();
        facade.headsetUpdateCommand(HEADSET_UPDATE_COMPLETED, json());
        pending = waitShown([](const Shown& s) { return s.page == 2; });
        urgentPending = kvlt::eventually(urgent, 3000);
        facade.headsetUpdateCommand(BASE_CONNECTED, json());
        baseConnected =
            waitShown([](const Shown& s) { return s.headsetStatus != "Waiting for base..."; });
        back();
        away();
        facade.headsetUpdateCommand(HEADSET_UPDATE_COMPLETED, {{"headsetVersion", 0x5dd6}});
        versioned = waitShown(
            [](const Shown& s) { return s.headsetVersion.find("0x") != std::string::npos; });
        urgentVersioned = kvlt::eventually(urgent, 3000);
        shotSizes.push_back(shot("4-headset-completed"));

        back();
        away();
        facade.headsetUpdateCommand(START_BASE_UPDATE, json());
        waitShown([](const Shown& s) { return s.page == 1; });
        urgentBase = kvlt::eventually(urgent, 3000);

        // Success asks for no attention; a failure does.
        back();
        away();
        facade.headsetUpdateCommand(BASE_UPDATE_COMPLETED, {{"baseVersion", 0x5522}});
        success = waitShown([](const Shown& s) { return s.page == 3; });
        ::usleep(500000);
        urgentSuccess = urgent();
        shotSizes.push_back(shot("5-result"));
        facade.headsetUpdateCommand(
            UPDATE_FAILED, {{"title", "Updater Busy"}, {"message", "another update runs"}});
        busy = waitShown([](const Shown& s) { return s.resultTitle == "Updater Busy"; });
        urgentFailed = kvlt::eventually(urgent, 3000);
        shotSizes.push_back(shot("6-failure"));
        facade.headsetUpdateCommand(UPDATE_FAILED, {{"message", "device lost"}, {"code", 5}});
        failed = waitShown([](const Shown& s) { return s.resultTitle != "Updater Busy"; });
        facade.headsetUpdateCommand(BASE_UPDATE_COMPLETED, json());
        afterFailure = waitShown([](const Shown& s) { return s.error.empty(); });

        // A member of another type fails its command alone.
        facade.headsetUpdateCommand(SET_UPDATE_PROGRESS, {{"percents", "70"}});
        facade.headsetUpdateCommand(SET_UPDATE_PROGRESS, {{"percents", 70}});
        afterWrongType = waitShown([](const Shown& s) { return s.gauge == 70; });

        // Done closes on the result page at once.
        back();
        kvlt::clickAt(kvlt::onGui([] {
            const wxRect r = kvlt::updateWindow()->doneButton->GetScreenRect();
            return kvlt::ScreenRect{r.x, r.y, r.width, r.height};
        }));
        afterDone = waitShown([](const Shown& s) { return !s.visible; });
        kvlt::eventually([&] { return clicks().size() >= 1; }, kWait);
        clicksAfterDone = clicks();

        // Shown again by the next page command; on the headset-completed page Yes stops.
        facade.headsetUpdateCommand(BASE_CONNECTED, json());
        shownAgain = waitShown([](const Shown& s) { return s.visible; });
        warningOnHeadsetDone = closeBox(warningShown);
        answerWarning("alt+y");
        afterYes = waitShown([](const Shown& s) { return !s.visible; });
        kvlt::eventually([&] { return clicks().size() >= 2; }, kWait);
        clicksAfterYes = clicks();

        // The close box on the preparation page hides it at once.
        facade.headsetUpdateCommand(START_UPDATE_WIZARD, json());
        waitShown([](const Shown& s) { return s.visible && s.page == 0; });
        closeBox([] { return !kvlt::updateWindowShown().visible; });
        afterPrepareClose = kvlt::updateWindowShown();
        kvlt::eventually([&] { return clicks().size() >= 3; }, kWait);
        clicksAfterPrepareClose = clicks();

        // Shown again after its close, the wizard is drawn and takes clicks through two page
        // changes.
        facade.headsetUpdateCommand(START_UPDATE_WIZARD, json());
        waitShown([](const Shown& s) { return s.visible && s.page == 0; });
        facade.headsetUpdateCommand(HEADSET_CONNECTED_WIRED, {{"name", "EPOS IMPACT 1060"}});
        waitShown([](const Shown& s) { return s.prepareTitle == "EPOS IMPACT 1060 Connected"; });
        facade.headsetUpdateCommand(START_BASE_UPDATE, json());
        waitShown([](const Shown& s) { return s.page == 1; });
        ::usleep(300000);
        facade.headsetUpdateCommand(BASE_UPDATE_COMPLETED, {{"baseVersion", 0x5523}});
        reshown = waitShown([](const Shown& s) { return s.page == 3; });
        reshownShot = shot("7-result-shown-again");
        const kvlt::ScreenRect page = kvlt::onGui([] {
            const wxRect r = kvlt::updateWindow()->resultPage->GetScreenRect();
            return kvlt::ScreenRect{r.x, r.y, r.width, r.height};
        });
        reshownColours = kvlt::commandOutput(
            "convert '" + (shots / "7-result-shown-again.png").string() + "' -crop " +
            std::to_string(page.width) + "x" + std::to_string(page.height) + "+" +
            std::to_string(page.x) + "+" + std::to_string(page.y) + " +repage -format %k info:");
        kvlt::clickAt(kvlt::onGui([] {
            const wxRect r = kvlt::updateWindow()->doneButton->GetScreenRect();
            return kvlt::ScreenRect{r.x, r.y, r.width, r.height};
        }));
        afterReshownDone = waitShown([](const Shown& s) { return !s.visible; });
        kvlt::eventually([&] { return clicks().size() >= 4; }, kWait);
        clicksAfterReshownDone = clicks();

        facade.closeApp();
    });
    facade.run(0, nullptr);
    script.join();

    ASSERT_TRUE(tray->ranDesktop());
    EXPECT_TRUE(eposShown);
    EXPECT_TRUE(eposChecked) << "the default decides while epos_enable is absent";
    EXPECT_FALSE(eposShownAfterDeselect);
    EXPECT_EQ(pagesFirst, 2);
    EXPECT_EQ(pagesDetached, 1);
    EXPECT_EQ(pagesBack, 2);
    EXPECT_EQ(deviceBack, "EPOS B Connected");
    EXPECT_TRUE(updateBack);
    EXPECT_FALSE(wizardShownBySettings) << "the Settings commands never show the wizard";

    EXPECT_EQ(hiddenGauge.gauge, 40);
    EXPECT_FALSE(hiddenGauge.visible) << "progress does not show a hidden wizard";
    EXPECT_TRUE(prepare.visible);
    EXPECT_EQ(prepare.prepareTitle, "Prepare Headset for the Update");
    EXPECT_EQ(
        prepare.prepareText,
        "\xE2\x80\xA2 Disconnect the headset from any Bluetooth devices.\n\xE2\x80\xA2 Power "
        "OFF and then power ON the headset.\n\xE2\x80\xA2 Connect the headset by USB cable to "
        "the PC.");
    EXPECT_EQ(wired.page, 0);
    EXPECT_EQ(wired.prepareTitle, "EPOS IMPACT 1060 Connected");
    EXPECT_EQ(wired.prepareText.rfind("\xE2\x80\xA2 Status LED on the headset", 0), 0u)
        << wired.prepareText;

    EXPECT_EQ(baseProgress.gauge, 0) << "a new update starts the gauge over";
    EXPECT_EQ(baseProgress.progressTitle, "Updating Base Station");
    EXPECT_EQ(baseProgress.progressText, "Do not disconnect base during update");
    EXPECT_EQ(headsetProgress.progressTitle, "Updating Headset");
    EXPECT_EQ(headsetProgress.progressText, "Do not disconnect headset during update");
    EXPECT_TRUE(urgentHeadset);

    EXPECT_TRUE(warningOnProgress) << "closing a running update asks first";
    EXPECT_TRUE(afterNo.visible);
    EXPECT_EQ(afterNo.page, 1);
    EXPECT_TRUE(clicksAfterNo.empty()) << "No sends nothing";

    EXPECT_EQ(pending.headsetVersion, "Headset firmware version: pending...");
    EXPECT_EQ(pending.headsetStatus, "Waiting for base...");
    EXPECT_TRUE(urgentPending);
    EXPECT_EQ(baseConnected.headsetStatus, "Base connected, preparing for update...");
    EXPECT_EQ(baseConnected.page, 2);
    EXPECT_EQ(versioned.headsetVersion, "Headset firmware version: 0x5dd6");
    EXPECT_EQ(versioned.headsetStatus, "Waiting for base...");
    EXPECT_TRUE(urgentVersioned) << "the second completion flashes again";
    EXPECT_TRUE(urgentBase);

    EXPECT_EQ(success.resultTitle, "Update Completed Successfully");
    EXPECT_EQ(success.resultVersion, "Base firmware version: 0x5522");
    EXPECT_EQ(success.done, "Done");
    EXPECT_EQ(success.error, "");
    EXPECT_FALSE(urgentSuccess) << "success asks for no attention";
    EXPECT_EQ(busy.resultTitle, "Updater Busy");
    EXPECT_EQ(busy.resultVersion, "");
    EXPECT_EQ(busy.error, "Error: another update runs (0)");
    EXPECT_EQ(busy.done, "Close");
    EXPECT_TRUE(urgentFailed);
    EXPECT_EQ(failed.resultTitle, "Updated Failed");
    EXPECT_EQ(failed.error, "Error: device lost (5)");
    EXPECT_EQ(afterFailure.done, "Done");
    EXPECT_EQ(afterFailure.resultTitle, "Update Completed Successfully");
    EXPECT_EQ(afterFailure.resultVersion, "Base firmware version: pending...");

    EXPECT_EQ(afterWrongType.gauge, 70) << "the command after a failed one runs";
    EXPECT_NE(capture.text().find("gui action exception: "), std::string::npos);

    EXPECT_FALSE(afterDone.visible);
    EXPECT_EQ(clicksAfterDone, (std::vector<std::uint64_t>{10003}));
    EXPECT_TRUE(shownAgain.visible) << "a page command shows a closed wizard again";
    EXPECT_EQ(shownAgain.page, 2);
    EXPECT_TRUE(warningOnHeadsetDone);
    EXPECT_FALSE(afterYes.visible);
    EXPECT_EQ(clicksAfterYes, (std::vector<std::uint64_t>{10003, 10003}));
    EXPECT_FALSE(afterPrepareClose.visible);
    EXPECT_EQ(clicksAfterPrepareClose, (std::vector<std::uint64_t>{10003, 10003, 10003}));

    EXPECT_EQ(reshown.resultVersion, "Base firmware version: 0x5523");
    EXPECT_GT(std::atoi(reshownColours.c_str()), 10)
        << "the page shown again after a close is drawn: " << reshownColours;
    EXPECT_FALSE(afterReshownDone.visible) << "Done takes the click after a close";
    EXPECT_EQ(clicksAfterReshownDone, (std::vector<std::uint64_t>(4, 10003)));

    EXPECT_GT(reshownShot, 0u);
    ASSERT_EQ(shotSizes.size(), 6u);
    for (std::uintmax_t size : shotSizes)
        EXPECT_GT(size, 0u) << "a screenshot of each page";
}
