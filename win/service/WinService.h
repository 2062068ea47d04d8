#pragma once

// The system service "TavrinSelvard" that runs the service host, as a systemd unit: install writes
// the unit (start at boot, restart 10 s after a failure) and, where systemd runs, enables and
// starts it; remove stops and disables it and deletes the unit. The unit folder is
// /etc/systemd/system, or $KORVEL_UNIT_DIR when set; a unit written there is never handed to
// systemctl.

#include <string>

namespace kvl {

namespace WinService {

constexpr const char* kServiceName = "TavrinSelvard";
constexpr const char* kDisplayName = "Tavrin Selvard";

// The unit folder and the unit file's full path.
std::string unitFolder();
std::string unitPath();

// The unit's text for the executable; ext::Exception for a path that a unit cannot name.
std::string unitText(const std::string& executable);

// Both throw ext::Exception on the failures they log.
void install();
void remove();

}  // namespace WinService

}  // namespace kvl
