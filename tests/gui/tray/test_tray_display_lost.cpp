// The X server of the tray application goes away: the GUI loop ends in order (run returns) and
// the process goes on, instead of the toolkit ending it.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gui/Gui.h"
#include "gui/tray/TestDesktop.h"
#include "gui/tray/TrayDesktop.h"
#include "gui/wx/WxAppGui.h"
#include "support/Folders.h"

TEST(TrayDisplayLost, KillingTheXServerEndsTheLoopWithinFiveSeconds) {
    kvlt::TestDesktop desktop("800x600x24");
    ASSERT_FALSE(desktop.server.display().empty()) << "Xvfb did not start";
    auto trayer = kvlt::startTrayer();
    ASSERT_TRUE(kvlt::eventually([] { return !kvlt::trayPanel().empty(); }, 20000));

    gui::WxAppGui* tray = nullptr;
    gui::Gui facade(
        [&tray](gui::AppCallbacks callbacks) {
            auto made = std::make_unique<gui::WxAppGui>(std::move(callbacks));
            tray = made.get();
            return made;
        },
        nullptr, nullptr);
    std::chrono::steady_clock::time_point killed;
    bool docked = false;
    std::thread script([&] {
        docked = !kvlt::settledIcon().empty();
        // The server alone: the tray host goes down with it.
        killed = std::chrono::steady_clock::now();
        desktop.server.kill();
    });
    facade.run(0, nullptr);
    const auto ended = std::chrono::steady_clock::now();
    script.join();

    EXPECT_TRUE(docked);
    EXPECT_TRUE(tray->displayLost());
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - killed).count(), 5000);
    // Posting and closing still work on the facade of a lost display.
    facade.setPresence("away");
    facade.closeApp();
    EXPECT_TRUE(facade.isClosed());
}
