#pragma once

// An owning handle of an sd-bus connection: flushed and closed when the handle goes, so that a
// method call or signal queued last still leaves.

#include <systemd/sd-bus.h>

#include <memory>

namespace ext {

struct SdBusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using SdBus = std::unique_ptr<sd_bus, SdBusCloser>;

// The system bus (${DBUS_SYSTEM_BUS_ADDRESS} where set), or null with the negative errno in error.
inline SdBus openSystemBus(int* error = nullptr) {
    sd_bus* opened = nullptr;
    const int result = sd_bus_open_system(&opened);
    if (error)
        *error = result < 0 ? result : 0;
    return SdBus(result < 0 ? nullptr : opened);
}

}  // namespace ext
