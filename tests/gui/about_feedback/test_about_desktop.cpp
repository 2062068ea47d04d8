// The About dialog of the tray application on a real X server (Xvfb with the trayer tray host and
// openbox): the tray menu's About entry opens it; the version line and Update follow the
// updater's pending version; Update reports and starts the forced update; the links and the log
// folder go to the desktop's opener (a stand-in xdg-open first on PATH); every button closes the
// dialog; in silent mode the middle button reads "Logs" and opens the folder. The GUI library
// starts once per process, so the whole story is one test.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include "config/LiveConfig.h"
#include "config/LiveUsageSettings.h"
#include "ext/registry/Registry.h"
#include "gui/AboutFeedback.h"
#include "gui/Gui.h"
#include "gui/tray/DialogDesktop.h"
#include "gui/tray/TrayDesktop.h"
#include "gui/wx/Dialogs.h"
#include "gui/wx/WxAppGui.h"
#include "platform/Platform.h"
#include "support/Folders.h"
#include "support/WssTestSupport.h"

namespace {

gui::AboutWindow* about() {
    return kvlt::findDialog<gui::AboutWindow>();
}

bool aboutShown() {
    return kvlt::onGui([] { return about() && about()->IsShown(); });
}

struct Seen {
    bool shown = false;
    std::string version;
    bool updateShown = true;
    bool closed = false;
};

// Clicks where the control is now until the dialog goes: a click that comes while the window
// manager still places the window is lost. False when the dialog stays.
template <typename Where>
bool clickUntilClosed(Where where) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        kvlt::clickAt(kvlt::onGui(where));
        if (kvlt::eventually([] { return !aboutShown(); }, 3000))
            return true;
    }
    return false;
}

// Shows the dialog, reads it, clicks the control and waits for the dialog to go.
Seen showAndClick(int id) {
    Seen seen;
    kvlt::onGui([] {
        about()->Show();
        about()->Raise();
    });
    seen.shown = kvlt::eventually([] { return kvlt::windowShown("About"); }, 10000);
    kvlt::onGui([&] {
        seen.version = about()->versionText->GetLabel().utf8_string();
        seen.updateShown = about()->updateButton->IsShown();
    });
    seen.closed = clickUntilClosed([id] { return kvlt::controlRect(about(), id); });
    return seen;
}

}  // namespace

