#include "ext/display/DesktopSession.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>

#include "logging/Log.h"

namespace ext {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string non_x11_session_reason() {
    const std::string type = variable("XDG_SESSION_TYPE");
    const std::string wayland = variable("WAYLAND_DISPLAY");
    std::string named;
    if (::strcasecmp(type.c_str(), "wayland") == 0)
        named = "XDG_SESSION_TYPE=" + type;
    else if (!wayland.empty())
        named = "WAYLAND_DISPLAY=" + wayland;
    else
        return {};
    return "the desktop session is a Wayland session (" + named +
           "), where X11 reaches only the windows of XWayland: screen sharing, remote control "
           "and global hotkeys need an X11 session";
}

bool x11_desktop_session() {
    const std::string reason = non_x11_session_reason();
    if (reason.empty())
        return true;
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        KLOG_WARN("{}", reason);
    return false;
}

}  // namespace ext
