#include "ext/linux/x11/InputInjectionX11.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "logging/Log.h"

namespace ext::x11 {

namespace {

// Xlib fetches a changed mapping only when a client next looks a key up, so a client that is slow
// to read the press would find the key empty again if it were unbound at once; a second is long
// enough for a loaded desktop, and a key typed again meanwhile reuses the binding.
constexpr std::int64_t kUnbindDelayMs = 1000;
constexpr std::int64_t kBindSettleMs = 20;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Atom atom(Display* display, const char* name) {
    return XInternAtom(display, name, False);
}

// The third-level shift's real modifier: the modifier map entry of its key.
unsigned level3Mask(XkbDescPtr map, KeyCode level3Key) {
    if (!map || !map->map || !map->map->modmap || level3Key == 0)
        return 0;
    return map->map->modmap[level3Key];
}

}  // namespace

Window activeWindowOf(Display* display) {
    if (!display)
        return None;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window active = None;
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom(display, "_NET_ACTIVE_WINDOW"),
                           0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (type == XA_WINDOW && format == 32 && count == 1)
            active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return active;
}

void activateWindow(Display* display, Window window) {
    if (!display || window == None)
        return;
    const Window root = DefaultRootWindow(display);
    XMapRaised(display, window);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // a request on the user's behalf
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

InputInjector::InputInjector() : x_(std::make_unique<X11Connection>()) {
    Display* display = x_->display();
    if (!display)
        return;
    int event = 0, error = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(display, &event, &error, &major, &minor) != 0;
    if (!xtest_) {
        KLOG_ERROR("X display '{}' has no XTest extension", x_->name());
        return;
    }
    // Never grabbed away by another client's grab of the server.
    XTestGrabControl(display, True);
    int opcode = 0, xkbError = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (XkbQueryExtension(display, &opcode, &xkbEvent_, &xkbError, &major, &minor))
        XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                        XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    else
        xkbEvent_ = -1;
    XSelectInput(display, DefaultRootWindow(display), StructureNotifyMask);
    rootWidth_ = DisplayWidth(display, DefaultScreen(display));
    rootHeight_ = DisplayHeight(display, DefaultScreen(display));
    loadKeymap();
}

InputInjector::~InputInjector() {
    Display* display = x_->display();
    if (display && xtest_ && !x_->lost()) {
        for (auto& [sym, spare] : spares_) {
            if (spare.down)
                XTestFakeKeyEvent(display, spare.code, False, CurrentTime);
            spare.down = false;
        }
        unbindReleased(true);
    }
    if (keymap_)
        XkbFreeKeyboard(keymap_, 0, True);
}

bool InputInjector::ok() const {
    return x_->display() && xtest_ && !x_->lost();
}

void InputInjector::loadKeymap() {
    if (keymap_)
        XkbFreeKeyboard(keymap_, 0, True);
    keymap_ =
        xkbEvent_ >= 0 ? XkbGetMap(x_->display(), XkbAllClientInfoMask, XkbUseCoreKbd) : nullptr;
}

void InputInjector::refreshIfChanged() {
    Display* display = x_->display();
    bool changed = false;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == xkbEvent_ || event.type == MappingNotify) {
            changed = true;
        } else if (event.type == ConfigureNotify &&
                   event.xconfigure.window == DefaultRootWindow(display)) {
            rootWidth_ = event.xconfigure.width;
            rootHeight_ = event.xconfigure.height;
        }
    }
    if (changed)
        loadKeymap();
}

void InputInjector::rootSize(int& width, int& height) {
    if (ok())
        refreshIfChanged();
    width = rootWidth_;
    height = rootHeight_;
}

void InputInjector::movePointer(int x, int y) {
    if (!ok())
        return;
    refreshIfChanged();
    x = std::clamp(x, 0, std::max(0, rootWidth_ - 1));
    y = std::clamp(y, 0, std::max(0, rootHeight_ - 1));
    Display* display = x_->display();
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XFlush(display);
}

void InputInjector::button(unsigned number, bool down) {
    if (!ok())
        return;
    XTestFakeButtonEvent(x_->display(), number, down ? True : False, CurrentTime);
    XFlush(x_->display());
}

KeyCode InputInjector::keycodeOf(KeySym keysym) {
    if (!ok())
        return 0;
    refreshIfChanged();
    if (!keymap_)
        return XKeysymToKeycode(x_->display(), keysym);
    XkbStateRec state{};
    XkbGetState(x_->display(), XkbUseCoreKbd, &state);
    const int groups = 4;
    // The current group first, then the others; the key's first level only (the symbol its
    // press gives without modifiers).
    for (int pass = 0; pass < groups; ++pass) {
        const int wanted = (state.group + pass) % groups;
        for (int level = 0; level < 1; ++level) {
            for (int code = keymap_->min_key_code; code <= keymap_->max_key_code; ++code) {
                const auto kc = static_cast<KeyCode>(code);
                if (isSpare(kc) || wanted >= XkbKeyNumGroups(keymap_, kc) ||
                    level >= XkbKeyGroupWidth(keymap_, kc, wanted))
                    continue;
                if (XkbKeySymEntry(keymap_, kc, level, wanted) == keysym)
                    return kc;
            }
        }
    }
    return 0;
}

bool InputInjector::hasLevel3() {
    return level3Mask(keymap_, keycodeOf(XK_ISO_Level3_Shift)) != 0;
}

void InputInjector::key(KeyCode code, bool down) {
    if (!ok() || code == 0)
        return;
    XTestFakeKeyEvent(x_->display(), code, down ? True : False, CurrentTime);
    XFlush(x_->display());
}

