// The Settings dialog of the tray application on a real X server (Xvfb with the trayer tray host
// and openbox): the tray menu's Settings entry opens it with the allowed sources listed from
// "whitelist"; a click on a row's box stores the new state and its remove button removes the row
// (the rows after it move up); the headset box writes "enable", tells the "headset" owner and
// clears the presence, and returns to its state when the store cannot be written; the Outlook box
// returns when pkexec is refused; the EPOS box shows only for a selected EPOS headset; the firmware
// tab comes and goes with the updater's commands and Ctrl+U toggles Update; an answered
// connection request rebuilds the shown rows. The GUI library starts once per process, so the
// whole story is one test.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <wx/checkbox.h>
#include <wx/notebook.h>

#include "config/LiveConfig.h"
#include "config/LiveUsageSettings.h"
#include "ext/registry/Registry.h"
#include "ext/registry/RegistryStore.h"
#include "gui/Gui.h"
#include "gui/Whitelist.h"
#include "gui/tray/DialogDesktop.h"
#include "gui/tray/TrayDesktop.h"
#include "gui/wx/Dialogs.h"
#include "gui/wx/WxAppGui.h"
#include "support/Folders.h"
#include "support/WssTestSupport.h"

using json = nlohmann::json;

namespace {

// 71 bytes of narrow letters: the row, cut to 60 bytes, fits the panel's width, so that its
// remove button can be clicked without scrolling.
const std::string kLong = "https://l.example/" + std::string(53, 'l');

struct Row {
    int id;
    std::string label;
    bool checked;
    bool operator==(const Row& o) const {
        return id == o.id && label == o.label && checked == o.checked;
    }
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << r.id << " '" << r.label << "' " << r.checked;
}

gui::SettingsWindow* settings() {
    return kvlt::findDialog<gui::SettingsWindow>();
}

// The allowed-sources rows shown (GUI thread).
std::vector<Row> rows() {
    std::vector<Row> out;
    for (wxWindow* child : settings()->whitelistPanel->GetChildren())
        if (auto* box = dynamic_cast<wxCheckBox*>(child))
            out.push_back({box->GetId(), box->GetLabel().utf8_string(), box->GetValue()});
    return out;
}

kvlt::ScreenRect rectOf(int id) {
    return kvlt::onGui([id] { return kvlt::controlRect(settings(), id); });
}

template <typename T>
T shown(T (*read)(gui::SettingsWindow*)) {
    return kvlt::onGui([read] { return read(settings()); });
}

}  // namespace

