#pragma once

// The names of systemd-logind on the system bus and an owning handle of an sd-bus connection.

#include <systemd/sd-bus.h>

#include <memory>

namespace kvl {

namespace logind {

constexpr const char* kBusName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
// A connection that is flushed and closed when the handle goes.
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

}  // namespace logind

}  // namespace kvl
