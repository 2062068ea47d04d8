#pragma once

// The local user's and injected button releases anywhere on the screen, as the pointer position
// at the time: raw button releases of the X input extension (2.1 or later) on the root window, read
// on a connection of its own. Left, middle and right buttons only; the wheel's buttons are not
// clicks.

#include <atomic>
#include <functional>
#include <memory>

#include "ext/linux/x11/X11Connection.h"

namespace ext::x11 {

class ClickWatcher {
  public:
    ClickWatcher();
    ~ClickWatcher();
    ClickWatcher(const ClickWatcher&) = delete;
    ClickWatcher& operator=(const ClickWatcher&) = delete;

    // False when the server has no input extension of version 2.1, or the display cannot be opened.
    bool ok() const { return opcode_ >= 0; }
    // Waits up to timeoutMs for events and calls onClick(x, y) (root coordinates) for each
    // release among them.
    void poll(int timeoutMs, const std::function<void(int, int)>& onClick);

  private:
    std::unique_ptr<X11Connection> x_;
    int opcode_ = -1;
};

}  // namespace ext::x11
