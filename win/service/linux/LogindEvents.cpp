#include "win/service/linux/LogindEvents.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#ifdef KORVEL_HAVE_SD_BUS
#include "win/service/linux/LogindBus.h"
#endif

#include "logging/Log.h"

namespace kvl {

namespace {

#ifdef KORVEL_HAVE_SD_BUS

using logind::Bus;
using logind::kBusName;
using logind::kManager;
using logind::kManagerPath;
using logind::kSession;

int onPrepareForSleep(sd_bus_message* message, void* context, sd_bus_error* /*error*/) {
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) {
        KLOG_WARN("PrepareForSleep signal without its argument ignored");
        return 0;
    }
    auto* sink = static_cast<SystemEventSink*>(context);
    if (sleeping)
        sink->suspendControl();
    else
        sink->resumeControl();
    return 0;
}

int onSessionChange(sd_bus_message* /*message*/, void* context, sd_bus_error* /*error*/) {
    static_cast<SystemEventSink*>(context)->sessionChangeControl();
    return 0;
}

// The milliseconds until the bus's next own deadline, -1 when it has none.
int pollTimeoutMs(sd_bus* bus) {
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX)
        return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    if (until <= nowUs)
        return 0;
    return static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, INT_MAX));
}

// Subscribes to logind's signals; a negative errno when the bus refuses.
int subscribe(sd_bus* bus, SystemEventSink& sink) {
    int rc = sd_bus_match_signal(bus, nullptr, kBusName, kManagerPath, kManager, "PrepareForSleep",
                                 onPrepareForSleep, &sink);
    if (rc >= 0)
        rc = sd_bus_match_signal(bus, nullptr, kBusName, kManagerPath, kManager, "SessionNew",
                                 onSessionChange, &sink);
    if (rc >= 0)
        rc = sd_bus_match_signal(bus, nullptr, kBusName, nullptr, kSession, "Unlock",
                                 onSessionChange, &sink);
    return rc;
}

#endif

}  // namespace

LogindEvents::LogindEvents(SystemEventSink& sink) : sink(sink) {}

LogindEvents::~LogindEvents() {
    stop();
}

void LogindEvents::start() {
    if (thread.joinable())
        return;
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        KLOG_WARN("power and session events are not followed: eventfd failed, {}",
                  std::strerror(errno));
        return;
    }
    thread = std::thread(&LogindEvents::listen, this);
}

void LogindEvents::stop() {
    if (thread.joinable()) {
        const std::uint64_t one = 1;
        if (::write(wakeFd, &one, sizeof one) < 0)
            KLOG_DEBUG("waking the system events thread failed: {}", std::strerror(errno));
        thread.join();
    }
    if (wakeFd >= 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
}

#ifdef KORVEL_HAVE_SD_BUS

void LogindEvents::listen() {
    LogScopeGuard scope("system_events");
    sd_bus* opened = nullptr;
    int rc = sd_bus_open_system(&opened);
    const Bus bus(opened);
    if (rc >= 0)
        rc = subscribe(bus.get(), sink);
    if (rc < 0) {
        KLOG_WARN("no system bus ({}): power and session events are not followed",
                  std::strerror(-rc));
        return;
    }
    KLOG_INFO("following power and session events of the system bus");
    for (;;) {
        while ((rc = sd_bus_process(bus.get(), nullptr)) > 0) {
        }
        const int events = rc < 0 ? rc : sd_bus_get_events(bus.get());
        if (events < 0) {
            KLOG_WARN("system bus lost ({}): power and session events are no longer followed",
                      std::strerror(-events));
            return;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(events), 0},
                         {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, pollTimeoutMs(bus.get())) < 0 && errno != EINTR) {
            KLOG_WARN(
                "waiting for the system bus failed ({}): power and session events are no "
                "longer followed",
                std::strerror(errno));
            return;
        }
        if (fds[1].revents & POLLIN)
            return;
    }
}

#else

void LogindEvents::listen() {
    LogScopeGuard scope("system_events");
    KLOG_WARN("no system bus (built without sd-bus): power and session events are not followed");
}

#endif

std::unique_ptr<SystemEvents> SystemEvents::create(SystemEventSink& sink) {
    return std::make_unique<LogindEvents>(sink);
}

}  // namespace kvl
