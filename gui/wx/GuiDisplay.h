#pragma once

// The X side of the tray application, kept apart from the wx translation unit (Xlib's macros
// clash with wx's names).

#include <functional>

namespace gui {

// Whether the display named by DISPLAY opens now (it is closed again at once).
bool desktopDisplayOpens();
// Watches the GUI library's display (an Xlib Display*): a lost X server calls onLost instead of
// ending the process. unwatchGuiDisplay before the library closes it.
void watchGuiDisplay(void* display, std::function<void()> onLost);
void unwatchGuiDisplay(void* display);

}  // namespace gui
