// The displays and windows offered for sharing, compared with what xrandr set and what wmctrl
// lists, on private X servers.

// gtest comes before Xlib, whose macros (None, Bool) clash with its names.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ext/Clock.h"
#include "integrations/screen-sharing/utils/WinDesktopConfiguration.h"
#include "logging/Strings.h"
#include "support/Command.h"
#include "support/PeerProcess.h"
#include "support/Poll.h"
#include "support/XvfbServer.h"

using kvlt::Peer;

namespace {

// A configuration that counts its window enumerations and stamps the end of the last one.
class CountingConfiguration : public kvl::WinDesktopConfiguration {
  public:
    std::vector<kvl::WindowSource> getWindows(
        const std::vector<kvl::DisplaySource>& displays) override {
        ++enumerations;
        std::vector<kvl::WindowSource> found = WinDesktopConfiguration::getWindows(displays);
        kvl::stampNow(enumerated);
        return found;
    }
    std::atomic<int> enumerations{0};
    kvl::TimePoint enumerated = 0;
};

std::uint64_t atomOf(const char* name) {
    Display* display = XOpenDisplay(nullptr);
    const std::uint64_t atom = display ? XInternAtom(display, name, False) : 0;
    if (display)
        XCloseDisplay(display);
    return atom;
}

TEST(SourceNames, CutAtACharacterBoundaryAndAlwaysValid) {
    const std::string euro = "\xE2\x82\xAC";  // 3 bytes
    std::string euros;
    for (int i = 0; i < 67; ++i)
        euros += euro;  // 201 bytes; 127 = 42 characters + 1 byte
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"short", "short"},
        {std::string(200, 'a'), std::string(127, 'a')},
        {euros, euros.substr(0, 126)},
        {std::string(126, 'a') + "\xC3\xA9", std::string(126, 'a')},
        {std::string(125, 'a') + "\xC3\xA9", std::string(125, 'a') + "\xC3\xA9"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const Case& c : cases) {
        kvl::SourceInfo info;
        kvl::setSourceName(info, c.text);
        EXPECT_EQ(std::string(info.name), c.expected) << c.text.size();
        EXPECT_TRUE(kvl::isValidUtf8(info.name));
    }
    const std::vector<kvl::SourceInfo> infos = kvl::toSourceInfo(
        std::vector<kvl::DisplaySource>{{7, "a", 1, 2, 3, 4, 1.0f}, {9, "b", 5, 6, 7, 8, 1.0f}});
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].primary, 1);
    EXPECT_EQ(infos[1].primary, 0);
    EXPECT_EQ(infos[1].id, 9u);
    EXPECT_EQ(infos[1].x, 5);
    EXPECT_EQ(infos[1].height, 8);
}

TEST(DesktopDisplays, MonitorsPrimaryFirstAndModeChangesAtOnce) {
    kvlt::XvfbServer xvfb("1920x1080x24");
    ASSERT_FALSE(xvfb.display().empty());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);

    kvl::WinDesktopConfiguration config;
    std::vector<kvl::SourceInfo> displays = config.displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].id, atomOf("screen"));
    EXPECT_EQ(displays[0].width, 1920);
    EXPECT_EQ(displays[0].height, 1080);

    // A mode only lives while it is bound to an output.
    ASSERT_EQ(kvlt::run({"xrandr", "--newmode", "1600x900", "118.25", "1600", "1696", "1856",
                         "2112", "900", "903", "908", "934", "-hsync", "+vsync"}),
              0);
    ASSERT_EQ(kvlt::run({"xrandr", "--addmode", "screen", "1600x900"}), 0);
    ASSERT_EQ(kvlt::run({"xrandr", "--output", "screen", "--mode", "1600x900"}), 0);
    displays = config.displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].width, 1600);
    EXPECT_EQ(displays[0].height, 900);

    ASSERT_EQ(kvlt::run({"xrandr", "--setmonitor", "left", "500/130x900/270+0+0", "screen"}), 0);
    ASSERT_EQ(kvlt::run({"xrandr", "--setmonitor", "*right", "780/200x600/160+500+100", "none"}),
              0);
    displays = config.displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_STREQ(displays[0].name, "right");
    EXPECT_EQ(displays[0].id, atomOf("right"));
    EXPECT_EQ(displays[0].primary, 1);
    EXPECT_EQ(displays[0].x, 500);
    EXPECT_EQ(displays[0].y, 100);
    EXPECT_EQ(displays[0].width, 780);
    EXPECT_EQ(displays[0].height, 600);
    EXPECT_STREQ(displays[1].name, "left");
    EXPECT_EQ(displays[1].id, atomOf("left"));
    EXPECT_EQ(displays[1].primary, 0);
    EXPECT_EQ(displays[1].width, 500);
    EXPECT_EQ(displays[1].height, 900);

    // The server goes away: empty lists, no crash. Its display number is free for the next server
    // that another test starts, so the connection made again looks where no server can be.
    ::setenv("DISPLAY", ":65535", 1);
    xvfb.kill();
    EXPECT_TRUE(config.displays().empty());
    EXPECT_TRUE(config.windows().empty());
}

// A window of this test process with the given properties; pid 0 leaves _NET_WM_PID unset.
Window makeWindow(Display* display, const std::string& title, long pid, const char* type) {
    const Window w =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 50, 50, 120, 80, 0, 0, 0);
    if (!title.empty())
        XChangeProperty(display, w, XInternAtom(display, "_NET_WM_NAME", False),
                        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
    if (pid)
        XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    if (type) {
        const Atom atom = XInternAtom(display, type, False);
        XChangeProperty(display, w, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&atom), 1);
    }
    XMapWindow(display, w);
    XFlush(display);
    return w;
}

