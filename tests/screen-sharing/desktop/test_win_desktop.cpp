// Desktop targets on a private X server: what the first hand-over holds, the frame copy against
// xwd, typed text found where the terminal is, a window's own pixels under another window, the red
// frame on the screen, click ripples, and targets that cannot be or are lost.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ext/Clock.h"
#include "integrations/screen-sharing/ext-vnc/desktop/WinDesktop.h"
#include "support/Command.h"
#include "support/PeerProcess.h"
#include "support/Poll.h"
#include "support/XvfbServer.h"

using kvlt::Peer;

namespace {

std::vector<ss::VncRect> rectsOf(const ss::Region* region) {
    std::vector<ss::VncRect> rects(ss::regionRectCount(region));
    ss::regionRects(region, rects.data(), rects.size());
    return rects;
}

// The changed rectangles handed over once any are (empty after the time-out).
std::vector<ss::VncRect> nextChanges(ss::WinDesktop& desktop) {
    std::vector<ss::VncRect> rects;
    kvlt::eventually(
        [&] {
            ss::Region* region = desktop.grabupdates();
            rects = rectsOf(region);
            ss::regionFree(region);
            return !rects.empty();
        },
        10000);
    return rects;
}

// The upper-left corner of a window's inside (within its border) on the root, and its size.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};
Geometry geometryOf(const std::string& window) {
    const std::string info = kvlt::commandOutput("xwininfo -id " + window);
    auto field = [&](const char* name) {
        const auto at = info.find(name);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(name));
    };
    const int border = field("Border width:");
    return {field("Absolute upper-left X:") + border, field("Absolute upper-left Y:") + border,
            field("Width:"), field("Height:")};
}

// The screen as xwd reads it: R,G,B,A rows of the whole root.
struct Screen {
    explicit Screen(int width)
        : width(width), rgba(kvlt::commandOutput("xwd -root -silent | convert xwd:- rgba:-")) {}
    bool red(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        return i + 3 < rgba.size() && static_cast<std::uint8_t>(rgba[i]) == 255 &&
               rgba[i + 1] == 0 && rgba[i + 2] == 0;
    }
    int width;
    std::string rgba;
};

// Pixels of the frame copy that are pure red (B,G,R,X 0,0,255).
int redPixels(ss::WinDesktop& desktop) {
    std::lock_guard<std::mutex> lock(desktop.mutex());
    const std::vector<std::uint8_t>& p = desktop.frame().pixels;
    int red = 0;
    for (std::size_t i = 0; i + 3 < p.size(); i += 4)
        red += p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 255;
    return red;
}

std::vector<std::uint8_t> framePixels(ss::WinDesktop& desktop) {
    std::lock_guard<std::mutex> lock(desktop.mutex());
    return desktop.frame().pixels;
}

