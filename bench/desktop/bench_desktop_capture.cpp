// The desktop target's work per capture tick (the root copied into memory, then compared with the
// frame copy and the changed boxes collected) on private Xvfb screens of 1920x1080 and 3840x2160,
// idle, with an xterm running `yes`, and with the whole screen changing between ticks, beside
// `xwd -root -silent` reading the same screen in the same run. The figures are medians in
// milliseconds and their ratio (ours / xwd; below 1 is faster).

#include <X11/Xlib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ext/linux/x11/ScreenCaptureX11.h"
#include "ext/linux/x11/X11Connection.h"
#include "integrations/screen-sharing/ext-vnc/DesktopChanges.h"
#include "integrations/screen-sharing/ext-vnc/Framebuffer.h"
#include "integrations/screen-sharing/ext-vnc/Region.h"
#include "support/Command.h"
#include "support/XvfbServer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTicks = 15;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Paints the root's background in another colour, so that every pixel of the screen changes.
void repaintRoot(Display* display, int tick) {
    XSetWindowBackground(display, DefaultRootWindow(display), tick % 2 ? 0x204080 : 0x806020);
    XClearWindow(display, DefaultRootWindow(display));
    XSync(display, False);
}

void measure(const char* size, const char* scenario, int width, int height, bool fullChange) {
    ext::x11::X11Connection x;
    ext::x11::ScreenCapture capture(x);
    if (!x.display() || !capture.resize(width, height)) {
        std::fprintf(stderr, "no capture on %s\n", size);
        return;
    }
    ss::Framebuffer frame;
    frame.reset(width, height, ss::PixelFormat{});
    std::vector<double> ours, xwd;
    double changedArea = 0;
    for (int tick = 0; tick < kTicks; ++tick) {
        if (fullChange)
            repaintRoot(x.display(), tick);
        const Clock::time_point start = Clock::now();
        ss::Region* changed = ss::regionFromRect({0, 0, 0, 0});
        capture.grab(0, 0);
        ss::detectChanges(capture.pixels(), frame, changed);
        ours.push_back(msSince(start));
        std::vector<ss::VncRect> rects(ss::regionRectCount(changed));
        ss::regionRects(changed, rects.data(), rects.size());
        for (const ss::VncRect& r : rects)
            changedArea += static_cast<double>(r.width) * r.height;
        ss::regionFree(changed);

        if (fullChange)
            repaintRoot(x.display(), tick + 1);
        const Clock::time_point peer = Clock::now();
        kvlt::run({"sh", "-c", "xwd -root -silent > /dev/null"});
        xwd.push_back(msSince(peer));
    }
    const double a = median(ours), b = median(xwd);
    std::printf("%-10s %-12s ours %8.2f ms | xwd %8.2f ms | ratio %.2f | %5.1f%% changed a tick\n",
                size, scenario, a, b, b > 0 ? a / b : 0,
                100.0 * changedArea / (static_cast<double>(width) * height * kTicks));
}

}  // namespace

int main() {
    std::printf("capture and change detection per tick beside xwd -root, median of %d ticks\n",
                kTicks);
    const struct {
        const char* name;
        int width, height;
    } sizes[] = {{"1920x1080", 1920, 1080}, {"3840x2160", 3840, 2160}};
    for (const auto& size : sizes) {
        kvlt::XvfbServer xvfb(std::to_string(size.width) + "x" + std::to_string(size.height) +
                              "x24");
        if (xvfb.display().empty()) {
            std::fprintf(stderr, "Xvfb did not start\n");
            return 1;
        }
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        measure(size.name, "idle", size.width, size.height, false);
        {
            pid_t yes = kvlt::spawn({"xterm", "-geometry", "120x40+50+50", "-e", "yes"});
            for (int i = 0;
                 i < 100 &&
                 kvlt::commandOutput("xdotool search --onlyvisible --class XTerm").empty();
                 ++i)
                kvlt::run({"sleep", "0.1"});
            kvlt::run({"sleep", "0.5"});
            measure(size.name, "xterm yes", size.width, size.height, false);
            kvlt::stop(yes);
        }
        measure(size.name, "full change", size.width, size.height, true);
    }
    return 0;
}