TEST(AboutDesktop, VersionUpdateLinksAndLogs) {
    kvlt::TestDesktop desktop;
    ASSERT_FALSE(desktop.server.display().empty()) << "Xvfb did not start";
    // The desktop's opener: records each target on a line.
    const std::string opened = desktop.folders.root / "opened";
    desktop.standIn("xdg-open", "printf '%s\\n' \"$1\" >> " + opened);
    curl_global_init(CURL_GLOBAL_SSL);
    cfg::liveConfig().set("analytics_host", "127.0.0.1:" + std::to_string(kvlt::freePort()));
    cfg::configureUsageReporter(cfg::Main);

    // The updater's stand-ins.
    std::mutex pendingMutex;
    std::string pending;
    std::atomic<int> forced{0};
    gui::updateServices().pendingVersion = [&] {
        std::lock_guard<std::mutex> lock(pendingMutex);
        return pending;
    };
    gui::updateServices().startForceUpdate = [&] { ++forced; };

    auto openbox = kvlt::startOpenbox();
    auto trayer = kvlt::startTrayer();
    ASSERT_TRUE(kvlt::eventually([] { return !kvlt::trayPanel().empty(); }, 20000));

    gui::WxAppGui* tray = nullptr;
    gui::Gui facade(kvlt::sessionTray(tray), nullptr, nullptr);
    ASSERT_NE(tray, nullptr);

    bool fromMenu = false, closedByClose = false;
    Seen plain, withUpdate, site, help, feedback, logsSilent;
    int forcedAfterUpdate = -1;
    std::string openedLinks, openedFolder;
    std::string silentLabel, plainLabel;
    bool hiddenLogsShown = true;
    std::thread script([&] {
        const kvlt::Rect icon = kvlt::settledIcon();
        if (icon.empty() || !kvlt::guiRunning())
            return facade.closeApp();
        // The tray menu's last entry is About.
        if (kvlt::openTrayMenu(icon))
            kvlt::run({"xdotool", "key", "--delay", "150", "Up", "Return"});
        fromMenu = kvlt::eventually([] { return kvlt::windowShown("About"); }, 10000);
        closedByClose =
            clickUntilClosed([] { return kvlt::controlRect(about(), gui::kAboutCloseId); });

        plain = showAndClick(gui::kAboutCloseId);
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            pending = "99.1.0";
        }
        withUpdate = showAndClick(gui::kAboutUpdateId);
        forcedAfterUpdate = forced.load();
        site = showAndClick(gui::kAboutLinkId);
        kvlt::eventually([&] { return !kvlt::readText(opened).empty(); }, 5000);
        help = Seen();
        kvlt::onGui([&] {
            about()->Show();
            help.shown = true;
        });
        kvlt::eventually([] { return kvlt::windowShown("About"); }, 10000);
        help.closed = clickUntilClosed([] {
            const wxRect r = about()->helpLink->GetScreenRect();
            return kvlt::ScreenRect{r.x, r.y, r.width, r.height};
        });
        kvlt::eventually(
            [&] { return kvlt::readText(opened).find("help.tavrin") != std::string::npos; }, 5000);
        openedLinks = kvlt::readText(opened);
        std::filesystem::remove(opened);
        feedback = showAndClick(gui::kAboutFeedbackId);
        plainLabel = kvlt::onGui([] { return about()->feedbackButton->GetLabel().utf8_string(); });
        hiddenLogsShown =
            kvlt::onGui([] { return about()->FindWindow(gui::kAboutLogsId)->IsShown(); });

        // Silent mode: the middle button opens the writable folder.
        kvl::setMachineString("Software\\Tavrin\\Korvel", "SilentMode", "True");
        logsSilent = showAndClick(gui::kAboutFeedbackId);
        kvlt::eventually([&] { return !kvlt::readText(opened).empty(); }, 5000);
        openedFolder = kvlt::readText(opened);
        silentLabel = kvlt::onGui([] {
            auto* silent = new gui::AboutWindow(wxIcon(), wxImage(), true);
            const std::string label = silent->feedbackButton->GetLabel().utf8_string();
            silent->Destroy();
            return label;
        });
        facade.closeApp();
    });
    facade.run(0, nullptr);
    script.join();

    ASSERT_TRUE(tray->ranDesktop());
    EXPECT_TRUE(fromMenu) << "the tray menu's About entry opens the dialog";
    EXPECT_TRUE(closedByClose);
    EXPECT_TRUE(plain.shown);
    // The release without the build number.
    EXPECT_EQ(plain.version, "Version 3.17.8");
    EXPECT_FALSE(plain.updateShown);
    EXPECT_TRUE(plain.closed) << "Close closes";
    EXPECT_EQ(withUpdate.version, "Version 3.17.8 (Available 99.1.0)");
    EXPECT_TRUE(withUpdate.updateShown);
    EXPECT_TRUE(withUpdate.closed) << "Update closes";
    EXPECT_EQ(forcedAfterUpdate, 1);
    EXPECT_TRUE(site.closed) << "the site link closes";
    EXPECT_TRUE(help.closed) << "the Help link closes";
    EXPECT_EQ(openedLinks, "https://www.tavrin.example/\nhttps://help.tavrin.example/\n");
    EXPECT_TRUE(feedback.closed) << "Send Feedback closes";
    EXPECT_EQ(plainLabel, "&Send Feedback");
    EXPECT_FALSE(hiddenLogsShown);
    EXPECT_TRUE(logsSilent.closed) << "Logs closes";
    EXPECT_EQ(openedFolder, platform::writableDir() + "\n");
    EXPECT_EQ(silentLabel, "Logs");
}
