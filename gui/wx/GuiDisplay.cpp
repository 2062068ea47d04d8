#include "gui/wx/GuiDisplay.h"

#include <utility>

#include "ext/linux/x11/X11Connection.h"

namespace gui {

bool desktopDisplayOpens() {
    const ext::x11::X11Connection probe;
    return probe.isOpen();
}

void watchGuiDisplay(void* display, std::function<void()> onLost) {
    ext::x11::watchForeignDisplay(static_cast<Display*>(display), std::move(onLost));
}

void unwatchGuiDisplay(void* display) {
    ext::x11::unwatchForeignDisplay(static_cast<Display*>(display));
}

}  // namespace gui
