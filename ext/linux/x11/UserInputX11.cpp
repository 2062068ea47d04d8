// The last input time from the X server's screen-saver extension: the server counts the
// milliseconds since the last keyboard or mouse event, whichever client or device caused it.

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <chrono>

#include <cstdlib>
#include <memory>
#include <string>

#include "ext/Exception.h"
#include "ext/Result.h"
#include "ext/input/UserInput.h"
#include "ext/linux/x11/X11Connection.h"
#include "logging/Log.h"

namespace {

// One connection per calling thread (the activity thread asks four times a second), opened anew
// when DISPLAY changed or the server went away.
ext::x11::X11Connection* threadConnection() {
    thread_local std::unique_ptr<ext::x11::X11Connection> connection;
    const char* wanted = std::getenv("DISPLAY");
    const std::string name = wanted ? wanted : "(unset)";
    if (connection && (connection->lost() || !connection->isOpen() || connection->name() != name))
        connection.reset();
    if (!connection)
        connection = std::make_unique<ext::x11::X11Connection>();
    return connection.get();
}

}  // namespace

int ext_userinputcount(std::uint32_t* tick) {
    if (!tick)
        return ext::kBadArguments;
    ext::x11::X11Connection* x = threadConnection();
    if (!x->isOpen()) {
        KLOG_DEBUG("couldn't open X display '{}'", x->name());
        return ext::kSystemCallFailed;
    }
    Display* display = x->display();
    int eventBase = 0, errorBase = 0;
    if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase)) {
        KLOG_DEBUG("X display '{}' has no screen-saver extension", x->name());
        return ext::kSystemCallFailed;
    }
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info)
        return ext::kSystemCallFailed;
    x->beginTrap();
    const Status status = XScreenSaverQueryInfo(display, DefaultRootWindow(display), info);
    const int error = x->endTrap();
    const unsigned long idleMs = info->idle;
    XFree(info);
    if (!status || error != 0)
        return ext::kSystemCallFailed;
    // The server's clock and ours drift by a few milliseconds between queries, so "now minus
    // idle" wobbles although nobody touched anything. Without input the idle time grows as fast as
    // our clock: only an idle time clearly shorter than that means new input, and only then does
    // the last input time move.
    struct Last {
        std::string display;
        bool known = false;
        std::int64_t nowMs = 0;
        std::int64_t idleMs = 0;
        std::int64_t tickMs = 0;
    };
    thread_local Last last;
    constexpr std::int64_t kClockSlackMs = 20;
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
    const auto idle = static_cast<std::int64_t>(idleMs);
    if (last.display != x->name())
        last = Last{x->name()};
    if (!last.known || idle + kClockSlackMs < last.idleMs + (nowMs - last.nowMs))
        last.tickMs = nowMs - idle;
    last.known = true;
    last.nowMs = nowMs;
    last.idleMs = idle;
    *tick = static_cast<std::uint32_t>(last.tickMs);
    return ext::kOk;
}

namespace ext {

std::uint32_t user_input_count() {
    std::uint32_t tick = 0;
    const int result = ext_userinputcount(&tick);
    if (result < 0)
        throw Exception("ext_userinputcount() returned {}", result);
    return tick;
}

}  // namespace ext
