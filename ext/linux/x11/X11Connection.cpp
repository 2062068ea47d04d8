#include "ext/linux/x11/X11Connection.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "logging/Log.h"

namespace ext::x11 {

struct X11Connection::State {
    Display* display = nullptr;
    std::atomic<bool> lost{false};
    std::atomic<bool> trapping{false};
    std::atomic<int> firstError{0};
    // A display of another library: its errors are that library's, its loss is reported.
    bool foreign = false;
    std::function<void()> onLost;
};

namespace {

// The connections of this module and the handlers that were installed before ours.
struct Registry {
    std::mutex lock;
    std::vector<std::shared_ptr<X11Connection::State>> states;
    XErrorHandler previousError = nullptr;
    XIOErrorHandler previousIo = nullptr;
};

Registry& registry() {
    static Registry* instance = new Registry;  // outlives every connection, also at exit
    return *instance;
}

std::shared_ptr<X11Connection::State> stateOf(Display* display) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& state : r.states) {
        if (state->display == display)
            return state;
    }
    return nullptr;
}

int onError(Display* display, XErrorEvent* event) {
    const auto state = stateOf(display);
    if (state && !state->foreign) {
        int expected = 0;
        if (state->trapping.load())
            state->firstError.compare_exchange_strong(expected, event->error_code);
        else
            KLOG_DEBUG("X error {} (request {}.{}) outside a trap", int(event->error_code),
                       int(event->request_code), int(event->minor_code));
        return 0;
    }
    XErrorHandler previous;
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        previous = registry().previousError;
    }
    return previous ? previous(display, event) : 0;
}

int onIoError(Display* display) {
    if (const auto state = stateOf(display)) {
        if (!state->lost.exchange(true)) {
            KLOG_WARN("connection to the X server lost");
            if (state->onLost)
                state->onLost();
        }
        return 0;
    }
    XIOErrorHandler previous;
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        previous = registry().previousIo;
    }
    return previous ? previous(display) : 0;
}

// Called by Xlib after the I/O error handler; returning (instead of exiting, Xlib's default)
// leaves the connection unusable but the process running.
void onIoErrorExit(Display* display, void*) {
    if (const auto state = stateOf(display))
        state->lost = true;
}

// Puts our handlers in front again, keeping whatever another library installed meanwhile as the
// one to chain to.
void installHandlers() {
    const XErrorHandler error = XSetErrorHandler(onError);
    const XIOErrorHandler io = XSetIOErrorHandler(onIoError);
    std::lock_guard<std::mutex> guard(registry().lock);
    if (error != onError)
        registry().previousError = error;
    if (io != onIoError)
        registry().previousIo = io;
}

}  // namespace

X11Connection::X11Connection() {
    const char* name = std::getenv("DISPLAY");
    name_ = name && *name ? name : "(unset)";
    if (!name || !*name)
        return;
    installHandlers();
    display_ = XOpenDisplay(nullptr);
    if (!display_)
        return;
    state_ = std::make_shared<State>();
    state_->display = display_;
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        registry().states.push_back(state_);
    }
    XSetIOErrorExitHandler(display_, onIoErrorExit, nullptr);
}

std::mutex& X11Connection::extensionSetupLock() {
    static std::mutex* lock = new std::mutex;  // also for connections closed at exit
    return *lock;
}

X11Connection::~X11Connection() {
    if (!display_)
        return;
    {
        std::lock_guard<std::mutex> setup(extensionSetupLock());
        XCloseDisplay(display_);
    }
    std::lock_guard<std::mutex> guard(registry().lock);
    auto& states = registry().states;
    states.erase(std::remove(states.begin(), states.end(), state_), states.end());
}

bool X11Connection::lost() const {
    return state_ && state_->lost.load();
}

void X11Connection::beginTrap() {
    if (!state_)
        return;
    installHandlers();
    state_->firstError = 0;
    state_->trapping = true;
}

int X11Connection::endTrap() {
    if (!state_)
        return -1;
    if (!lost())
        XSync(display_, False);
    state_->trapping = false;
    return lost() ? -1 : state_->firstError.exchange(0);
}

void watchForeignDisplay(Display* display, std::function<void()> onLost) {
    if (!display)
        return;
    installHandlers();
    auto state = std::make_shared<X11Connection::State>();
    state->display = display;
    state->foreign = true;
    state->onLost = std::move(onLost);
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        registry().states.push_back(state);
    }
    XSetIOErrorExitHandler(display, onIoErrorExit, nullptr);
}

void unwatchForeignDisplay(Display* display) {
    std::lock_guard<std::mutex> guard(registry().lock);
    auto& states = registry().states;
    states.erase(std::remove_if(states.begin(), states.end(),
                                [display](const std::shared_ptr<X11Connection::State>& state) {
                                    return state->foreign && state->display == display;
                                }),
                 states.end());
}

std::string X11Connection::errorText(int code) const {
    if (code < 0)
        return "connection to the X server lost";
    char text[256] = {};
    if (display_)
        XGetErrorText(display_, code, text, sizeof text);
    return text;
}

}  // namespace ext::x11
