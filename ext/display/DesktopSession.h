#pragma once

// What kind of desktop session this process runs in, as far as the X11 desktop facilities care.
// Under a Wayland compositor the X server is XWayland, which holds the windows of X clients only:
// a capture of its root window shows none of the native windows, and injected input and key grabs
// never reach them. Screen capture, remote input and global hotkeys therefore serve an X11
// session only; everywhere else they report that they cannot be used.

#include <string>

namespace ext {

// Empty for an X11 session (and for one whose kind nobody names); otherwise why the X11 desktop
// facilities cannot serve it: a Wayland session, from XDG_SESSION_TYPE=wayland or a set
// WAYLAND_DISPLAY, read from the process's environment at each call.
std::string non_x11_session_reason();

// Whether screen capture, remote input and global hotkeys can serve this session. The first
// refusal in the process logs the reason (warning); later ones stay silent.
bool x11_desktop_session();

}  // namespace ext
