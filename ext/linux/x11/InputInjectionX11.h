#pragma once

// Remote input into the X server: pointer motion, buttons and keys through the XTest extension on a
// connection of its own, and the keyboard layout of the moment (XKB) to find the key and level
// that give a character. A character or keysym that no key gives is typed on a spare keycode
// (one without symbols) that is bound for the press and unbound again a little after its release
// (so that the receiving client still finds the symbol when it reads the events), and the keyboard
// mapping is what it was before. One object per owner; its calls are serialised by the owner.

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <memory>

#include "ext/linux/x11/X11Connection.h"

struct _XkbDesc;

namespace ext::x11 {

// How a character is typed in the current layout: the key and whether Shift and the third-level
// shift (ISO_Level3_Shift, AltGr) must be down for it. shiftNoEffect: the key gives the same
// symbol with and without Shift.
struct CharKey {
    KeyCode code = 0;
    bool shift = false;
    bool level3 = false;
    bool shiftNoEffect = false;
};

class InputInjector {
  public:
    // Opens the display named by DISPLAY; ok() is false without a server or without XTest.
    InputInjector();
    // Releases what is still pressed on spare keycodes and unbinds them.
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    bool ok() const;

    // The root window's size (the whole virtual screen).
    void rootSize(int& width, int& height);
    // Moves the pointer to the root position, clamped to the root.
    void movePointer(int x, int y);
    // Presses or releases an X pointer button (1 left, 2 middle, 3 right, 4/5 wheel).
    void button(unsigned number, bool down);

    // The key whose first level has the keysym in the current layout (the current group first);
    // 0 when no key has it there.
    KeyCode keycodeOf(KeySym keysym);
    // Presses or releases a key.
    void key(KeyCode code, bool down);
    // Presses or releases the key of a keysym; a keysym without a key goes to a spare keycode for
    // its press. False when nothing could be sent.
    bool keysym(KeySym keysym, bool down);
    // Presses or releases the keysym on a spare keycode whatever the layout holds: bound for the
    // press, unbound by unbindReleased after the release. False when no keycode is free or the
    // keysym is not down.
    bool spareKeysym(KeySym keysym, bool down);
    // Whether a press of the keysym is held on a spare keycode.
    bool onSpare(KeySym keysym) const;
    // Unbinds the spare keycodes released at least 150 ms ago (all of them with force); true when
    // some are still bound.
    bool unbindReleased(bool force = false);
    // The key and level of a Unicode character in the current layout, with the locked modifiers
    // (CapsLock, NumLock) as they are; false when no key of the layout gives it.
    bool findCharacter(std::uint32_t character, CharKey& out);
    // Whether the third-level shift exists in the layout.
    bool hasLevel3();
    // The keysym of a Unicode character (the named legacy keysym where there is one).
    static KeySym keysymOfCharacter(std::uint32_t character);
    // The Unicode character of a keysym; 0 for none.
    static std::uint32_t characterOfKeysym(KeySym keysym);

    // The window manager's active window (_NET_ACTIVE_WINDOW), or None.
    Window activeWindow();
    // Maps and raises the window and asks the window manager to activate it.
    void activate(Window window);

    // Sends what is buffered.
    void flush();

  private:
    void refreshIfChanged();
    void loadKeymap();
    // A spare keycode bound to the keysym for a press; 0 when none is free.
    KeyCode bindSpare(KeySym keysym);
    void unbindSpare(KeySym keysym);
    bool isSpare(KeyCode code) const;

    std::unique_ptr<X11Connection> x_;
    bool xtest_ = false;
    int xkbEvent_ = -1;
    _XkbDesc* keymap_ = nullptr;
    int rootWidth_ = 0, rootHeight_ = 0;
    struct Spare {
        KeyCode code = 0;
        bool down = false;
        std::int64_t releasedMs = 0;  // steady clock, when it went up
    };
    std::map<KeySym, Spare> spares_;
};

// Helpers on any connection (the desktop thread's own): the active window, and activation.
Window activeWindowOf(Display* display);
void activateWindow(Display* display, Window window);

}  // namespace ext::x11
