// Remote input latency on a private Xvfb: from the call that injects a pointer move or a key press
// to its arrival at an XInput2 listener (raw events on the root window), for a desktop target for
// control (XTest through our injector) beside libxdo (xdotool's library) injecting the same events
// in the same run (libxdo's pointer moves are its relative XTest moves: its absolute move warps the
// pointer, which makes no device event). Rounds of both alternate; the figures are the median and
// the 99th percentile in microseconds, and their ratios (ours / libxdo; below 1 is faster).

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <stdlib.h>

extern "C" {
#include <xdo.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "integrations/screen-sharing/ext-vnc/desktop/WinDesktop.h"
#include "support/XvfbServer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 10;
constexpr int kEventsPerRound = 200;

// Counts raw motion and raw key presses as they reach a client of their own.
class Listener {
  public:
    Listener() {
        display_ = XOpenDisplay(nullptr);
        int event = 0, error = 0;
        if (!display_ || !XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error))
            return;
        int major = 2, minor = 2;
        XIQueryVersion(display_, &major, &minor);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISetMask(bits, XI_RawMotion);
        XISetMask(bits, XI_RawKeyPress);
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~Listener() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (display_)
            XCloseDisplay(display_);
    }
    bool ok() const { return thread_.joinable(); }
    std::atomic<long> motions{0}, keys{0};

  private:
    void run() {
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        while (!stop_) {
            if (XPending(display_) == 0) {
                ::poll(&p, 1, 10);
                continue;
            }
            XEvent e;
            XNextEvent(display_, &e);
            if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode_)
                continue;
            if (e.xcookie.evtype == XI_RawMotion)
                motions.fetch_add(1);
            else if (e.xcookie.evtype == XI_RawKeyPress)
                keys.fetch_add(1);
        }
    }
    Display* display_ = nullptr;
    int opcode_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Microseconds from each call to the arrival of its event.
void measure(std::vector<double>& out, std::atomic<long>& counter,
             const std::function<void(int)>& inject, const std::function<void(int)>& after) {
    for (int i = 0; i < kEventsPerRound; ++i) {
        const long before = counter.load();
        const Clock::time_point start = Clock::now();
        inject(i);
        while (counter.load() == before) {
            if (Clock::now() - start > std::chrono::milliseconds(200))
                break;
        }
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (after)
            after(i);
    }
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main() {
    kvlt::XvfbServer xvfb("1920x1080x24");
    if (xvfb.display().empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    Listener listener;
    ss::WinDesktopRef desktop(ss::WinDesktop::create("display:0", true));
    xdo_t* xdo = xdo_new(nullptr);
    if (!listener.ok() || !desktop || !xdo) {
        std::fprintf(stderr, "no listener, desktop or libxdo\n");
        return 1;
    }
    desktop->inputAllowed = true;

    std::vector<double> oursMove, xdoMove, oursKey, xdoKey;
    for (int round = 0; round < kRounds; ++round) {
        measure(
            oursMove, listener.motions,
            [&](int i) { desktop->pointerEvent(100 + i % 2 * 500, 100 + i % 3 * 300, 0); },
            nullptr);
        measure(
            xdoMove, listener.motions,
            [&](int i) {
                xdo_move_mouse_relative(xdo, i % 2 == 0 ? 50 : -50, i % 2 == 0 ? 30 : -30);
            },
            nullptr);
        measure(
            oursKey, listener.keys, [&](int) { desktop->keyEvent(XK_a, 1); },
            [&](int) { desktop->keyEvent(XK_a, 0); });
        measure(
            xdoKey, listener.keys,
            [&](int) { xdo_send_keysequence_window_down(xdo, CURRENTWINDOW, "a", 0); },
            [&](int) { xdo_send_keysequence_window_up(xdo, CURRENTWINDOW, "a", 0); });
    }
    xdo_free(xdo);

    const auto line = [](const char* what, const std::vector<double>& ours,
                         const std::vector<double>& peer) {
        const double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
        const double x50 = percentile(peer, 0.5), x99 = percentile(peer, 0.99);
        std::printf(
            "%-14s ours p50 %8.1f us p99 %8.1f us | libxdo p50 %8.1f us p99 %8.1f us | "
            "ratio p50 %.2f p99 %.2f\n",
            what, p50, p99, x50, x99, x50 > 0 ? p50 / x50 : 0, x99 > 0 ? p99 / x99 : 0);
    };
    std::printf("injection latency, call to XInput2 raw event, %d events each\n",
                kRounds * kEventsPerRound);
    line("pointer move", oursMove, xdoMove);
    line("key press", oursKey, xdoKey);
    return 0;
}