bool InputInjector::keysym(KeySym keysym, bool down) {
    if (!ok())
        return false;
    const KeyCode code = spares_.count(keysym) == 0 ? keycodeOf(keysym) : 0;
    if (code == 0)
        return spareKeysym(keysym, down);
    key(code, down);
    return true;
}

bool InputInjector::spareKeysym(KeySym keysym, bool down) {
    if (!ok())
        return false;
    if (down) {
        const KeyCode spare = bindSpare(keysym);
        if (spare == 0)
            return false;
        key(spare, true);
        return true;
    }
    const auto bound = spares_.find(keysym);
    if (bound == spares_.end() || !bound->second.down)
        return false;
    key(bound->second.code, false);
    bound->second.down = false;
    bound->second.releasedMs = nowMs();
    return true;
}

bool InputInjector::isSpare(KeyCode code) const {
    return std::any_of(spares_.begin(), spares_.end(),
                       [code](const auto& entry) { return entry.second.code == code; });
}

bool InputInjector::onSpare(KeySym keysym) const {
    const auto bound = spares_.find(keysym);
    return bound != spares_.end() && bound->second.down;
}

bool InputInjector::unbindReleased(bool force) {
    if (spares_.empty() || !x_->display() || x_->lost())
        return false;
    const std::int64_t now = nowMs();
    std::vector<KeySym> due;
    for (const auto& [sym, spare] : spares_)
        if (!spare.down && (force || now - spare.releasedMs >= kUnbindDelayMs))
            due.push_back(sym);
    for (KeySym sym : due)
        unbindSpare(sym);
    return !spares_.empty();
}

KeyCode InputInjector::bindSpare(KeySym keysym) {
    const auto bound = spares_.find(keysym);
    if (bound != spares_.end()) {
        bound->second.down = true;
        return bound->second.code;
    }
    if (!keymap_)
        return 0;
    // The highest keycode without symbols that no other spare holds.
    KeyCode spare = 0;
    for (int code = keymap_->max_key_code; code >= keymap_->min_key_code && spare == 0; --code) {
        const auto kc = static_cast<KeyCode>(code);
        if (XkbKeyNumSyms(keymap_, kc) != 0)
            continue;
        if (!isSpare(kc))
            spare = kc;
    }
    if (spare == 0) {
        KLOG_ERROR("no spare keycode for keysym {:#x}", keysym);
        return 0;
    }
    Display* display = x_->display();
    KeySym symbols[2] = {keysym, keysym};
    XChangeKeyboardMapping(display, spare, 2, symbols, 1);
    XSync(display, False);
    // The clients read the new mapping when they see its notification; a press that overtook it
    // would still look up the old, empty key.
    std::this_thread::sleep_for(std::chrono::milliseconds(kBindSettleMs));
    spares_[keysym] = Spare{spare, true, 0};
    return spare;
}

void InputInjector::unbindSpare(KeySym keysym) {
    const auto bound = spares_.find(keysym);
    if (bound == spares_.end())
        return;
    Display* display = x_->display();
    XSync(display, False);
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display, bound->second.code, 2, none, 1);
    XSync(display, False);
    spares_.erase(bound);
}

bool InputInjector::findCharacter(std::uint32_t character, CharKey& out) {
    if (!ok())
        return false;
    refreshIfChanged();
    if (!keymap_ || character == 0)
        return false;
    Display* display = x_->display();
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    const unsigned l3 = level3Mask(keymap_, keycodeOf(XK_ISO_Level3_Shift));
    const unsigned locked = state.locked_mods & ~(ShiftMask | ControlMask | Mod1Mask | l3);
    const unsigned base = XkbBuildCoreState(locked, state.group);
    const unsigned combos[4] = {0, ShiftMask, l3, ShiftMask | l3};
    for (unsigned combo : combos) {
        if (combo != 0 && combo != ShiftMask && l3 == 0)
            continue;
        for (int code = keymap_->min_key_code; code <= keymap_->max_key_code; ++code) {
            const auto kc = static_cast<KeyCode>(code);
            if (isSpare(kc))
                continue;
            unsigned consumed = 0;
            KeySym sym = NoSymbol;
            if (!XkbTranslateKeyCode(keymap_, kc, base | combo, &consumed, &sym) ||
                sym == NoSymbol || characterOfKeysym(sym) != character)
                continue;
            // A key whose symbol needs none of the modifiers tried here, or all of them.
            if ((combo & ~consumed) != 0)
                continue;
            KeySym shifted = NoSymbol;
            XkbTranslateKeyCode(keymap_, kc, (base | combo) ^ ShiftMask, &consumed, &shifted);
            out.code = kc;
            out.shift = (combo & ShiftMask) != 0;
            out.level3 = (combo & l3) != 0 && l3 != 0;
            out.shiftNoEffect = shifted == sym;
            return true;
        }
    }
    return false;
}

KeySym InputInjector::keysymOfCharacter(std::uint32_t character) {
    return static_cast<KeySym>(xkb_utf32_to_keysym(character));
}

std::uint32_t InputInjector::characterOfKeysym(KeySym keysym) {
    return xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym));
}

Window InputInjector::activeWindow() {
    return ok() ? activeWindowOf(x_->display()) : None;
}

void InputInjector::activate(Window window) {
    if (ok())
        activateWindow(x_->display(), window);
}

void InputInjector::flush() {
    if (ok())
        XFlush(x_->display());
}

}  // namespace ext::x11
