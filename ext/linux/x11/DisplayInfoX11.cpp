#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ext/Result.h"
#include "ext/display/DesktopSession.h"
#include "ext/display/DisplayInfo.h"
#include "ext/linux/x11/DesktopSourcesX11.h"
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

}  // namespace

int displayInfoFromXrandr(ExtDisplayInfo* infos, int* count) {
    if (!infos || !count || *count <= 0)
        return kBadArguments;
    // Another kind of session shows through X11 only what XWayland holds: no display of it is
    // offered.
    if (!ext::x11_desktop_session())
        return kSystemCallFailed;
    X11Connection x;
    if (!x.isOpen()) {
        KLOG_DEBUG("couldn't open X display '{}'", x.name());
        return kSystemCallFailed;
    }
    std::vector<ExtDisplayInfo> records;
    for (const MonitorRecord& m : readMonitors(x)) {
        records.push_back(
            makeRecord(static_cast<int>(records.size()), m.x, m.y, m.width, m.height, m.name));
        // Only the whole-screen stand-in is marked; monitors keep the server's order unmarked.
        records.back().primary = m.id == 0 ? 1 : 0;
    }
    if (x.lost() || records.empty()) {
        KLOG_DEBUG("X display '{}' went away while its monitors were read", x.name());
        return kSystemCallFailed;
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
