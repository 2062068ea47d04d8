#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ext/Result.h"
#include "ext/display/DisplayInfo.h"
#include "ext/linux/x11/X11Connection.h"
#include "ext/linux/x11/X11Desktop.h"
#include "logging/Log.h"

namespace ext::x11 {
namespace {

ExtDisplayInfo makeRecord(int id, int x, int y, int width, int height, const std::string& desc) {
    ExtDisplayInfo info;
    info.id = id;
    info.x = x;
    info.y = y;
    info.width = width;
    info.height = height;
    std::snprintf(info.name, sizeof info.name, "Display %d", id);
    std::snprintf(info.desc, sizeof info.desc, "%s", desc.c_str());
    return info;
}

std::string atomName(Display* display, Atom atom) {
    if (atom == None)
        return {};
    char* name = XGetAtomName(display, atom);
    std::string text = name ? name : "";
    if (name)
        XFree(name);
    return text;
}

}  // namespace

int displayInfoFromXrandr(ExtDisplayInfo* infos, int* count) {
    if (!infos || !count || *count <= 0)
        return kBadArguments;
    X11Connection x;
    if (!x.isOpen()) {
        KLOG_DEBUG("couldn't open X display '{}'", x.name());
        return kSystemCallFailed;
    }
    Display* display = x.display();
    const Window root = DefaultRootWindow(display);
    std::vector<ExtDisplayInfo> records;
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        int monitors = 0;
        x.beginTrap();
        XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &monitors);
        x.endTrap();
        for (int i = 0; info && i < monitors; ++i) {
            const XRRMonitorInfo& m = info[i];
            records.push_back(makeRecord(static_cast<int>(records.size()), m.x, m.y, m.width,
                                         m.height, atomName(display, m.name)));
        }
        if (info)
            XRRFreeMonitors(info);
    } else {
        KLOG_DEBUG("the X server on '{}' has no RandR extension", x.name());
    }
    if (x.lost()) {
        KLOG_DEBUG("X display '{}' went away while its monitors were read", x.name());
        return kSystemCallFailed;
    }
    if (records.empty()) {
        const int screen = DefaultScreen(display);
        ExtDisplayInfo whole =
            makeRecord(0, 0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen),
                       "Generic Virtual Monitor");
        whole.primary = 1;
        records.push_back(whole);
    }
    const int n = std::min(*count, static_cast<int>(records.size()));
    std::copy_n(records.begin(), n, infos);
    *count = n;
    return kOk;
}

void installDisplaySource() {
    setDisplaySource(displayInfoFromXrandr);
}

}  // namespace ext::x11
