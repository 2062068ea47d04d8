// Remote mouse, wheel and keyboard input of a desktop target, injected through XTest. Pointer
// positions relative to the target become root coordinates; keysyms of the special-key table are
// pressed as keys, every other keysym is a character typed on the key and level of the current
// layout with Shift and the third-level shift pressed or released around it as the layout needs,
// or on a spare keycode when no key of the layout gives it.

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <iterator>
#include <mutex>

#include "ext/linux/x11/InputInjectionX11.h"
#include "integrations/screen-sharing/ext-vnc/desktop/WinDesktop.h"
#include "logging/Log.h"

namespace ss {

namespace {

constexpr std::uint32_t kUnicodeKeysym = 0x01000000;

// keysyms first..last map onto send.., each with the modifier flag it sets.
struct SpecialRow {
    std::uint32_t first, last, send;
    KeyModifier modifier;
};

constexpr SpecialRow kSpecialKeys[] = {
    {XK_Shift_L, XK_Shift_R, XK_Shift_L, KeyModifier::Shift},
    {XK_Control_L, XK_Control_R, XK_Control_L, KeyModifier::Ctrl},
    {XK_Alt_L, XK_Alt_R, XK_Alt_L, KeyModifier::Alt},
    {XK_Left, XK_Down, XK_Left, KeyModifier::Plain},
    {XK_Tab, XK_Tab, XK_Tab, KeyModifier::Plain},
    {XK_BackSpace, XK_BackSpace, XK_BackSpace, KeyModifier::Plain},
    {XK_Return, XK_Return, XK_Return, KeyModifier::Plain},
    {XK_Execute, XK_Execute, XK_Execute, KeyModifier::Plain},
    {XK_Pause, XK_Pause, XK_Pause, KeyModifier::Plain},
    {XK_Escape, XK_Escape, XK_Escape, KeyModifier::Plain},
    {XK_Clear, XK_Clear, XK_Clear, KeyModifier::Plain},
    {XK_Delete, XK_Delete, XK_Delete, KeyModifier::Delete},
    {XK_Home, XK_Home, XK_Home, KeyModifier::Plain},
    {XK_Prior, XK_End, XK_Prior, KeyModifier::Plain},
    {XK_Select, XK_Print, XK_Select, KeyModifier::Plain},
    {XK_Insert, XK_Insert, XK_Insert, KeyModifier::Plain},
    {XK_Help, XK_Break, XK_Help, KeyModifier::Plain},
    {XK_Num_Lock, XK_Num_Lock, XK_Num_Lock, KeyModifier::Plain},
    {XK_Caps_Lock, XK_Caps_Lock, XK_Caps_Lock, KeyModifier::Plain},
    {XK_KP_Space, XK_KP_Space, XK_space, KeyModifier::Plain},
    {XK_KP_Tab, XK_KP_Tab, XK_Tab, KeyModifier::Plain},
    {XK_KP_Enter, XK_KP_Enter, XK_KP_Enter, KeyModifier::Plain},
    {XK_KP_F1, XK_KP_F4, XK_F1, KeyModifier::Plain},
    {XK_KP_Home, XK_KP_Insert, XK_KP_Home, KeyModifier::Plain},
    {XK_KP_Delete, XK_KP_Delete, XK_KP_Delete, KeyModifier::Delete},
    {XK_KP_Equal, XK_KP_Equal, XK_equal, KeyModifier::Plain},
    {XK_KP_Multiply, XK_KP_Divide, XK_KP_Multiply, KeyModifier::Plain},
    {XK_KP_0, XK_KP_9, XK_KP_0, KeyModifier::Plain},
    {XK_F1, XK_F24, XK_F1, KeyModifier::Plain},
    {XK_Super_L, XK_Super_R, XK_Super_L, KeyModifier::Windows},
    {XK_Menu, XK_Menu, XK_Menu, KeyModifier::Plain},
};

// Keys that the remote-control worker names by keysym but that the special-key table lacks: they
// are pressed as the keys they are, not typed as the characters their numbers would be.
bool isPlainKey(std::uint32_t keysym) {
    switch (keysym) {
        case XK_Meta_L:
        case XK_Meta_R:
        case XK_Scroll_Lock:
        case XK_Mode_switch:
        case XK_Hangul:
        case XK_Hangul_Hanja:
        case XK_Kanji:
        case 0xFD1D:  // 3270_PrintScreen
            return true;
        default:
            return false;
    }
}

// The chords the X server acts on itself while Ctrl and Alt are down: ending the server and
// switching to a virtual terminal.
bool isServerChord(std::uint32_t send) {
    return send == XK_BackSpace || (send >= XK_F1 && send <= XK_F12);
}

}  // namespace

bool specialKeyOf(std::uint32_t keysym, SpecialKey& out) {
    for (const SpecialRow& row : kSpecialKeys) {
        if (keysym >= row.first && keysym <= row.last) {
            out.send = row.send + (keysym - row.first);
            out.modifier = row.modifier;
            return true;
        }
    }
    return false;
}

std::uint32_t characterOfKeysym(std::uint32_t keysym, bool controlOnly) {
    const std::uint32_t v = keysym & ~kUnicodeKeysym;
    if ((keysym & kUnicodeKeysym) != 0 && v >= 0x100 && v <= 0x10FFFF)
        return v;
    if ((v >= 0x20 && v <= 0x7E) || (v >= 0xA0 && v <= 0xFF))
        return v;
    if (controlOnly)
        return v;
    return ext::x11::InputInjector::characterOfKeysym(v);
}

ext::x11::InputInjector* WinDesktop::injector() {
    if (!injector_)
        injector_ = std::make_unique<ext::x11::InputInjector>();
    return injector_->ok() ? injector_.get() : nullptr;
}

void WinDesktop::unbindReleasedKeys() {
    std::lock_guard<std::mutex> input(inputMutex_);
    if (injector_)
        injector_->unbindReleased();
}

bool WinDesktop::inputTarget() {
    return inputAllowed && (kind_ == "display" || !targetLost_);
}

bool WinDesktop::isForeground() {
    if (kind_ == "display")
        return true;
    ext::x11::InputInjector* x = injector();
    return x && x->activeWindow() == static_cast<Window>(id_);
}

void WinDesktop::bringToFront() {
    if (kind_ == "display" || targetLost_)
        return;
    if (ext::x11::InputInjector* x = injector())
        x->activate(static_cast<Window>(id_));
}

void WinDesktop::pointerEvent(std::int32_t x, std::int32_t y, std::int32_t buttons) {
    std::lock_guard<std::mutex> input(inputMutex_);
    if (!inputTarget())
        return;
    ext::x11::InputInjector* injector = this->injector();
    if (!injector)
        return;
    // bit 0 left, bit 1 right, bit 2 middle; X numbers them 1 left, 2 middle, 3 right.
    static constexpr int kXButton[3] = {1, 3, 2};
    int changed[3] = {0, 0, 0};  // +1 pressed, -1 released
    VncRect target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastX_ = x;
        lastY_ = y;
        target = target_;
        for (int bit = 0; bit < 3; ++bit) {
            const int number = kXButton[bit];
            const bool down = (buttons & (1 << bit)) != 0;
            if (down && heldButtons_.insert(number).second)
                changed[bit] = 1;
            else if (!down && heldButtons_.erase(number) != 0)
                changed[bit] = -1;
        }
    }
    if ((buttons & 7) != 0 && !isForeground())
        bringToFront();
    injector->movePointer(target.x + x, target.y + y);
    for (int bit = 0; bit < 3; ++bit)
        if (changed[bit] != 0)
            injector->button(static_cast<unsigned>(kXButton[bit]), changed[bit] > 0);
}

