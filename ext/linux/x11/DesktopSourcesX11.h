#pragma once

// The displays and windows that screen sharing offers, read from the X server: monitors from
// RandR, top-level windows from the window manager's EWMH properties (or, without a window
// manager, the root's viewable children). The caller owns the connection and uses it from one
// thread; a window that vanishes while it is read is left out (its X errors are trapped).

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ext/linux/x11/X11Connection.h"

namespace ext::x11 {

struct MonitorRecord {
    std::uint64_t id = 0;  // the monitor's name atom (0 for the whole-screen stand-in)
    std::string name;      // the atom's name
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};

// The active RandR monitors in the server's order. Without RandR or without monitors, one record
// of the whole screen named "Generic Virtual Monitor" with id 0 and primary set.
std::vector<MonitorRecord> readMonitors(X11Connection& x);

// As readMonitors, with the primary monitor moved to the front (the others keep their order).
std::vector<MonitorRecord> monitorsPrimaryFirst(X11Connection& x);

// Asks the server to report display changes (RandR screen, output and CRTC changes) on this
// connection; false without RandR.
bool watchDisplayChanges(X11Connection& x);
// Reads the events that have arrived without waiting; true when one of them was a display change.
bool displaysChangedSince(X11Connection& x);

struct WindowRecord {
    std::uint64_t id = 0;  // the client window
    std::string title;     // as the client set it (UTF-8 unless the client is faulty)
    int x = 0, y = 0, width = 0, height = 0;  // with the window manager's frame
};

// The windows a user could share: mapped, not minimised, no transient owner, not a dock or desktop
// window, not of the process ownPid, with a non-empty title.
std::vector<WindowRecord> shareableWindows(X11Connection& x, pid_t ownPid);

}  // namespace ext::x11
