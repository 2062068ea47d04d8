#pragma once

// A private system bus for the tests of our D-Bus clients and services.

#include <memory>
#include <string>
#include <vector>

#include "ext/linux/SdBus.h"
#include "support/Folders.h"
#include "support/Poll.h"
#include "support/WssTestSupport.h"

namespace kvlt {

// A dbus-daemon on a socket in a temporary folder, as the system bus of this process.
class PrivateBus {
  public:
    PrivateBus()
        : socket(dir.file("bus")),
          address("unix:path=" + socket),
          env("DBUS_SYSTEM_BUS_ADDRESS", address) {
        kvlt::writeText(dir.file("bus.conf"),
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                        "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                        "busconfig.dtd\">\n"
                        "<busconfig>\n"
                        "  <type>system</type>\n"
                        "  <listen>" +
                            address +
                            "</listen>\n"
                            "  <auth>EXTERNAL</auth>\n"
                            "  <policy context=\"default\">\n"
                            "    <allow user=\"*\"/>\n"
                            "    <allow own=\"*\"/>\n"
                            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                            "    <allow receive_sender=\"*\"/>\n"
                            "  </policy>\n"
                            "</busconfig>\n");
        daemon = std::make_unique<kvlt::Process>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + dir.file("bus.conf"),
                                     "--print-address", "--nofork"},
            dir.file("daemon.out"));
    }

    // A new connection to the bus, or null once the daemon has not come up in time.
    ext::SdBus connect() const {
        ext::SdBus bus;
        kvlt::eventually([&] {
            sd_bus* opened = nullptr;
            if (sd_bus_open_system(&opened) < 0)
                return false;
            bus.reset(opened);
            return sd_bus_call_method(opened, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "GetId", nullptr, nullptr, "") >= 0;
        });
        return bus;
    }

    std::string daemonOutput() const { return daemon->output(); }

  private:
    kvlt::TempDir dir{"kvlt_sysbus_"};
    std::string socket;
    std::string address;
    kvlt::ScopedEnv env;
    std::unique_ptr<kvlt::Process> daemon;
};

}  // namespace kvlt
