// The kind of the desktop session: a Wayland one (named by XDG_SESSION_TYPE or WAYLAND_DISPLAY)
// refuses the X11 desktop facilities even with an X server at hand (XWayland's, here a private
// Xvfb), and the log says why once. Every case runs in a process of its own (the log line is the
// process's).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "ext/display/DesktopSession.h"
#include "ext/display/DisplayInfo.h"
#include "ext/hotkey/Hotkey.h"
#include "ext/linux/x11/X11Desktop.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"
#include "support/XvfbServer.h"

namespace {

// Sets a variable, or unsets it for null.
void setVariable(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

TEST(DesktopSession, AWaylandSessionIsNamedByEitherVariable) {
    const struct {
        const char* type;
        const char* wayland;
        bool x11;
    } cases[] = {
        {nullptr, nullptr, true},      {"x11", nullptr, true},
        {"tty", nullptr, true},        {"", "", true},
        {"wayland", nullptr, false},   {"Wayland", nullptr, false},
        {nullptr, "wayland-0", false}, {"x11", "wayland-1", false},
    };
    for (const auto& c : cases) {
        setVariable("XDG_SESSION_TYPE", c.type);
        setVariable("WAYLAND_DISPLAY", c.wayland);
        const std::string reason = ext::non_x11_session_reason();
        EXPECT_EQ(reason.empty(), c.x11) << (c.type ? c.type : "(unset)") << " "
                                         << (c.wayland ? c.wayland : "(unset)") << ": " << reason;
        if (!c.x11) {
            EXPECT_NE(reason.find("need an X11 session"), std::string::npos) << reason;
        }
    }
}

TEST(DesktopSession, OnAWaylandSessionDisplaysAndHotkeysAreRefusedAndTheLogSaysWhyOnce) {
    kvlt::CoutCapture capture;
    kvl::setLogLevel(0);
    kvlt::XvfbServer xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ext::x11::installDisplaySource();

    // The same X server serves an X11 session.
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    ExtDisplayInfo infos[4];
    int count = 4;
    EXPECT_EQ(ext_displayinfo(infos, &count), 0);
    EXPECT_TRUE(ext::x11_desktop_session());

    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    count = 4;
    EXPECT_EQ(ext_displayinfo(infos, &count), -10);
    const std::int32_t f11[] = {0xFFC8, 0};
    EXPECT_EQ(ext_sethotkey(f11, nullptr, nullptr), -1);
    EXPECT_EQ(ext_hotkeyactions().size(), 0u);
    EXPECT_FALSE(ext::x11_desktop_session());

    const std::string log = capture.text();
    const std::string reason = ext::non_x11_session_reason();
    const std::size_t first = log.find(reason);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(reason, first + 1), std::string::npos) << "said more than once:\n" << log;
}

}  // namespace
