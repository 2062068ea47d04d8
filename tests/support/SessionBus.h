#pragma once

// A session bus of the test's own (what dbus-run-session does), made the process's session bus
// (DBUS_SESSION_BUS_ADDRESS), with the notification service dunst and a dbus-monitor of the
// notification interface on it; each is stopped by its pid.

#include <stdlib.h>

#include <string>

#include "support/Command.h"
#include "support/Poll.h"
#include "support/XvfbServer.h"

namespace kvlt {

class SessionBus {
  public:
    // The bus's address file, dunst's output and what the monitor saw go to the folder.
    explicit SessionBus(const std::string& folder) : monitorFile(folder + "/monitor.txt") {
        const std::string addressFile = folder + "/address";
        daemon_ = spawn({"sh", "-c",
                         "exec dbus-daemon --session --nofork --print-address=1 > " + addressFile +
                             " 2>/dev/null"});
        eventually([&] { return readFile(addressFile).find('\n') != std::string::npos; });
        address = readFile(addressFile);
        if (!address.empty() && address.back() == '\n')
            address.pop_back();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        monitor_ = spawn({"sh", "-c",
                          "exec dbus-monitor --session "
                          "\"interface='org.freedesktop.Notifications'\" > " +
                              monitorFile + " 2>&1"});
        dunst_ = spawn({"sh", "-c", "exec dunst > " + folder + "/dunst.txt 2>&1"});
    }
    ~SessionBus() {
        stop(dunst_);
        stop(monitor_);
        stop(daemon_);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Whether the notification service answers on the bus.
    bool serviceReady() const {
        return run({"dbus-send", "--session", "--print-reply",
                    "--dest=org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                    "org.freedesktop.Notifications.GetServerInformation"}) == 0;
    }

    const std::string monitorFile;
    std::string address;

  private:
    pid_t daemon_ = -1, monitor_ = -1, dunst_ = -1;
};

}  // namespace kvlt
