#pragma once

// Remote control of one display or window that a web application names by its capture source id:
// a desktop target for control only, into which the pointer, wheel and key events go. No picture
// passes through here. The remote-control worker makes all calls from its command thread; it
// reads and writes the size, position, mask and desktop itself, under the controller's mutex.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "integrations/screen-sharing/ext-vnc/desktop/WinDesktop.h"

namespace ss {

class Controller {
  public:
    static constexpr std::int32_t kWindowNotFound = 30005;
    static constexpr std::int32_t kDisplayNotFound = 30006;

    Controller() = default;
    // stopControl.
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Controls the window (isWindow, its X window id) or the display (its source id) given in
    // decimal: 0, kWindowNotFound or kDisplayNotFound (the previous target then stays). A target
    // in place is let go of first: what the remote side held is released on it.
    std::int32_t startControl(bool isWindow, const std::string& id);
    // Releases the buttons and keys the remote side still holds and drops the target.
    void stopControl();
    // Passes one key event on and tracks the key as held or released.
    void keyEvent(std::uint32_t keysym, bool down);
    // Ctrl+Shift+Escape, which opens the desktop's task manager.
    void showTaskManager();

    // Under mutex: the size last read from the desktop, the last pointer position (pixels,
    // relative to the target), the held buttons (1 left, 2 right, 4 middle), the desktop.
    std::mutex mutex;
    std::int32_t width = 0, height = 0;
    std::int32_t x = 0, y = 0;
    std::int32_t buttons = 0;
    WinDesktopRef desktop;

  private:
    // With the mutex held: releases what is held on the current desktop.
    void releaseHeld();

    std::set<std::uint32_t> heldKeys_;
};

}  // namespace ss