TEST(SettingsDesktop, OpensFromTheTrayListsSourcesAndSwitches) {
    kvlt::TestDesktop desktop;
    ASSERT_FALSE(desktop.server.display().empty()) << "Xvfb did not start";
    // The elevation command: records its arguments and refuses.
    desktop.standIn("pkexec",
                    "printf '%s\\n' \"$@\" > " + (desktop.folders.root / "args") + "\nexit 126");
    // Usage reports go to a loopback port nobody listens on; libcurl set up on the main thread,
    // as the program does before its threads start.
    curl_global_init(CURL_GLOBAL_SSL);
    cfg::liveConfig().set("analytics_host", "127.0.0.1:" + std::to_string(kvlt::freePort()));
    cfg::configureUsageReporter(cfg::Main);
    cfg::liveConfig().set("whitelist", {{"https://a.example", true},
                                        {"https://b.example", false},
                                        {"https://c.example", "text"},
                                        {kLong, true}});
    auto openbox = kvlt::startOpenbox();
    auto trayer = kvlt::startTrayer();
    ASSERT_TRUE(kvlt::eventually([] { return !kvlt::trayPanel().empty(); }, 20000));

    gui::WxAppGui* tray = nullptr;
    gui::Gui facade(
        kvlt::sessionTray(tray), nullptr,
        // The service's part: the answer goes into "whitelist".
        [](const std::string& origin, gui::ConsentAnswer answer) {
            if (answer == gui::ConsentAnswer::Allow || answer == gui::ConsentAnswer::Block)
                gui::setWhitelistRecord(cfg::liveConfig(), origin,
                                        answer == gui::ConsentAnswer::Allow, false);
        });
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

    bool opened = false;
    std::vector<Row> first, afterToggle, afterRemove, afterAnswer;
    json storedAfterToggle, storedAfterRemove;
    bool eposShownSelected = false, eposCheckedSelected = false, eposShownDeselected = true;
    int pagesWithFirmware = 0, pagesAfterDisconnect = 0;
    std::string current;
    bool updateEnabled = true, upToDateShown = false, afterCtrlU = false, afterSecondCtrlU = true;
    int focusBefore = 0, focusAfterTab = 0;
    std::uint32_t enableStored = 7;
    std::vector<std::uint64_t> clicksAfterHeadset, clicksAfterFailure;
    bool headsetAfterFailure = true;
    std::string tooltipAfterHeadset;
    bool outlookAfterRefusal = false;
    std::string pkexecArgs;
    int silentBoxes = 0;
    bool silentHasAutoUpdate = true;
    std::thread script([&] {
        const kvlt::Rect icon = kvlt::settledIcon();
        if (icon.empty() || !kvlt::guiRunning())
            return facade.closeApp();
        facade.setPresence("away");
        kvlt::eventually([&] { return tray->tooltip() == "Tavrin Selvard - away"; }, 10000);

        // The tray menu's first entry (no owner contributes one) is Settings.
        if (kvlt::openTrayMenu(icon))
            kvlt::chooseFirstEntry();
        opened = kvlt::eventually(
            [] { return kvlt::onGui([] { return settings() && settings()->IsShown(); }); }, 10000);
        first = kvlt::onGui(rows);

        kvlt::clickAt(
            kvlt::settledRect("^Settings$", [] { return kvlt::controlRect(settings(), 14000); }));
        kvlt::eventually([] { return !kvlt::onGui(rows).at(0).checked; }, 10000);
        afterToggle = kvlt::onGui(rows);
        storedAfterToggle = cfg::liveConfig().get("whitelist", json());

        kvlt::clickAt(rectOf(13000));
        kvlt::eventually([] { return kvlt::onGui(rows).size() == 2; }, 10000);
        afterRemove = kvlt::onGui(rows);
        storedAfterRemove = cfg::liveConfig().get("whitelist", json());

        // EPOS: shown for a selected EPOS headset, with its default while nothing is stored.
        facade.headsetUpdateCommand(EPOS_HEADSET_SELECTED, {{"isEnabledByDefault", true}});
        kvlt::eventually(
            [] { return shown(+[](gui::SettingsWindow* s) { return s->eposBox->IsShown(); }); },
            10000);
        eposShownSelected = shown(+[](gui::SettingsWindow* s) { return s->eposBox->IsShown(); });
        eposCheckedSelected = shown(+[](gui::SettingsWindow* s) { return s->eposBox->GetValue(); });
        facade.headsetUpdateCommand(EPOS_HEADSET_DESELECTED, json::object());
        kvlt::eventually(
            [] { return !shown(+[](gui::SettingsWindow* s) { return s->eposBox->IsShown(); }); },
            10000);
        eposShownDeselected = shown(+[](gui::SettingsWindow* s) { return s->eposBox->IsShown(); });

        // The firmware tab and Ctrl+U.
        facade.headsetUpdateCommand(SET_FIRMWARE_VERSION, {{"name", "EPOS IMPACT 1060"},
                                                           {"serialNumber", "A1"},
                                                           {"baseVersion", 0x5dd6},
                                                           {"availableBaseVersion", 0x5dd6}});
        kvlt::eventually(
            [] {
                return shown(+[](gui::SettingsWindow* s) {
                           return int(s->notebook->GetPageCount());
                       }) == 2;
            },
            10000);
        pagesWithFirmware =
            shown(+[](gui::SettingsWindow* s) { return int(s->notebook->GetPageCount()); });
        current =
            shown(+[](gui::SettingsWindow* s) { return s->currentText->GetLabel().utf8_string(); });
        updateEnabled = shown(+[](gui::SettingsWindow* s) { return s->updateButton->IsEnabled(); });
        upToDateShown = shown(+[](gui::SettingsWindow* s) { return s->upToDateText->IsShown(); });
        kvlt::commandOutput(kvlt::withDeadline(
            "xdotool search --onlyvisible --name '^Settings$' windowactivate --sync"));
        kvlt::onGui([] { settings()->headsetBox->SetFocus(); });
        kvlt::run({"xdotool", "key", "ctrl+u"});
        kvlt::eventually(
            [] {
                return shown(+[](gui::SettingsWindow* s) { return s->updateButton->IsEnabled(); });
            },
            5000);
        afterCtrlU = shown(+[](gui::SettingsWindow* s) { return s->updateButton->IsEnabled(); });
        kvlt::run({"xdotool", "key", "ctrl+u"});
        kvlt::eventually(
            [] {
                return !shown(+[](gui::SettingsWindow* s) { return s->updateButton->IsEnabled(); });
            },
            5000);
        afterSecondCtrlU =
            shown(+[](gui::SettingsWindow* s) { return s->updateButton->IsEnabled(); });
        // Tab still moves the focus.
        focusBefore =
            kvlt::onGui([] { return wxWindow::FindFocus() ? wxWindow::FindFocus()->GetId() : 0; });
        kvlt::run({"xdotool", "key", "Tab"});
        kvlt::eventually(
            [&] {
                return kvlt::onGui([] {
                           return wxWindow::FindFocus() ? wxWindow::FindFocus()->GetId() : 0;
                       }) != focusBefore;
            },
            5000);
        focusAfterTab =
            kvlt::onGui([] { return wxWindow::FindFocus() ? wxWindow::FindFocus()->GetId() : 0; });
        facade.headsetUpdateCommand(HEADSET_DISCONNECTED, json::object());
        kvlt::eventually(
            [] {
                return shown(+[](gui::SettingsWindow* s) {
                           return int(s->notebook->GetPageCount());
                       }) == 1;
            },
            10000);
        pagesAfterDisconnect =
            shown(+[](gui::SettingsWindow* s) { return int(s->notebook->GetPageCount()); });

        // The headset box: stored, told, presence cleared.
        kvlt::clickAt(rectOf(gui::kHeadsetBoxId));
        kvlt::eventually([&] { return !clicks().empty(); }, 10000);
        clicksAfterHeadset = clicks();
        enableStored = ext::reg_get_dword_or(ext::RegRoot::CurrentUser,
                                             "Software\\HeadsetIntegration", "enable", 7);
        kvlt::eventually([&] { return tray->tooltip() == "Tavrin Selvard"; }, 10000);
        tooltipAfterHeadset = tray->tooltip();
        // An unwritable store: the box returns.
        const std::string hive = ext::RegistryStore::hivePath(ext::RegRoot::CurrentUser);
        std::filesystem::remove(hive);
        std::filesystem::create_directory(hive);
        kvlt::clickAt(rectOf(gui::kHeadsetBoxId));
        ::usleep(1000000);
        headsetAfterFailure =
            shown(+[](gui::SettingsWindow* s) { return s->headsetBox->GetValue(); });
        clicksAfterFailure = clicks();
        std::filesystem::remove(hive);

        // The Outlook box: pkexec refuses, the box returns.
        kvlt::clickAt(rectOf(gui::kOutlookBoxId));
        kvlt::eventually([&] { return !kvlt::readText(desktop.folders.root / "args").empty(); },
                         10000);
        ::usleep(500000);
        outlookAfterRefusal =
            shown(+[](gui::SettingsWindow* s) { return s->outlookBox->GetValue(); });
        pkexecArgs = kvlt::readText(desktop.folders.root / "args");

        // A connection request answered while the dialog is shown rebuilds the rows.
        facade.showConnectionAlert("https://new.example");
        kvlt::eventually(
            [] {
                return kvlt::onGui([] {
                    auto* d = kvlt::findDialog<gui::ConnectionAlertWindow>();
                    return d && d->IsShown() && d->armed();
                });
            },
            10000);
        kvlt::clickAt(kvlt::onGui([] {
            return kvlt::controlRect(kvlt::findDialog<gui::ConnectionAlertWindow>(),
                                     gui::kConnectionAllowId);
        }));
        kvlt::eventually([] { return kvlt::onGui(rows).size() == 3; }, 10000);
        afterAnswer = kvlt::onGui(rows);

        // SilentMode: three boxes, no auto-update box.
        kvlt::onGui([&] {
            auto* silent = new gui::SettingsWindow(wxIcon(), wxBitmap(), true);
            silentHasAutoUpdate = silent->autoUpdateBox != nullptr;
            for (wxWindow* child : silent->generalPage->GetChildren())
                silentBoxes += dynamic_cast<wxCheckBox*>(child) ? 1 : 0;
            silent->Destroy();
        });
        facade.closeApp();
    });
    facade.run(0, nullptr);
    script.join();

    ASSERT_TRUE(tray->ranDesktop());
    EXPECT_TRUE(opened) << "the tray menu's Settings entry opens the dialog";
    const std::string cut = kLong.substr(0, 60) + "...";
    EXPECT_EQ(first, (std::vector<Row>{{14000, "https://a.example", true},
                                       {14001, "https://b.example", false},
                                       {14002, cut, true}}));
    EXPECT_EQ(afterToggle.at(0), (Row{14000, "https://a.example", false}));
    EXPECT_EQ(storedAfterToggle["https://a.example"], false);
    EXPECT_EQ(afterRemove,
              (std::vector<Row>{{14000, "https://b.example", false}, {14001, cut, true}}));
    EXPECT_FALSE(storedAfterRemove.contains("https://a.example"));
    EXPECT_EQ(storedAfterRemove["https://c.example"], "text") << "a non-boolean member stays";

    EXPECT_TRUE(eposShownSelected);
    EXPECT_TRUE(eposCheckedSelected) << "the default decides while epos_enable is absent";
    EXPECT_FALSE(eposShownDeselected);

    EXPECT_EQ(pagesWithFirmware, 2);
    EXPECT_EQ(current, "Headset firmware version: 0x5dd6");
    EXPECT_FALSE(updateEnabled) << "equal versions, not in firmware mode";
    EXPECT_TRUE(upToDateShown);
    EXPECT_TRUE(afterCtrlU);
    EXPECT_FALSE(afterSecondCtrlU);
    EXPECT_NE(focusAfterTab, focusBefore) << "Tab moves the focus";
    EXPECT_EQ(pagesAfterDisconnect, 1);

    EXPECT_EQ(clicksAfterHeadset, (std::vector<std::uint64_t>{10001}));
    EXPECT_EQ(enableStored, 0u);
    EXPECT_EQ(tooltipAfterHeadset, "Tavrin Selvard");
    EXPECT_FALSE(headsetAfterFailure) << "the box returns when the store cannot be written";
    EXPECT_EQ(clicksAfterFailure, (std::vector<std::uint64_t>{10001}));

    EXPECT_TRUE(outlookAfterRefusal);
    EXPECT_NE(pkexecArgs.find("--enable_oi=0\n"), std::string::npos) << pkexecArgs;
    EXPECT_EQ(afterAnswer.at(2), (Row{14002, "https://new.example", true}));

    EXPECT_FALSE(silentHasAutoUpdate);
    EXPECT_EQ(silentBoxes, 3);
}
