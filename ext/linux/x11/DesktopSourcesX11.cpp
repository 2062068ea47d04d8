#include "ext/linux/x11/DesktopSourcesX11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "logging/Log.h"

namespace ext::x11 {
namespace {

std::string atomName(Display* display, Atom atom) {
    if (atom == None)
        return {};
    char* name = XGetAtomName(display, atom);
    std::string text = name ? name : "";
    if (name)
        XFree(name);
    return text;
}

// The items of a window property of the given type and format (32-bit items come as longs).
template <typename Item>
std::vector<Item> property(Display* display, Window window, Atom name, Atom type, int format,
                           long maxItems = 4096) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Item> values;
    if (XGetWindowProperty(display, window, name, 0, maxItems, False, type, &actualType,
                           &actualFormat, &items, &after, &data) == Success &&
        data && actualType == type && actualFormat == format) {
        if (format == 32) {
            const long* longs = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < items; ++i)
                values.push_back(static_cast<Item>(longs[i]));
        } else {
            for (unsigned long i = 0; i < items; ++i)
                values.push_back(static_cast<Item>(data[i]));
        }
    }
    if (data)
        XFree(data);
    return values;
}

Atom atom(Display* display, const char* name) {
    return XInternAtom(display, name, False);
}

// The title: _NET_WM_NAME, else WM_NAME in its own encoding; at most 500 characters are read.
// The bytes are the client's: they need not be valid UTF-8.
std::string windowTitle(Display* display, Window window) {
    const std::vector<unsigned char> utf8 = property<unsigned char>(
        display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"), 8, 500);
    std::string title(utf8.begin(), utf8.end());
    if (title.empty()) {
        XTextProperty text{};
        if (XGetWMName(display, window, &text) && text.value) {
            char** list = nullptr;
            int count = 0;
            if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list) {
                if (count > 0 && list[0])
                    title = list[0];
                XFreeStringList(list);
            }
            XFree(text.value);
        }
    }
    return title;
}

bool hasAtom(const std::vector<Atom>& atoms, Atom wanted) {
    return std::find(atoms.begin(), atoms.end(), wanted) != atoms.end();
}

// Fills the record of a client window; false when it is not one to share.
bool readWindow(Display* display, Window window, pid_t ownPid, WindowRecord& record) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return false;
    const std::vector<Atom> state =
        property<Atom>(display, window, atom(display, "_NET_WM_STATE"), XA_ATOM, 32);
    if (hasAtom(state, atom(display, "_NET_WM_STATE_HIDDEN")))
        return false;
    const Atom wmState = atom(display, "WM_STATE");
    const std::vector<long> icccm = property<long>(display, window, wmState, wmState, 32, 2);
    if (!icccm.empty() && icccm[0] == IconicState)
        return false;
    Window owner = None;
    if (XGetTransientForHint(display, window, &owner) && owner != None)
        return false;
    const std::vector<Atom> types =
        property<Atom>(display, window, atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32);
    if (hasAtom(types, atom(display, "_NET_WM_WINDOW_TYPE_DOCK")) ||
        hasAtom(types, atom(display, "_NET_WM_WINDOW_TYPE_DESKTOP")))
        return false;
    const std::vector<long> pid =
        property<long>(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL, 32, 1);
    if (!pid.empty() && pid[0] == ownPid)
        return false;
    record.title = windowTitle(display, window);
    if (record.title.empty())
        return false;
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return false;
    const std::vector<long> frame =
        property<long>(display, window, atom(display, "_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, 4);
    const long left = frame.size() == 4 ? frame[0] : 0, right = frame.size() == 4 ? frame[1] : 0;
    const long top = frame.size() == 4 ? frame[2] : 0, bottom = frame.size() == 4 ? frame[3] : 0;
    record.id = window;
    record.x = x - static_cast<int>(left);
    record.y = y - static_cast<int>(top);
    record.width = attributes.width + static_cast<int>(left + right);
    record.height = attributes.height + static_cast<int>(top + bottom);
    return true;
}

}  // namespace

std::vector<MonitorRecord> readMonitors(X11Connection& x) {
    std::vector<MonitorRecord> records;
    Display* display = x.display();
    if (!display || x.lost())
        return records;
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        int monitors = 0;
        x.beginTrap();
        XRRMonitorInfo* info = XRRGetMonitors(display, DefaultRootWindow(display), True, &monitors);
        x.endTrap();
        for (int i = 0; info && i < monitors; ++i) {
            const XRRMonitorInfo& m = info[i];
            records.push_back({static_cast<std::uint64_t>(m.name), atomName(display, m.name), m.x,
                               m.y, m.width, m.height, m.primary != 0});
        }
        if (info)
            XRRFreeMonitors(info);
    } else {
        KLOG_DEBUG("the X server on '{}' has no RandR extension", x.name());
    }
    if (x.lost())
        return {};
    if (records.empty()) {
        const int screen = DefaultScreen(display);
        records.push_back({0, "Generic Virtual Monitor", 0, 0, DisplayWidth(display, screen),
                           DisplayHeight(display, screen), true});
    }
    return records;
}

std::vector<MonitorRecord> monitorsPrimaryFirst(X11Connection& x) {
    std::vector<MonitorRecord> records = readMonitors(x);
    std::stable_partition(records.begin(), records.end(),
                          [](const MonitorRecord& m) { return m.primary; });
    return records;
}

bool watchDisplayChanges(X11Connection& x) {
    Display* display = x.display();
    int eventBase = 0, errorBase = 0;
    if (!display || x.lost() || !XRRQueryExtension(display, &eventBase, &errorBase))
        return false;
    const Window root = DefaultRootWindow(display);
    XRRSelectInput(display, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // Monitors set or removed without a mode change are announced only by a ConfigureNotify of the
    // root window.
    XSelectInput(display, root, StructureNotifyMask);
    XFlush(display);
    return true;
}

bool displaysChangedSince(X11Connection& x) {
    Display* display = x.display();
    int eventBase = 0, errorBase = 0;
    if (!display || x.lost() || !XRRQueryExtension(display, &eventBase, &errorBase))
        return false;
    bool changed = false;
    while (!x.lost() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == eventBase + RRScreenChangeNotify || event.type == eventBase + RRNotify) {
            XRRUpdateConfiguration(&event);
            changed = true;
        } else if (event.type == ConfigureNotify &&
                   event.xconfigure.window == DefaultRootWindow(display)) {
            changed = true;
        }
    }
    return changed;
}

std::vector<WindowRecord> shareableWindows(X11Connection& x, pid_t ownPid) {
    std::vector<WindowRecord> records;
    Display* display = x.display();
    if (!display || x.lost())
        return records;
    const Window root = DefaultRootWindow(display);
    std::vector<Window> candidates =
        property<Window>(display, root, atom(display, "_NET_CLIENT_LIST"), XA_WINDOW, 32);
    if (candidates.empty()) {
        // No window manager: the root's children, bottom to top.
        Window rootReturn = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) && children) {
            for (unsigned int i = 0; i < count; ++i) {
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(display, children[i], &attributes) &&
                    !attributes.override_redirect)
                    candidates.push_back(children[i]);
            }
            XFree(children);
        }
    }
    for (const Window window : candidates) {
        WindowRecord record;
        x.beginTrap();
        const bool keep = readWindow(display, window, ownPid, record);
        if (x.endTrap() == 0 && keep)
            records.push_back(std::move(record));
        if (x.lost())
            return {};
    }
    return records;
}

}  // namespace ext::x11