void WinDesktop::wheelEvent(std::int32_t delta) {
    if (delta == 0)
        return;
    std::lock_guard<std::mutex> input(inputMutex_);
    if (!inputTarget())
        return;
    ext::x11::InputInjector* injector = this->injector();
    if (!injector)
        return;
    VncRect target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target = target_;
    }
    const std::int64_t total = static_cast<std::int64_t>(wheelRest_) + delta;
    const std::int64_t clicks = total / 120;
    wheelRest_ = static_cast<std::int32_t>(total % 120);
    injector->movePointer(target.x + lastX_, target.y + lastY_);
    const unsigned button = clicks > 0 ? 4 : 5;
    for (std::int64_t i = 0; i < (clicks > 0 ? clicks : -clicks); ++i) {
        injector->button(button, true);
        injector->button(button, false);
    }
}

void WinDesktop::keyEvent(std::uint32_t keysym, std::int32_t downValue) {
    const bool down = downValue > 0;
    std::lock_guard<std::mutex> input(inputMutex_);
    if (!inputTarget())
        return;
    if (!controlOnly_ && !recordKey(keysym, down))
        return;
    ext::x11::InputInjector* injector = this->injector();
    if (!injector)
        return;
    if (!isForeground())
        bringToFront();

    SpecialKey special;
    if (specialKeyOf(keysym, special)) {
        switch (special.modifier) {
            case KeyModifier::Ctrl:
                ctrlHeld_ = down;
                break;
            case KeyModifier::Alt:
                altHeld_ = down;
                break;
            case KeyModifier::Delete:
                deleteHeld_ = down;
                break;
            case KeyModifier::Shift:
                shiftHeld_ = down;
                shiftKeysym_ = down ? special.send : 0;
                break;
            case KeyModifier::Windows:
                windowsHeld_ = down;
                break;
            case KeyModifier::Plain:
                break;
        }
        sendSpecialKey(*injector, special.send, down);
        return;
    }
    if (isPlainKey(keysym)) {
        if (!injector->keysym(keysym, down))
            KLOG_ERROR("couldn't simulate key input, error code: {}", -1);
        return;
    }
    const std::uint32_t character = characterOfKeysym(keysym, controlOnly_);
    if (character == 0 || character > 0x10FFFF)
        return;
    sendCharacter(character, down);
}

