// Display records from XRandR on a private Xvfb whose monitors are set with xrandr.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "ext/Exception.h"
#include "ext/display/DisplayInfo.h"
#include "ext/linux/x11/X11Desktop.h"
#include "platform/Platform.h"
#include "support/XvfbServer.h"

namespace {

TEST(Displays, TwoMonitorsGiveTwoRecords) {
    kvlt::XvfbServer xvfb("1280x1024x24");
    ASSERT_FALSE(xvfb.display().empty());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    // The first monitor takes the screen's output, so no automatic monitor is left beside them.
    ASSERT_EQ(kvlt::run({"xrandr", "--setmonitor", "left", "500/130x1024/270+0+0", "screen"}), 0);
    ASSERT_EQ(kvlt::run({"xrandr", "--setmonitor", "right", "780/200x600/160+500+100", "none"}), 0);

    ext::setDisplaySource(nullptr);
    int count = 10;
    ExtDisplayInfo infos[10];
    EXPECT_EQ(ext_displayinfo(infos, &count), -5) << "no source installed";

    ext::x11::installDisplaySource();
    const nlohmann::json displays = platform::displays();
    ASSERT_EQ(displays.size(), 2u) << displays.dump();
    EXPECT_EQ(displays[0], nlohmann::json({{"id", 0},
                                           {"x", 0},
                                           {"y", 0},
                                           {"width", 500},
                                           {"height", 1024},
                                           {"name", "Display 0"},
                                           {"desc", "left"},
                                           {"primary", false}}));
    EXPECT_EQ(displays[1], nlohmann::json({{"id", 1},
                                           {"x", 500},
                                           {"y", 100},
                                           {"width", 780},
                                           {"height", 600},
                                           {"name", "Display 1"},
                                           {"desc", "right"},
                                           {"primary", false}}));

    count = 1;
    EXPECT_EQ(ext_displayinfo(infos, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(infos[0].desc, "left");

    count = 0;
    EXPECT_EQ(ext_displayinfo(infos, &count), -1);
    EXPECT_EQ(ext_displayinfo(nullptr, &count), -1);
    EXPECT_EQ(ext_displayinfo(infos, nullptr), -1);
}

TEST(Displays, NoDisplayOrAServerThatWentAwayFails) {
    ext::x11::installDisplaySource();
    kvlt::XvfbServer xvfb;
    ASSERT_FALSE(xvfb.display().empty());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    EXPECT_EQ(platform::displays().size(), 1u);

    xvfb.kill();
    ExtDisplayInfo infos[10];
    int count = 10;
    EXPECT_EQ(ext_displayinfo(infos, &count), -10);

    ::unsetenv("DISPLAY");
    try {
        platform::displays();
        ADD_FAILURE() << "no exception";
    } catch (const ext::Exception& e) {
        EXPECT_STREQ(e.what(), "ext_displayinfo() returned -10");
    }
}

}  // namespace