TEST(WinDesktop, DisplayTargetCapturesAndHandsOverChanges) {
    kvlt::XvfbServer xvfb("1024x768x24");
    ASSERT_FALSE(xvfb.display().empty());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);

    for (const char* bad : {"display:", "display", "window:1", ":0", ""})
        EXPECT_EQ(ss::WinDesktop::create(bad, false), nullptr) << bad;

    Peer xterm({"xterm", "-bg", "navy", "-fg", "yellow", "-geometry", "50x10+20+30", "-e", "sh",
                "-c", "exec cat"});
    ASSERT_TRUE(kvlt::eventually(
        [] { return !kvlt::commandOutput("xdotool search --onlyvisible --class XTerm").empty(); }));
    kvl::sleepMs(500);  // the terminal's first drawing

    ss::WinDesktopRef desktop(ss::WinDesktop::create("display:0", false));
    ASSERT_TRUE(desktop);
    const std::vector<ss::VncRect> first = nextChanges(*desktop.get());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].x, 0);
    EXPECT_EQ(first[0].y, 0);
    EXPECT_EQ(first[0].width, 1024);
    EXPECT_EQ(first[0].height, 768);

    // Once a capture went into the frame copy, it is what xwd reads (B,G,R,X against R,G,B,A)
    // outside the cursor's box, and the cursor is drawn inside it.
    ASSERT_EQ(kvlt::run({"xdotool", "mousemove", "600", "500"}), 0);
    const std::string rgba = kvlt::commandOutput("xwd -root -silent | convert xwd:- rgba:-");
    ASSERT_EQ(rgba.size(), 1024u * 768 * 4);
    int outside = -1, inside = -1;
    kvlt::eventually(
        [&] {
            std::lock_guard<std::mutex> lock(desktop->mutex());
            const ss::Framebuffer& frame = desktop->frame();
            if (frame.width != 1024 || frame.height != 768)
                return false;
            outside = inside = 0;
            for (std::size_t i = 0; i < rgba.size(); i += 4) {
                const int x = static_cast<int>(i / 4 % 1024), y = static_cast<int>(i / 4 / 1024);
                const bool differs =
                    frame.pixels[i] != static_cast<std::uint8_t>(rgba[i + 2]) ||
                    frame.pixels[i + 1] != static_cast<std::uint8_t>(rgba[i + 1]) ||
                    frame.pixels[i + 2] != static_cast<std::uint8_t>(rgba[i]);
                const bool inBox = x >= 600 - 32 && x < 600 + 32 && y >= 500 - 32 && y < 500 + 32;
                (inBox ? inside : outside) += differs;
            }
            return outside == 0 && inside > 0;
        },
        5000);
    EXPECT_EQ(outside, 0);
    EXPECT_GT(inside, 0);

    // Typed text changes pixels inside the terminal only. Without a window manager the focus
    // follows the pointer, which moves there first and whose move is handed over before typing;
    // xdotool types through XTest, as xterm ignores sent events.
    ASSERT_EQ(kvlt::run({"xdotool", "mousemove", "100", "60"}), 0);
    kvlt::eventually(
        [&] {
            kvl::sleepMs(350);
            ss::Region* region = desktop->grabupdates();
            const bool settled = ss::regionIsEmpty(region);
            ss::regionFree(region);
            return settled;
        },
        10000);
    ASSERT_EQ(kvlt::run({"xdotool", "type", "hello"}), 0);
    const std::vector<ss::VncRect> typed = nextChanges(*desktop.get());
    ASSERT_FALSE(typed.empty());
    const std::string window =
        kvlt::commandOutput("xdotool search --onlyvisible --class XTerm | head -1");
    const std::string geometry = kvlt::commandOutput("xdotool getwindowgeometry --shell " + window);
    int width = 0, height = 0;
    std::sscanf(geometry.c_str() + geometry.find("WIDTH="), "WIDTH=%d", &width);
    std::sscanf(geometry.c_str() + geometry.find("HEIGHT="), "HEIGHT=%d", &height);
    ASSERT_GT(width, 0);
    for (const ss::VncRect& r : typed) {
        // The terminal's border lies around its window.
        EXPECT_GE(r.x, 20 - 2);
        EXPECT_GE(r.y, 30 - 2);
        EXPECT_LE(r.x + r.width, 20 + width + 2) << geometry;
        EXPECT_LE(r.y + r.height, 30 + height + 2 + 16) << geometry;  // whole 16-row bands
    }

    // A display that is not there, and a window id that is no window, are lost at once.
    ss::WinDesktopRef missing(ss::WinDesktop::create("display:5", false));
    ss::WinDesktopRef noWindow(ss::WinDesktop::create("track:12345", false));
    ASSERT_TRUE(missing && noWindow);
    EXPECT_TRUE(kvlt::eventually([&] { return missing->targetLost() && noWindow->targetLost(); }));
    ss::WinDesktopRef copy = missing;
    copy = noWindow;
}