bool WinDesktop::recordKey(std::uint32_t keysym, bool down) {
    const std::uint32_t held = keysym == XK_Shift_R ? XK_Shift_L : keysym;
    std::lock_guard<std::mutex> lock(mutex_);
    if (down)
        return heldKeys_.insert(held).second;
    return heldKeys_.erase(held) != 0;
}

void WinDesktop::sendSpecialKey(ext::x11::InputInjector& injector, std::uint32_t send, bool down) {
    // Ctrl+Alt+Del is never injected, nor the chords that end the X server or switch the
    // virtual terminal.
    if (ctrlHeld_ && altHeld_ && deleteHeld_ && !shiftHeld_ && !windowsHeld_)
        return;
    if (ctrlHeld_ && altHeld_ && isServerChord(send))
        return;
    if (!injector.keysym(send, down))
        KLOG_ERROR("couldn't simulate key input, error code: {}", -1);
}

void WinDesktop::sendCharacter(std::uint32_t character, bool down) {
    ext::x11::InputInjector& x = *injector_;
    // A press on a spare keycode is released there, whatever the layout became meanwhile.
    const KeySym sym = ext::x11::InputInjector::keysymOfCharacter(character);
    if (!down && x.onSpare(sym)) {
        x.spareKeysym(sym, false);
        return;
    }
    const bool ctrlOnly = ctrlHeld_ && !altHeld_ && !shiftHeld_;
    const bool asciiLetter =
        (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
    ext::x11::CharKey key;
    bool found = x.findCharacter(character, key);
    if (!found && ctrlOnly && asciiLetter) {
        // With Ctrl alone a letter is its key without Shift.
        found = x.findCharacter(character | 0x20, key);
        key.shift = false;
        key.level3 = false;
    }
    if (found) {
        const bool letterWithCtrl = asciiLetter && ctrlOnly;
        const bool pressShift = key.shift && !shiftHeld_ && down && !letterWithCtrl;
        const bool releaseShift =
            !key.shift && shiftHeld_ && down && !letterWithCtrl && !key.shiftNoEffect;
        const bool needLevel3 = key.level3 && down;
        if (needLevel3 && (ctrlHeld_ || altHeld_)) {
            KLOG_ERROR("invalid control combination");
            return;
        }
        const KeyCode level3 = needLevel3 ? x.keycodeOf(XK_ISO_Level3_Shift) : 0;
        const KeyCode shift = pressShift ? x.keycodeOf(XK_Shift_L)
                              : releaseShift
                                  ? x.keycodeOf(shiftKeysym_ != 0 ? shiftKeysym_ : XK_Shift_L)
                                  : 0;
        if (level3 != 0)
            x.key(level3, true);
        if (shift != 0)
            x.key(shift, pressShift);
        x.key(key.code, down);
        if (shift != 0)
            x.key(shift, !pressShift);
        if (level3 != 0)
            x.key(level3, false);
        return;
    }
    // No key gives it: typed on a spare keycode, but never as part of a Ctrl or Alt chord.
    if (ctrlHeld_ || altHeld_)
        return;
    if (!x.spareKeysym(sym, down) && down)
        KLOG_ERROR("couldn't simulate unicode char event");
}

}  // namespace ss
