#pragma once

// One private connection to the X server, owned by one thread at a time. X errors and a lost
// server on this connection never end the process: errors are kept for the owner to read (an
// error trap around a group of requests), and a lost server marks the connection lost, after which
// the owner closes it. The process-wide Xlib handlers chain to the ones installed before for
// every other connection (the GUI toolkit's among them).

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ext::x11 {

class X11Connection {
  public:
    // Opens the display named by DISPLAY; check isOpen().
    X11Connection();
    // A connection that was never opened (for a server that went away).
    enum ClosedTag { Closed };
    explicit X11Connection(ClosedTag) : name_("(closed)") {}
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    bool isOpen() const { return display_ != nullptr; }
    Display* display() const { return display_; }
    // The DISPLAY value used, or "(unset)".
    const std::string& name() const { return name_; }
    // True once the server connection broke; the display may no longer be used for requests.
    bool lost() const;

    // Starts collecting X errors of this connection.
    void beginTrap();
    // Waits for the replies of the requests since beginTrap() and returns the first error code
    // (0 when none came); a lost connection gives -1.
    int endTrap();
    // The X error text of a code.
    std::string errorText(int code) const;

    // The extension libraries keep process-wide lists of the displays that use them, and the
    // input extension's library frees its list when the last display on it closes, with no lock
    // of its own: a display's first request of such an extension, on one thread, and the closing
    // of another display, on another, would meet on freed memory. Both are done under this lock
    // (the destructor takes it around closing).
    static std::mutex& extensionSetupLock();

    struct State;

  private:
    Display* display_ = nullptr;
    std::string name_;
    std::shared_ptr<State> state_;
};

// Watches a display that another library opened and owns (the GUI toolkit's). Its X errors still
// go to the handlers installed before ours, but a lost server calls onLost once (on the thread
// that saw the loss) instead of that library's I/O error handler, which would end the process;
// Xlib then returns to its caller, and the owner is to stop using the display. Until
// unwatchForeignDisplay, which the owner calls before it closes the display.
void watchForeignDisplay(Display* display, std::function<void()> onLost);
void unwatchForeignDisplay(Display* display);

}  // namespace ext::x11
