#pragma once

// The red frame that shows the local user what is shared: an override-redirect window, shaped to
// four strips and with an empty input shape, so that clicks go through to what lies below. Without
// a compositor there is no half-transparent paint, so the strips are solid red. Around a window the
// strips lie just outside it where the screen has room and on its edge where it has not; around a
// display they lie on its edges. X errors are trapped; used by one thread on its own connection.

#include <X11/Xlib.h>

#include "ext/linux/x11/X11Connection.h"

namespace ext::x11 {

class OverlayFrame {
  public:
    // The window is created unmapped; without a display, or when the shape extension is missing,
    // the frame stays invisible and every call does nothing.
    explicit OverlayFrame(X11Connection& x);
    ~OverlayFrame();
    OverlayFrame(const OverlayFrame&) = delete;
    OverlayFrame& operator=(const OverlayFrame&) = delete;

    bool exists() const { return window_ != None; }
    bool shown() const { return shown_; }
    // Places the frame around the rectangle (root coordinates) and shows it on top; outside says
    // whether the strips go outside the rectangle where there is room (a window) or on its edges
    // (a display).
    void place(int x, int y, int width, int height, bool outside);
    void show();
    void hide();
    Window window() const { return window_; }

    // The strip thickness for a monitor of the given size: with the long side L and the short side
    // S, S / 360 when L / S exceeds 1.7, else L / 640, rounded and at least 1; 3 for no size.
    static int thickness(int monitorWidth, int monitorHeight);

  private:
    void setMapped(bool mapped);

    X11Connection& x_;
    Window window_ = None;
    bool shown_ = false;
};

}  // namespace ext::x11
