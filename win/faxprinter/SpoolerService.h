#pragma once

// The platform's print spooler behind SpoolerControl. On Linux the spooler is cupsd:
//   - where PID 1 is systemd, the unit "cups.service" through systemd's D-Bus interface (a
//     masked unit refuses its start with the "service disabled" code 1058);
//   - elsewhere cupsd run directly with the configuration files ${KORVEL_CUPSD_CONF:-
//     /etc/cups/cupsd.conf} and ${KORVEL_CUPS_FILES_CONF:-/etc/cups/cups-files.conf}, in a session
//     of its own; its PID is kept in "cupsd.pid" of the system runtime folder, and a stop signals
//     that PID only after checking that it still is a cupsd.
// Running means the scheduler answers at cupsServer(); a cupsd of ours that does not answer yet is
// start-pending.

#include <memory>
#include <string>

#include "win/faxprinter/SpoolerControl.h"

namespace kvl {

// Opens the spooler for a start or a stop; throws ext::Exception ("OpenSCManagerW() failed with
// error {}", "OpenServiceW() failed with error {}") when its service manager or the spooler cannot
// be reached.
std::shared_ptr<SpoolerService> openSpoolerService(bool forStart);

// The systemd backend, whatever PID 1 is: the unit on the system bus that
// ${DBUS_SYSTEM_BUS_ADDRESS} names where set. Throws as openSpoolerService does.
std::shared_ptr<SpoolerService> openSystemdCups();

// The direct backend with the given configuration files, whatever PID 1 is.
std::shared_ptr<SpoolerService> openDirectCupsd(const std::string& cupsdConf,
                                                const std::string& cupsFilesConf);

}  // namespace kvl
