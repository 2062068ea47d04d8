// The tray application on a real X server: Xvfb with the trayer tray host. The icon docks in the
// host, shows the away picture in its lower right quarter with the tooltip naming the presence,
// its right-click menu sends the chosen entry to its owner, one left click runs the flagged
// entry, and closeApp from another thread while the menu is open ends the GUI loop. The GUI
// library starts once per process, so the whole story is one test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gui/Gui.h"
#include "gui/tray/TestDesktop.h"
#include "gui/tray/TrayDesktop.h"
#include "gui/wx/WxAppGui.h"
#include "support/Folders.h"

namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<std::uint64_t> clicks;
    void add(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        clicks.push_back(id);
    }
    std::vector<std::uint64_t> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return clicks;
    }
};

}  // namespace

TEST(TrayDesktop, IconDocksShowsPresenceAndSendsMenuChoicesToTheirOwners) {
    kvlt::TestDesktop desktop;
    ASSERT_FALSE(desktop.server.display().empty()) << "Xvfb did not start";
    auto trayer = kvlt::startTrayer();
    ASSERT_TRUE(kvlt::eventually([] { return !kvlt::trayPanel().empty(); }, 20000));

    gui::WxAppGui* tray = nullptr;
    gui::Gui facade(kvlt::sessionTray(tray), nullptr, nullptr);
    ASSERT_NE(tray, nullptr) << "the display opens: the tray application is made";

    Recorder chosen;   // "a_recorder": its one entry is the first of the menu
    Recorder flagged;  // "z_flagged": its entry is the one a left click runs
    facade.setMenuItems(
        "a_recorder", [&chosen](std::uint64_t id) { chosen.add(id); },
        [](gui::MenuItems& items) { items.addEntry("Choose me"); });
    facade.setMenuItems(
        "z_flagged", [&flagged](std::uint64_t id) { flagged.add(id); },
        [](gui::MenuItems& items) {
            items.addEntry("Plain");
            items.addEntry("Show me", true);
        });

    kvlt::Rect icon;
    kvlt::Colour quarter;
    std::string tooltip;
    int popupsBefore = -1, popupsOpen = -1;
    std::thread script([&] {
        icon = kvlt::settledIcon();
        facade.setPresence("away");
        kvlt::eventually([&] { return tray->tooltip() == "Tavrin Selvard - away"; }, 10000);
        tooltip = tray->tooltip();
        const std::string shot = desktop.folders.root / "shot.png";
        const int qx = icon.x + icon.width * 3 / 4, qy = icon.y + icon.height * 3 / 4;
        kvlt::eventually(
            [&] { return kvlt::near(quarter = kvlt::screenPixel(shot, qx, qy), 255, 176, 0); },
            10000);

        const std::string cx = std::to_string(icon.x + icon.width / 2);
        const std::string cy = std::to_string(icon.y + icon.height / 2);
        popupsBefore = kvlt::mappedTopLevels();
        if (kvlt::openTrayMenu(icon)) {
            kvlt::chooseFirstEntry();
            kvlt::eventually([&] { return !chosen.get().empty(); }, 10000);
        }

        kvlt::run({"xdotool", "mousemove", cx, cy, "click", "1"});
        kvlt::eventually([&] { return !flagged.get().empty(); }, 10000);

        // The menu open again, closeApp from this thread ends the loop.
        kvlt::openTrayMenu(icon);
        popupsOpen = kvlt::mappedTopLevels();
        facade.closeApp();
    });
    facade.run(0, nullptr);
    script.join();

    EXPECT_TRUE(tray->ranDesktop());
    EXPECT_FALSE(icon.empty()) << "the icon docks in the tray host";
    EXPECT_EQ(tooltip, "Tavrin Selvard - away");
    EXPECT_TRUE(kvlt::near(quarter, 255, 176, 0))
        << "lower right quarter " << quarter.r << "," << quarter.g << "," << quarter.b;
    EXPECT_GT(popupsOpen, popupsBefore) << "the right click opens the menu";
    EXPECT_EQ(chosen.get(), (std::vector<std::uint64_t>{1}));
    // a_recorder 1, separator 2, z_flagged 3 and 4: the flagged entry is 4.
    EXPECT_EQ(flagged.get(), (std::vector<std::uint64_t>{4}));
    EXPECT_TRUE(facade.isClosed());
}
