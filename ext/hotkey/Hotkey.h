#pragma once

// System-wide keyboard shortcuts. A hotkey is a 0-terminated list of X keysyms: any number of
// modifier keys (Control, Alt, Shift; left and right count as the same) and one last key. Every
// grab and ungrab happens on one "hotkey" thread that owns its own connection to the window
// system; callers on any thread keep the list of actions and reach that thread only through its
// message queue, which it handles in the order posted.
//
// Implemented by the desktop library kvl_desktop (X11: XGrabKey on the root window, in every
// combination of NumLock and CapsLock; a held key triggers once). Without a display the thread
// logs a warning and runs on, and every registration fails with a log line.

#include <cstdint>
#include <vector>

// Called on the hotkey thread with the action's keys (0-terminated) and context, while the action
// list is locked: a callback must not set or clear hotkeys itself.
using ExtHotkeyCallback = void (*)(const std::int32_t* keys, void* context);

struct ExtHotkeyAction {
    std::int32_t id = 0;             // 1 for the first action of the process; never reused
    std::vector<std::int32_t> keys;  // as passed, with the terminating 0
    ExtHotkeyCallback callback = nullptr;
    void* context = nullptr;
};

class ExtHotkeyState;

// The process-wide state; the first call starts the hotkey thread and waits until it is ready
// (std::system_error when it cannot be started). Torn down at process exit.
ExtHotkeyState& ext_hotkeystate();

// Adds an action and posts its registration. 0; -1 for a null or empty list, a key before the
// last that is no modifier ("invalid modifier key {:#x}"), a modifier given twice, a list that is
// set already, or a session that is not an X11 one. A failed registration is only logged on the
// hotkey thread.
int ext_sethotkey(const std::int32_t* keys, ExtHotkeyCallback callback, void* context);

// Removes the action with exactly this key list and posts its unregistration. 0; -1 when keys is
// null or no such action exists.
int ext_clearhotkey(const std::int32_t* keys);

// Posts the unregistration of every id registered so far; the action list stays as it is.
void ext_clearallhotkeys();

// The virtual-key code of a keysym by the fixed keysym table (0 for one it does not hold); the
// hotkey rules and log lines speak of these codes.
std::uint8_t ext_keysymtovk(std::uint32_t keysym);

// The actions in the order set (a copy taken under the lock).
std::vector<ExtHotkeyAction> ext_hotkeyactions();