// wmctrl -l: window id to title.
std::map<std::uint64_t, std::string> wmctrlWindows() {
    std::map<std::uint64_t, std::string> windows;
    std::istringstream lines(kvlt::commandOutput("LC_ALL=C.UTF-8 wmctrl -l 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, desktop, host;
        fields >> id >> desktop >> host;
        std::string title;
        std::getline(fields, title);
        if (!title.empty() && title[0] == ' ')
            title.erase(0, 1);
        windows[std::stoull(id, nullptr, 16)] = title;
    }
    return windows;
}

std::uint64_t windowNamed(const std::string& name) {
    const std::string out = kvlt::commandOutput("xdotool search --name '^" + name + "$' | head -1");
    return out.empty() ? 0 : std::stoull(out);
}

TEST(DesktopWindows, MatchWmctrlLessOwnMinimisedUntitledAndDocks) {
    kvlt::XvfbServer xvfb("1280x1024x24");
    ASSERT_FALSE(xvfb.display().empty());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    Peer openbox({"openbox"});
    ASSERT_TRUE(kvlt::eventually([] { return kvlt::run({"wmctrl", "-m"}) == 0; }));

    std::string longTitle;
    while (longTitle.size() < 200)
        longTitle += "\xC3\xA9t\xE2\x82\xAC";  // 2 + 1 + 3 bytes
    longTitle.resize(200);                     // 200 = 33 * 6 + 2: ends with a whole 'é'
    longTitle.resize(199);                     // ... and now in the middle of it
    longTitle += "x";
    Peer plain({"xterm", "-T", "plain", "-geometry", "40x10+10+10"});
    Peer hidden({"xterm", "-T", "hidden", "-geometry", "40x10+10+300"});
    Peer clock({"xclock", "-geometry", "100x100+600+300"});

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window own = makeWindow(display, "own", ::getpid(), nullptr);
    const Window untitled = makeWindow(display, "", 1, nullptr);
    const Window dock = makeWindow(display, "dock", 1, "_NET_WM_WINDOW_TYPE_DOCK");
    // xterm writes non-ASCII titles as compound text, which wmctrl cannot show: this one is ours,
    // with another process's id.
    makeWindow(display, longTitle, 1, nullptr);

    ASSERT_TRUE(kvlt::eventually([] {
        const auto listed = wmctrlWindows();
        int named = 0;
        for (const auto& entry : listed)
            named += entry.second == "plain" || entry.second == "hidden" ||
                     entry.second == "xclock" || entry.second == "own";
        return named == 4;
    }));
    const std::uint64_t hiddenId = windowNamed("hidden");
    ASSERT_NE(hiddenId, 0u);
    ASSERT_EQ(kvlt::run(kvlt::withDeadline(
                  {"xdotool", "windowminimize", "--sync", std::to_string(hiddenId)})),
              0);

    CountingConfiguration config;
    std::map<std::uint64_t, std::string> expected = wmctrlWindows();
    ASSERT_TRUE(expected.count(hiddenId));
    for (const std::uint64_t excluded :
         {std::uint64_t(own), std::uint64_t(untitled), std::uint64_t(dock), hiddenId})
        expected.erase(excluded);

    const std::vector<kvl::SourceInfo> windows = config.windows();
    std::map<std::uint64_t, std::string> listed;
    for (const kvl::SourceInfo& w : windows) {
        listed[w.id] = w.name;
        EXPECT_TRUE(kvl::isValidUtf8(w.name));
        EXPECT_LE(std::strlen(w.name), 127u);
        EXPECT_GT(w.width, 0);
        EXPECT_GT(w.height, 0);
    }
    ASSERT_EQ(listed.size(), expected.size());
    for (const auto& entry : expected) {
        ASSERT_TRUE(listed.count(entry.first)) << entry.second;
        if (entry.second == longTitle) {
            // 127 bytes end inside the 22nd 'é'... of the pattern; the cut backs up to its start.
            EXPECT_EQ(listed[entry.first], longTitle.substr(0, 126));
        } else {
            EXPECT_EQ(listed[entry.first], entry.second);
        }
    }
    EXPECT_EQ(windows.size(), 3u) << "plain, the long title and xclock";

    // Two requests within 10 ms enumerate once; a later one enumerates again. The pause is timed
    // from the end of the first request's enumeration, however long that took; the list's own
    // stamp comes later still.
    bool pairSeen = false;
    for (int attempt = 0; attempt < 20 && !pairSeen; ++attempt) {
        kvl::sleepMs(15);
        const int before = config.enumerations;
        config.windows();
        const std::int64_t pause = kvl::elapsedMs(config.enumerated);
        config.windows();
        if (pause >= 5)
            continue;  // too long a pause between the two to tell
        EXPECT_EQ(config.enumerations - before, 1);
        pairSeen = true;
    }
    EXPECT_TRUE(pairSeen);

    // Windows that are gone leave the list at the next enumeration: closing the connection takes
    // the long-titled one, and xclock ends.
    XCloseDisplay(display);
    kvlt::stop(clock.pid);
    EXPECT_TRUE(kvlt::eventually([&] {
        kvl::sleepMs(11);
        const std::vector<kvl::SourceInfo> left = config.windows();
        return left.size() == 1u && std::string(left[0].name) == "plain";
    }));
}

}  // namespace
