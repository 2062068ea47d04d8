// Desktop targets on a private X server: what the first hand-over holds, the frame copy against
// xwd, typed text found where the terminal is, and targets that cannot be or are lost.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "integrations/screen-sharing/ext-vnc/desktop/WinDesktop.h"
#include "support/Command.h"
#include "support/Poll.h"
#include "support/XvfbServer.h"

namespace {

struct Peer {
    explicit Peer(const std::vector<std::string>& args) : pid(kvlt::spawn(args)) {}
    ~Peer() { kvlt::stop(pid); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    pid_t pid = -1;
};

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

}  // namespace
