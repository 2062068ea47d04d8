#include "ext/linux/x11/OverlayFrameX11.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>

namespace ext::x11 {
namespace {

constexpr const char* kClassName = "com.tavrin.screensharing.overlay_window";

// The size of the monitor that holds the point; the screen's when no monitor does.
void monitorAt(Display* display, int px, int py, int& width, int& height) {
    const int screen = DefaultScreen(display);
    width = DisplayWidth(display, screen);
    height = DisplayHeight(display, screen);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; monitors && i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        if (px >= m.x && px < m.x + m.width && py >= m.y && py < m.y + m.height) {
            width = m.width;
            height = m.height;
            break;
        }
    }
    if (monitors)
        XRRFreeMonitors(monitors);
}

}  // namespace

int OverlayFrame::thickness(int monitorWidth, int monitorHeight) {
    if (monitorWidth <= 0 || monitorHeight <= 0)
        return 3;
    const float longSide = static_cast<float>(std::max(monitorWidth, monitorHeight));
    const float shortSide = static_cast<float>(std::min(monitorWidth, monitorHeight));
    const long t = longSide / shortSide > 1.7f ? std::lround(shortSide / 360.0f)
                                               : std::lround(longSide / 640.0f);
    return static_cast<int>(std::max(1L, t));
}

OverlayFrame::OverlayFrame(X11Connection& x) : x_(x) {
    Display* display = x_.display();
    int eventBase = 0, errorBase = 0;
    if (!display || x_.lost() || !XShapeQueryExtension(display, &eventBase, &errorBase) ||
        !XFixesQueryExtension(display, &eventBase, &errorBase))
        return;
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = DefaultVisual(display, screen)->red_mask;
    attributes.border_pixel = 0;
    x_.beginTrap();
    window_ = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, CopyFromParent,
                            InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attributes);
    if (window_ != None) {
        XClassHint hint{const_cast<char*>(kClassName), const_cast<char*>(kClassName)};
        XSetClassHint(display, window_, &hint);
        // Clicks fall through the frame to the windows below.
        XserverRegion none = XFixesCreateRegion(display, nullptr, 0);
        XFixesSetWindowShapeRegion(display, window_, ShapeInput, 0, 0, none);
        XFixesDestroyRegion(display, none);
    }
    if (x_.endTrap() != 0)
        window_ = None;
    XFlush(display);
}

OverlayFrame::~OverlayFrame() {
    Display* display = x_.display();
    if (window_ == None || !display || x_.lost())
        return;
    x_.beginTrap();
    XDestroyWindow(display, window_);
    XFlush(display);
    x_.endTrap();
}

void OverlayFrame::place(int x, int y, int width, int height, bool outside) {
    Display* display = x_.display();
    if (window_ == None || !display || x_.lost() || width <= 0 || height <= 0)
        return;
    int monitorWidth = 0, monitorHeight = 0;
    monitorAt(display, x + width / 2, y + height / 2, monitorWidth, monitorHeight);
    const int t = thickness(monitorWidth, monitorHeight);
    const int screen = DefaultScreen(display);
    const int screenWidth = DisplayWidth(display, screen);
    const int screenHeight = DisplayHeight(display, screen);
    // Each side outside the rectangle when the screen has room for it there.
    const int left = outside && x - t >= 0 ? x - t : x;
    const int top = outside && y - t >= 0 ? y - t : y;
    const int right = outside && x + width + t <= screenWidth ? x + width + t : x + width;
    const int bottom = outside && y + height + t <= screenHeight ? y + height + t : y + height;
    const int w = right - left, h = bottom - top;
    XRectangle strips[4] = {
        {0, 0, static_cast<unsigned short>(std::min(t, w)), static_cast<unsigned short>(h)},
        {static_cast<short>(std::max(0, w - t)), 0, static_cast<unsigned short>(std::min(t, w)),
         static_cast<unsigned short>(h)},
        {0, 0, static_cast<unsigned short>(w), static_cast<unsigned short>(std::min(t, h))},
        {0, static_cast<short>(std::max(0, h - t)), static_cast<unsigned short>(w),
         static_cast<unsigned short>(std::min(t, h))},
    };
    x_.beginTrap();
    XMoveResizeWindow(display, window_, left, top, static_cast<unsigned>(w),
                      static_cast<unsigned>(h));
    XShapeCombineRectangles(display, window_, ShapeBounding, 0, 0, strips, 4, ShapeSet, Unsorted);
    XMapRaised(display, window_);
    XFlush(display);
    x_.endTrap();
    shown_ = true;
}

void OverlayFrame::show() {
    setMapped(true);
}

void OverlayFrame::hide() {
    setMapped(false);
}

void OverlayFrame::setMapped(bool mapped) {
    Display* display = x_.display();
    if (window_ == None || !display || x_.lost())
        return;
    x_.beginTrap();
    if (mapped)
        XMapRaised(display, window_);
    else
        XUnmapWindow(display, window_);
    XFlush(display);
    x_.endTrap();
    shown_ = mapped;
}

}  // namespace ext::x11
