#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ext/Clock.h"
#include "ext/clipboard/SelectedText.h"
#include "ext/linux/x11/ClipboardWindow.h"
#include "ext/linux/x11/X11Connection.h"
#include "logging/Log.h"

namespace ext::x11 {

namespace {

// Content of this size or more is neither read nor kept.
constexpr std::size_t kMaxContentBytes = 100u * 1024 * 1024;
// How long the owner of a selection may take to answer one request.
constexpr std::int64_t kAnswerTimeoutMs = 1000;
constexpr int kCopyAttempts = 5;
constexpr std::int64_t kCopyWaitMs = 100;
constexpr std::int64_t kKeyReleaseTimeoutMs = 2000;

// Targets that describe a selection or act on it instead of holding content.
constexpr const char* kMetaTargets[] = {
    "TARGETS", "MULTIPLE",         "TIMESTAMP",       "SAVE_TARGETS",
    "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY",
};

// Window class and instance names of terminal emulators, as parts of the lower-cased names, and
// names that only count whole.
constexpr const char* kTerminalNameParts[] = {
    "term", "rxvt", "konsole", "kitty", "alacritty", "tilix", "yakuake", "guake", "sakura",
};
constexpr const char* kTerminalNames[] = {"st", "st-256color", "foot", "footclient"};

struct KeyStroke {
    KeySym key = 0;
    bool down = false;
};

std::string lowerAscii(const char* text) {
    std::string out = text ? text : "";
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isTerminalName(const char* name) {
    const std::string lower = lowerAscii(name);
    if (lower.empty())
        return false;
    for (const char* part : kTerminalNameParts) {
        if (lower.find(part) != std::string::npos)
            return true;
    }
    for (const char* whole : kTerminalNames) {
        if (lower == whole)
            return true;
    }
    return false;
}

// ISO 8859-1 (the STRING type) to UTF-8.
std::string latin1ToUtf8(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

// Reads selections on the calling thread, through a connection and a hidden window of its own.
class SelectionReader {
  public:
    enum class Outcome { Ok, Refused, Timeout, TooBig };

    SelectionReader() {
        if (!x_.isOpen())
            return;
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        window_ = XCreateWindow(display(), DefaultRootWindow(display()), -1, -1, 1, 1, 0, 0,
                                InputOnly, CopyFromParent, CWEventMask, &attributes);
        property_ = atom("KORVEL_SELECTION");
    }
    ~SelectionReader() {
        if (window_ != 0 && !x_.lost())
            XDestroyWindow(display(), window_);
    }
    SelectionReader(const SelectionReader&) = delete;
    SelectionReader& operator=(const SelectionReader&) = delete;

    bool ok() const { return window_ != 0 && !x_.lost(); }
    const std::string& displayName() const { return x_.name(); }
    Display* display() const { return x_.display(); }
    X11Connection& connection() { return x_; }
    Atom atom(const char* name) const { return XInternAtom(display(), name, False); }
    std::string atomName(Atom atom) const {
        char* name = atom != 0 ? XGetAtomName(display(), atom) : nullptr;
        const std::string text = name ? name : std::to_string(atom);
        if (name)
            XFree(name);
        return text;
    }
    Window owner(Atom selection) const { return XGetSelectionOwner(display(), selection); }

    // Asks the selection's owner for its content in the target format.
    Outcome convert(Atom selection, Atom target, SelectionEntry& out) {
        Display* d = display();
        XDeleteProperty(d, window_, property_);
        XConvertSelection(d, selection, target, property_, window_, CurrentTime);
        XFlush(d);
        XEvent event;
        if (!waitFor(SelectionNotify, event, [&](const XEvent& e) {
                return e.xselection.selection == selection && e.xselection.target == target;
            }))
            return Outcome::Timeout;
        if (event.xselection.property == 0)
            return Outcome::Refused;
        std::size_t after = 0;
        if (!readProperty(out, after))
            return Outcome::Refused;
        if (out.type == atom("INCR"))
            return readIncrementally(target, out);
        if (after > 0) {
            KLOG_TRACE("clipboard data size ({}) is too big (format {})", out.data.size() + after,
                       atomName(target));
            return Outcome::TooBig;
        }
        out.target = target;
        return Outcome::Ok;
    }

    // The selection's text as UTF-8, up to its first NUL; empty when it has none.
    std::string readText(Atom selection) {
        for (const Atom target : {atom("UTF8_STRING"), XA_STRING}) {
            SelectionEntry entry;
            if (convert(selection, target, entry) != Outcome::Ok || entry.format != 8)
                continue;
            std::string text(entry.data.begin(), entry.data.end());
            text.resize(std::strlen(text.c_str()));
            if (entry.type == XA_STRING)
                text = latin1ToUtf8(text);
            if (!text.empty())
                return text;
        }
        return {};
    }

  private:
    // Reads and deletes the reader's property; false when it does not exist.
    bool readProperty(SelectionEntry& out, std::size_t& bytesAfter) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const int rc = XGetWindowProperty(display(), window_, property_, 0,
                                          static_cast<long>(kMaxContentBytes / 4), True,
                                          AnyPropertyType, &type, &format, &items, &after, &data);
        if (rc != Success || type == 0) {
            if (data)
                XFree(data);
            return false;
        }
        out.type = type;
        out.format = format;
        out.data.assign(data, data + items * out.itemSize());
        bytesAfter = after;
        XFree(data);
        return true;
    }

    // The owner hands large content over in pieces, each after the last one was deleted.
    Outcome readIncrementally(Atom target, SelectionEntry& out) {
        const long announced =
            out.data.size() >= sizeof(long) ? *reinterpret_cast<const long*>(out.data.data()) : 0;
        if (announced >= 0 && static_cast<std::size_t>(announced) >= kMaxContentBytes) {
            KLOG_TRACE("clipboard data size ({}) is too big (format {})", announced,
                       atomName(target));
            return Outcome::TooBig;
        }
        SelectionEntry whole;
        whole.target = target;
        for (;;) {
            XEvent event;
            if (!waitFor(PropertyNotify, event, [&](const XEvent& e) {
                    return e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
                }))
                return Outcome::Timeout;
            SelectionEntry piece;
            std::size_t after = 0;
            // A notification of a property that is gone again is an old one.
            if (!readProperty(piece, after))
                continue;
            if (piece.data.empty())
                break;
            whole.type = piece.type;
            whole.format = piece.format;
            whole.data.insert(whole.data.end(), piece.data.begin(), piece.data.end());
            if (after > 0 || whole.data.size() >= kMaxContentBytes) {
                KLOG_TRACE("clipboard data size ({}) is too big (format {})",
                           whole.data.size() + after, atomName(target));
                return Outcome::TooBig;
            }
        }
        out = std::move(whole);
        return Outcome::Ok;
    }

    bool waitFor(int type, XEvent& event, const std::function<bool(const XEvent&)>& match) {
        kvl::TimePoint start;
        kvl::stampNow(start);
        Display* d = display();
        while (!x_.lost()) {
            while (XCheckTypedWindowEvent(d, window_, type, &event)) {
                if (match(event))
                    return true;
            }
            if (kvl::hasElapsedMs(start, kAnswerTimeoutMs))
                return false;
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            ::poll(&fd, 1, 10);
            XPending(d);
        }
        return false;
    }

    X11Connection x_;
    Window window_ = 0;
    Atom property_ = 0;
};

// Sends the strokes as synthetic input; false, logged, when the server has no input injection.
bool sendKeys(Display* display, const std::vector<KeyStroke>& strokes) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        KLOG_DEBUG("SendInput failed with error {}", "no XTEST extension");
        return false;
    }
    for (const KeyStroke& stroke : strokes) {
        const KeyCode code = XKeysymToKeycode(display, stroke.key);
        if (code == 0) {
            KLOG_DEBUG("SendInput failed with error {}",
                       fmt::format("no key for keysym {:#x}", stroke.key));
            return false;
        }
        XTestFakeKeyEvent(display, code, stroke.down ? True : False, CurrentTime);
    }
    XSync(display, False);
    return true;
}

bool sendKeyCodeUp(Display* display, KeyCode code) {
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    return true;
}

// Lets go of keys the user still holds (the hotkey's own among them), so that the copy keystroke
// reaches the window as it is sent.
void releaseHeldKeys(Display* display) {
    kvl::TimePoint start;
    kvl::stampNow(start);
    for (bool first = true;; first = false) {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        std::vector<int> down;
        for (int code = 8; code < 256; ++code) {
            if (keys[code / 8] & (1 << (code % 8)))
                down.push_back(code);
        }
        if (down.empty())
            return;
        if (first) {
            for (const int code : down)
                sendKeyCodeUp(display, static_cast<KeyCode>(code));
            XSync(display, False);
        }
        kvl::sleepMs(10);
        if (kvl::hasElapsedMs(start, kKeyReleaseTimeoutMs)) {
            std::string codes;
            for (const int code : down)
                codes += (codes.empty() ? "" : ", ") + std::to_string(code);
            KLOG_DEBUG("some keys are still pressed: {}", codes);
            return;
        }
    }
}

// The window that gets keyboard input: the focus window, or the window under the pointer when the
// focus follows the pointer; 0 when there is none.
Window focusedWindow(SelectionReader& reader) {
    Display* display = reader.display();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus != PointerRoot)
        return focus;
    Window window = DefaultRootWindow(display);
    for (;;) {
        Window root = 0, child = 0;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(display, window, &root, &child, &rootX, &rootY, &x, &y, &mask) ||
            child == 0)
            return window;
        window = child;
    }
}

