#pragma once

// A private desktop for the tray tests: Xvfb on a free display with the trayer tray host (an
// XEmbed system tray at the top right corner), both stopped by their pids, and readers of what
// the X server shows: where the docked icon sits, the colour of a pixel, the popup windows.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/DesktopEnvironment.h"
#include "support/Poll.h"
#include "support/XvfbServer.h"

namespace kvlt {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

// trayer on the display of the process (DISPLAY).
inline std::unique_ptr<Peer> startTrayer() {
    return std::make_unique<Peer>(std::vector<std::string>{
        "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
        "--SetDockType", "false", "--SetPartialStrut", "false"});
}

// The lines of xwininfo -tree for a window ("-root" for the root window).
inline std::vector<std::string> windowTree(const std::string& window) {
    const std::string target = window == "-root" ? "-root" : "-id " + window;
    std::istringstream text(commandOutput("xwininfo -tree " + target + " 2>/dev/null"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

// The tray host's panel window id; empty when trayer has not mapped it.
inline std::string trayPanel() {
    static const std::regex panel(R"(^\s*(0x[0-9a-f]+) "panel": \("panel" "trayer"\))");
    for (const std::string& line : windowTree("-root")) {
        std::smatch m;
        if (std::regex_search(line, m, panel))
            return m[1];
    }
    return {};
}

// The absolute rectangle of the first window inside the panel that is at least 16 pixels square
// (the docked icon's socket); empty when none.
inline Rect dockedIcon() {
    const std::string panel = trayPanel();
    if (panel.empty())
        return {};
    static const std::regex child(
        R"(^\s+0x[0-9a-f]+ .*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
    const std::vector<std::string> lines = windowTree(panel);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (lines[i].find("child") != std::string::npos || !std::regex_search(lines[i], m, child))
            continue;
        Rect r{std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])};
        if (r.width >= 16 && r.height >= 16)
            return r;
    }
    return {};
}

inline bool operator==(const Rect& a, const Rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The docked icon once the tray host has finished placing it (the panel grows to the left as an
// icon docks, moving the icons): the same rectangle twice, 300 ms apart; empty when it never
// settles.
inline Rect settledIcon(std::int64_t timeoutMs = 20000) {
    Rect last;
    eventually(
        [&] {
            const Rect now = dockedIcon();
            const bool same = !now.empty() && now == last;
            last = now;
            if (!same)
                ::usleep(300000);
            return same;
        },
        timeoutMs);
    return last;
}

struct Colour {
    int r = -1, g = -1, b = -1;
};

// The colour of one screen pixel, from an `import` screenshot of the root window.
inline Colour screenPixel(const std::string& shot, int x, int y) {
    run({"import", "-window", "root", shot});
    const std::string text = commandOutput(
        "convert '" + shot + "' -format '%[fx:int(255*p{" + std::to_string(x) + "," +
        std::to_string(y) + "}.r)],%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) +
        "}.g)],%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.b)]' info:");
    Colour c;
    if (std::sscanf(text.c_str(), "%d,%d,%d", &c.r, &c.g, &c.b) != 3)
        return {};
    return c;
}

inline bool near(const Colour& c, int r, int g, int b, int tolerance = 40) {
    return std::abs(c.r - r) <= tolerance && std::abs(c.g - g) <= tolerance &&
           std::abs(c.b - b) <= tolerance;
}

// The number of mapped top-level windows (a popup menu adds one).
inline int mappedTopLevels() {
    const std::string out =
        commandOutput("xdotool search --onlyvisible --maxdepth 1 --name '' 2>/dev/null | wc -l");
    return std::atoi(out.c_str());
}

// Opens the icon's menu with a right click at its centre and moves the pointer away from it, so
// that the keyboard alone chooses; false when no menu came.
inline bool openTrayMenu(const Rect& icon) {
    const int before = mappedTopLevels();
    run({"xdotool", "mousemove", std::to_string(icon.x + icon.width / 2),
         std::to_string(icon.y + icon.height / 2), "click", "3"});
    if (!eventually([&] { return mappedTopLevels() > before; }, 10000))
        return false;
    run({"xdotool", "mousemove", "0", "700"});
    return true;
}

// openbox as the window manager: dialogs get a close box and the focus.
inline std::unique_ptr<Peer> startOpenbox() {
    auto openbox = std::make_unique<Peer>(std::vector<std::string>{"openbox", "--sm-disable"});
    ::usleep(500000);
    return openbox;
}

// Whether a visible window has exactly that title.
inline bool windowShown(const std::string& title) {
    return !commandOutput("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null")
                .empty();
}

// Chooses the first entry of the open menu.
inline void chooseFirstEntry() {
    run({"xdotool", "key", "--delay", "150", "Down", "Return"});
}

}  // namespace kvlt
