#pragma once

// The tray icon's and the dialogs' pictures, PNG files embedded in the program when it is built.

#include <cstddef>

namespace gui::pictures {

struct Picture {
    const unsigned char* data;
    std::size_t size;
};

// The base pictures (the app, the q-lark client, remote control or sharing running) and the
// presence pictures (available, away, do not disturb).
Picture app();
Picture qlark();
Picture online();
Picture available();
Picture away();
Picture dnd();
// The Settings dialog's remove button, 48 x 48.
Picture remove();

}  // namespace gui::pictures
