#pragma once

// Copies of an area of the root window into memory: through a shared-memory image (XShm) when the
// server offers it on this connection, else through plain image requests. Pixels are 32 bits,
// bytes B, G, R, X in memory (red shift 16, green 8, blue 0, little-endian), rows top-down. One
// object per connection and thread; X errors (an area outside the screen) are trapped.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <vector>

#include "ext/linux/x11/X11Connection.h"

namespace ext::x11 {

class ScreenCapture {
  public:
    explicit ScreenCapture(X11Connection& x) : x_(x) {}
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Sizes the image (the old one is released). False for a size that is not positive, or when
    // the screen's pixels are not 32 bits.
    bool resize(int width, int height);
    // Copies the root's area of the image's size at (x, y). False when the copy failed (the
    // pixels keep what they held).
    bool grab(int x, int y);
    // Copies the window's own pixels, windows over it left out: its contents are kept off-screen
    // (Composite's automatic redirection, which leaves the screen as it is) and read from there.
    // Where that is not possible (no Composite, another depth) the root's area at (x, y) is
    // copied instead.
    bool grabWindow(Window window, int x, int y);

    // Draws the pointer's current image into the pixels of the area grabbed at (x, y), blended by
    // its alpha. False when the server offers no cursor image (XFixes).
    bool drawCursor(int x, int y);

    int width() const { return width_; }
    int height() const { return height_; }
    // width × 4 bytes per row, no gaps between rows.
    const std::uint8_t* pixels() const { return pixels_.data(); }
    std::uint8_t* pixels() { return pixels_.data(); }
    bool sharedMemory() const { return shmImage_ != nullptr; }

  private:
    void release();
    void unredirect();
    bool makeShared(int width, int height);
    bool copyFrom(Drawable drawable, int x, int y);

    X11Connection& x_;
    int width_ = 0, height_ = 0;
    XImage* shmImage_ = nullptr;
    XShmSegmentInfo shm_{};
    bool attached_ = false;
    Window redirected_ = None;
    bool composite_ = true;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace ext::x11
