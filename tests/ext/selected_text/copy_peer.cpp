// A desktop program that copies like an editor: a mapped window that takes the keyboard focus and,
// on Control+C (without other modifiers), makes its text the CLIPBOARD content. It never owns the
// primary selection.
//
//   kvlt_copy_peer TEXT MARKER_FILE
//
// Writes "ready" to the marker file once it has the focus and appends "copy" for each Control+C.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

void mark(const char* path, const char* line) {
    std::ofstream(path, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const std::string text = argv[1];
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 300, 300, 200,
                                              100, 0, 0, 0xFFFFFF);
    XClassHint hint{const_cast<char*>("kvlt_copy_peer"), const_cast<char*>("KvltCopyPeer")};
    XSetClassHint(display, window, &hint);
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
    XMapWindow(display, window);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom targets = XInternAtom(display, "TARGETS", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) {
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            XSync(display, False);
            mark(argv[2], "ready");
        } else if (event.type == KeyPress) {
            const KeySym key = XLookupKeysym(&event.xkey, 0);
            const unsigned int modifiers = event.xkey.state & (ShiftMask | ControlMask | Mod1Mask);
            if (key == XK_c && modifiers == ControlMask) {
                XSetSelectionOwner(display, clipboard, window, event.xkey.time);
                XSync(display, False);
                mark(argv[2], "copy");
            }
        } else if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.requestor = request.requestor;
            reply.selection = request.selection;
            reply.target = request.target;
            reply.time = request.time;
            if (request.target == targets) {
                const long list[] = {static_cast<long>(targets), static_cast<long>(utf8),
                                     static_cast<long>(XA_STRING)};
                XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(list), 3);
                reply.property = request.property;
            } else if (request.target == utf8 || request.target == XA_STRING) {
                XChangeProperty(display, request.requestor, request.property, request.target, 8,
                                PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
                reply.property = request.property;
            }
            XSendEvent(display, request.requestor, False, NoEventMask,
                       reinterpret_cast<XEvent*>(&reply));
            XFlush(display);
        }
    }
}
