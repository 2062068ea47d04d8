#pragma once

// The power and session events from systemd-logind's signals on the system bus (sd-bus): the
// manager's PrepareForSleep (true before sleep, false after waking) and SessionNew, and a session's
// Unlock. Only signals sent by the owner of logind's bus name are delivered. The bus is the one in
// DBUS_SYSTEM_BUS_ADDRESS when set, the system's otherwise.

#include <atomic>
#include <thread>

#include "win/service/SystemEvents.h"

namespace kvl {

class LogindEvents : public SystemEvents {
  public:
    explicit LogindEvents(SystemEventSink& sink);
    ~LogindEvents() override;
    LogindEvents(const LogindEvents&) = delete;
    LogindEvents& operator=(const LogindEvents&) = delete;

    void start() override;
    void stop() override;

  private:
    void listen();

    SystemEventSink& sink;
    int wakeFd = -1;  // an eventfd that stop() signals to end the listening thread
    std::thread thread;
};

}  // namespace kvl
