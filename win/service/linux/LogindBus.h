#pragma once

// The names of systemd-logind on the system bus and an owning handle of an sd-bus connection.

#include "ext/linux/SdBus.h"

namespace kvl {

namespace logind {

constexpr const char* kBusName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

// A connection that is flushed and closed when the handle goes.
using Bus = ext::SdBus;

}  // namespace logind

}  // namespace kvl
