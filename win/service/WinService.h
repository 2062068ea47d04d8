#pragma once

// The system service "TavrinSelvard" that runs the service host, as a systemd unit: install writes
// the unit (start at boot, restart 10 s after a failure) and, where systemd runs, enables and
// starts it, with the daily update timer; remove stops and disables them and deletes the units. The
// unit folder is /etc/systemd/system, or $KORVEL_UNIT_DIR when set; a unit written there is never
// handed to systemctl.

#include <string>

namespace kvl {

namespace WinService {

constexpr const char* kServiceName = "TavrinSelvard";
constexpr const char* kDisplayName = "Tavrin Selvard";
// The daily update: a timer that starts "korvel --update" through a one-shot unit of this name
// (".timer" and ".service"), written and removed with the service.
constexpr const char* kUpdateUnitName = "TavrinSelvardUpdate";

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
