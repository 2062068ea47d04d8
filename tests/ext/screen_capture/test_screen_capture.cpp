// Root-window capture compared pixel by pixel with what xwd reads of the same screen.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ext/linux/x11/ScreenCaptureX11.h"
#include "ext/linux/x11/X11Connection.h"
#include "support/Command.h"
#include "support/PeerProcess.h"
#include "support/Poll.h"
#include "support/XvfbServer.h"

using kvlt::Peer;

namespace {

// The root as R,G,B,A bytes, through xwd and convert.
std::string xwdRoot() {
    return kvlt::commandOutput("xwd -root -silent | convert xwd:- rgba:-");
}

// Counts the pixels of the capture (B,G,R,X) that differ from the xwd image's area at (x, y).
int differingPixels(const ext::x11::ScreenCapture& capture, const std::string& rgba,
                    int screenWidth, int x, int y) {
    int differing = 0;
    for (int row = 0; row < capture.height(); ++row) {
        for (int column = 0; column < capture.width(); ++column) {
            const std::uint8_t* ours = capture.pixels() + (row * capture.width() + column) * 4;
            const std::size_t at =
                (static_cast<std::size_t>(y + row) * screenWidth + x + column) * 4;
            const auto theirs = reinterpret_cast<const std::uint8_t*>(rgba.data() + at);
            differing += ours[0] != theirs[2] || ours[1] != theirs[1] || ours[2] != theirs[0];
        }
    }
    return differing;
}

TEST(ScreenCapture, EqualsXwdPixelForPixel) {
    kvlt::XvfbServer xvfb("1024x768x24");
    ASSERT_FALSE(xvfb.display().empty());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    Peer xterm({"xterm", "-bg", "navy", "-fg", "yellow", "-geometry", "50x10+20+30", "-e", "sh",
                "-c", "echo captured; exec sleep 600"});
    Peer clock({"xclock", "-bg", "orange", "-geometry", "200x200+500+300"});
    ASSERT_TRUE(kvlt::eventually([] {
        return !kvlt::commandOutput("xdotool search --onlyvisible --class XTerm").empty() &&
               !kvlt::commandOutput("xdotool search --onlyvisible --class XClock").empty();
    }));
    // Both have drawn once their pixels stop changing between two xwd reads.
    std::string rgba;
    ASSERT_TRUE(kvlt::eventually([&] {
        const std::string before = xwdRoot();
        rgba = xwdRoot();
        return rgba.size() == 1024u * 768 * 4 && rgba == before;
    }));

    ext::x11::X11Connection x;
    ASSERT_TRUE(x.isOpen());
    ext::x11::ScreenCapture capture(x);
    ASSERT_TRUE(capture.resize(1024, 768));
    EXPECT_TRUE(capture.sharedMemory());
    ASSERT_TRUE(capture.grab(0, 0));
    EXPECT_EQ(differingPixels(capture, rgba, 1024, 0, 0), 0);

    // An area: the xclock's window and some of the background around it.
    ASSERT_TRUE(capture.resize(300, 250));
    ASSERT_TRUE(capture.grab(450, 280));
    EXPECT_EQ(differingPixels(capture, rgba, 1024, 450, 280), 0);

    // Reaching out of the screen fails and keeps the pixels; nothing ends the process.
    EXPECT_FALSE(capture.grab(900, 700));
    EXPECT_EQ(differingPixels(capture, rgba, 1024, 450, 280), 0);
    EXPECT_FALSE(capture.resize(0, 10));
    EXPECT_FALSE(capture.grab(0, 0));

    xvfb.kill();
    ASSERT_TRUE(capture.resize(10, 10) || x.lost());
    EXPECT_FALSE(capture.grab(0, 0));
}

}  // namespace