TEST(WinDesktop, WindowTargetFrameRipplesAndLoss) {
    kvlt::XvfbServer xvfb("1024x768x24");
    ASSERT_FALSE(xvfb.display().empty());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    Peer xterm({"xterm", "-bg", "navy", "-fg", "yellow", "-geometry", "40x12+200+150", "-e", "sh",
                "-c", "exec cat"});
    std::string window;
    ASSERT_TRUE(kvlt::eventually([&] {
        window = kvlt::commandOutput("xdotool search --onlyvisible --class XTerm | head -1");
        while (!window.empty() && window.back() == '\n')
            window.pop_back();
        return !window.empty();
    }));
    kvl::sleepMs(500);
    const Geometry g = geometryOf(window);
    ASSERT_GT(g.width, 100) << window;
    ASSERT_EQ(kvlt::run({"xdotool", "mousemove", "1000", "740"}), 0);

    ss::WinDesktopRef desktop(ss::WinDesktop::create(("track:" + window).c_str(), false));
    ASSERT_TRUE(desktop);
    const std::vector<ss::VncRect> first = nextChanges(*desktop.get());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].width, g.width);
    EXPECT_EQ(first[0].height, g.height);

    // The frame lies just outside the window on the screen, and not in the window's picture.
    Screen framed(1024);
    EXPECT_TRUE(framed.red(g.x - 1, g.y + g.height / 2));
    EXPECT_TRUE(framed.red(g.x + g.width, g.y + g.height / 2));
    EXPECT_TRUE(framed.red(g.x + g.width / 2, g.y - 1));
    EXPECT_FALSE(framed.red(g.x + g.width / 2, g.y + g.height / 2));
    kvl::sleepMs(400);
    const std::vector<std::uint8_t> alone = framePixels(*desktop.get());
    EXPECT_EQ(redPixels(*desktop.get()), 0);

    // Half covered by a clock, the window's picture is still its own.
    Peer xclock({"xclock", "-update", "1", "-geometry",
                 std::to_string(g.width / 2) + "x" + std::to_string(g.height) + "+" +
                     std::to_string(g.x + g.width / 2) + "+" + std::to_string(g.y)});
    ASSERT_TRUE(kvlt::eventually([] {
        return !kvlt::commandOutput("xdotool search --onlyvisible --class XClock").empty();
    }));
    kvl::sleepMs(1500);
    Screen covered(1024);
    const std::size_t centre =
        (static_cast<std::size_t>(g.y + g.height / 2) * 1024 + g.x + g.width * 3 / 4) * 4;
    const std::size_t inFrame =
        (static_cast<std::size_t>(g.height / 2) * g.width + g.width * 3 / 4) * 4;
    ASSERT_LT(centre + 2, covered.rgba.size());
    EXPECT_FALSE(static_cast<std::uint8_t>(covered.rgba[centre]) == alone[inFrame + 2] &&
                 static_cast<std::uint8_t>(covered.rgba[centre + 2]) == alone[inFrame])
        << "the clock does not cover the terminal on the screen";
    EXPECT_TRUE(framePixels(*desktop.get()) == alone);

    // A click shows as a growing and fading red ring, gone after a second and a half.
    ASSERT_EQ(kvlt::run({"xdotool", "mousemove", std::to_string(g.x + g.width / 4),
                         std::to_string(g.y + g.height / 2), "click", "1"}),
              0);
    EXPECT_TRUE(kvlt::eventually([&] { return redPixels(*desktop.get()) > 0; }, 1500));
    kvl::sleepMs(1500);
    EXPECT_TRUE(kvlt::eventually([&] { return redPixels(*desktop.get()) == 0; }, 2000));

    // The window gone, the target is lost and the frame leaves the screen.
    kvlt::stop(xterm.pid);
    xterm.pid = -1;
    EXPECT_TRUE(kvlt::eventually([&] { return desktop->targetLost(); }, 5000));
    EXPECT_TRUE(
        kvlt::eventually([&] { return !Screen(1024).red(g.x - 1, g.y + g.height / 2); }, 5000));
}

TEST(WinDesktop, AFullScreenVideoIsHandedOverAboutOnceASecond) {
    kvlt::XvfbServer xvfb("640x480x24");
    ASSERT_FALSE(xvfb.display().empty());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    Peer mpv({"mpv", "--no-config", "--really-quiet", "--vo=x11", "--no-audio", "--no-border",
              "--geometry=640x480+0+0", "--loop=inf",
              // testsrc2 with its colours turning: every pixel changes from frame to frame.
              "av://lavfi:testsrc2=size=640x480:rate=25,hue=H=2*PI*t"});
    ASSERT_TRUE(kvlt::eventually(
        [] { return !kvlt::commandOutput("xdotool search --onlyvisible --class mpv").empty(); }));
    kvl::sleepMs(500);
    ss::WinDesktopRef desktop(ss::WinDesktop::create("display:0", false));
    ASSERT_TRUE(desktop);
    ASSERT_EQ(nextChanges(*desktop.get()).size(), 1u);

    // Asked every 50 ms for four seconds: the hand-overs after the first come about a second
    // apart, each with most of the picture.
    std::vector<std::int64_t> handedAt;
    std::vector<double> shares;
    const kvl::TimePoint start = kvl::steadyNowNs();
    while (kvl::elapsedMs(start) < 4000) {
        kvl::sleepMs(50);
        ss::Region* region = desktop->grabupdates();
        double area = 0;
        for (const ss::VncRect& r : rectsOf(region))
            area += static_cast<double>(r.width) * r.height;
        ss::regionFree(region);
        if (area > 0) {
            handedAt.push_back(kvl::elapsedMs(start));
            shares.push_back(area / (640.0 * 480));
        }
    }
    std::string seen;
    for (std::size_t i = 0; i < handedAt.size(); ++i)
        seen += std::to_string(handedAt[i]) + " ms " + std::to_string(shares[i]) + "; ";
    ASSERT_GE(handedAt.size(), 2u) << seen;
    for (std::size_t i = 1; i < handedAt.size(); ++i)
        EXPECT_GE(handedAt[i] - handedAt[i - 1], 700) << seen;
    for (double share : shares)
        EXPECT_GT(share, 0.9) << seen;
}

}  // namespace