// Whether the window or one of its ancestors is a terminal emulator.
bool isTerminalWindow(SelectionReader& reader, Window window) {
    Display* display = reader.display();
    X11Connection& x = reader.connection();
    x.beginTrap();
    bool terminal = false;
    const Window rootWindow = DefaultRootWindow(display);
    while (window != 0 && window != rootWindow && !terminal) {
        XClassHint hint{};
        if (XGetClassHint(display, window, &hint)) {
            terminal = isTerminalName(hint.res_name) || isTerminalName(hint.res_class);
            if (hint.res_name)
                XFree(hint.res_name);
            if (hint.res_class)
                XFree(hint.res_class);
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            parent = 0;
        if (children)
            XFree(children);
        window = parent;
    }
    x.endTrap();
    return terminal;
}

// Copies every content format of the clipboard; false when its owner does not answer.
bool saveClipboard(SelectionReader& reader, Atom clipboard, std::vector<SelectionEntry>& saved) {
    saved.clear();
    if (reader.owner(clipboard) == 0)
        return true;
    std::vector<Atom> targets;
    SelectionEntry list;
    switch (reader.convert(clipboard, reader.atom("TARGETS"), list)) {
        case SelectionReader::Outcome::Timeout:
            KLOG_DEBUG("couldn't open clipboard: its owner does not answer");
            return false;
        case SelectionReader::Outcome::Ok:
            if (list.format == 32) {
                const auto* atoms = reinterpret_cast<const long*>(list.data.data());
                for (std::size_t i = 0; i < list.items(); ++i)
                    targets.push_back(static_cast<Atom>(atoms[i]));
            }
            break;
        default:
            // An owner that cannot list its formats may still give text.
            targets = {reader.atom("UTF8_STRING"), XA_STRING};
            break;
    }
    std::vector<Atom> meta;
    for (const char* name : kMetaTargets)
        meta.push_back(reader.atom(name));

    std::string formats;
    for (const Atom target : targets) {
        const std::string name = reader.atomName(target);
        formats += (formats.empty() ? "" : ", ") + name;
        if (std::find(meta.begin(), meta.end(), target) != meta.end() ||
            std::any_of(saved.begin(), saved.end(),
                        [&](const SelectionEntry& e) { return e.target == target; }))
            continue;
        SelectionEntry entry;
        const SelectionReader::Outcome outcome = reader.convert(clipboard, target, entry);
        if (outcome == SelectionReader::Outcome::Timeout) {
            KLOG_TRACE("couldn't get clipboard data (format {}), error {}", name, "no answer");
            break;
        }
        if (outcome == SelectionReader::Outcome::Refused) {
            KLOG_TRACE("couldn't get clipboard data (format {}), error {}", name, "refused");
            continue;
        }
        if (outcome == SelectionReader::Outcome::Ok && entry.data.empty()) {
            KLOG_DEBUG("couldn't get size of clipboard data (format {}), error {}", name, "empty");
            continue;
        }
        if (outcome == SelectionReader::Outcome::Ok)
            saved.push_back(std::move(entry));
    }
    KLOG_DEBUG("clipboard formats: {}", formats);
    return true;
}

// Hands the saved content back; a clipboard that held nothing is left without owner.
void restoreClipboard(ClipboardWindow& window, Atom clipboard, std::vector<SelectionEntry> saved) {
    const bool restored =
        saved.empty() ? window.disown(clipboard) : window.own(clipboard, std::move(saved));
    if (!restored)
        KLOG_ERROR("couldn't restore the clipboard");
}

// Makes the focused window copy its selection into the clipboard and reads it from there.
std::string copyFromFocusedWindow(SelectionReader& reader, ClipboardWindow& window) {
    const Window focus = focusedWindow(reader);
    if (focus == 0) {
        KLOG_DEBUG("no window has the keyboard focus");
        return {};
    }
    if (isTerminalWindow(reader, focus)) {
        // Control-C would interrupt the program running in the terminal.
        KLOG_DEBUG("focused window {:#x} is a terminal: no copy keystroke is sent", focus);
        return {};
    }
    if (window.window() == 0) {
        KLOG_DEBUG("no clipboard window to hand the clipboard back: no copy keystroke is sent");
        return {};
    }
    const Atom clipboard = reader.atom("CLIPBOARD");
    std::vector<SelectionEntry> saved;
    if (!saveClipboard(reader, clipboard, saved))
        return {};
    // An empty clipboard of our own: whatever appears in it afterwards is the window's copy.
    if (!window.own(clipboard, {})) {
        KLOG_DEBUG("couldn't open clipboard");
        restoreClipboard(window, clipboard, std::move(saved));
        return {};
    }
    Display* display = reader.display();
    releaseHeldKeys(display);
    std::string text;
    for (int attempt = 0; attempt < kCopyAttempts && text.empty(); ++attempt) {
        KLOG_DEBUG("sending copy keystroke to focused window: {:#x}", focus);
        sendKeys(display,
                 {{XK_Control_L, true}, {XK_c, true}, {XK_c, false}, {XK_Control_L, false}});
        kvl::sleepMs(kCopyWaitMs);
        const Window owner = reader.owner(clipboard);
        if (owner != 0 && owner != window.window())
            text = reader.readText(clipboard);
    }
    restoreClipboard(window, clipboard, std::move(saved));
    return text;
}

}  // namespace

}  // namespace ext::x11

namespace kvl {

std::string getSelectedText() {
    static std::mutex readLock;
    std::lock_guard<std::mutex> guard(readLock);
    ext::x11::ClipboardWindow& window = ext::x11::ClipboardWindow::instance(true);
    ext::x11::SelectionReader reader;
    if (!reader.ok()) {
        KLOG_ERROR("couldn't open X display '{}' to read the selection", reader.displayName());
        return {};
    }
    if (reader.owner(XA_PRIMARY) != 0) {
        std::string text = reader.readText(XA_PRIMARY);
        if (!text.empty())
            return text;
        KLOG_DEBUG("the primary selection holds no text");
    }
    return ext::x11::copyFromFocusedWindow(reader, window);
}

void stopClipboardWindow() {
    ext::x11::ClipboardWindow::instance(false).stop();
}

}  // namespace kvl
