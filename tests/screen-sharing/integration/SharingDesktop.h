#pragma once

// The desktop of the screen-sharing tests: a private Xvfb of 1920x1080 split into two xrandr
// monitors of 960x1080 ("left", the primary, and "right"), openbox, and an xterm titled "notes"
// as the one application window.

#include <stdlib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "screen-sharing/relay/RelayStandin.h"
#include "support/Command.h"
#include "support/Poll.h"
#include "support/XvfbServer.h"
#include "workers/screen_control/ControlDesktop.h"

namespace sst {

class SharingDesktop : public ::testing::Environment {
  public:
    void SetUp() override {
        // The environment changes only here, before any test starts a thread that reads it:
        // setenv beside a running thread's getenv (the logger's time zone) reads freed memory.
        relayt::isolateSettings();
        xvfb = std::make_unique<kvlt::XvfbServer>("1920x1080x24");
        ASSERT_FALSE(xvfb->display().empty());
        ::setenv("DISPLAY", xvfb->display().c_str(), 1);
        ASSERT_EQ(kvlt::run({"xrandr", "--setmonitor", "*left", "960/254x1080/286+0+0", "screen"}),
                  0);
        ASSERT_EQ(kvlt::run({"xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "none"}),
                  0);
        ASSERT_EQ(kvlt::run({"xsetroot", "-solid", "#2060a0"}), 0);
        openbox = std::make_unique<kvlt::OutputPeer>(kvlt::Strings{"openbox"});
        ASSERT_TRUE(kvlt::eventually([] { return kvlt::run({"wmctrl", "-m"}) == 0; }));
        xterm = std::make_unique<kvlt::OutputPeer>(
            kvlt::Strings{"xterm", "-T", "notes", "-geometry", "60x20+1100+100"});
        // Shown, not only made: the window manager focuses a window when it maps it, and a late
        // map would take the focus from the window a test brought to the front.
        ASSERT_TRUE(kvlt::eventually([] {
            return !kvlt::trim(kvlt::commandOutput(
                                   "xdotool search --onlyvisible --name '^notes$' 2>/dev/null"))
                        .empty();
        }));
    }
    void TearDown() override {
        xterm.reset();
        openbox.reset();
        xvfb.reset();
    }
    std::unique_ptr<kvlt::XvfbServer> xvfb;
    std::unique_ptr<kvlt::OutputPeer> openbox;
    std::unique_ptr<kvlt::OutputPeer> xterm;
};

}  // namespace sst
